#include "http/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/curl_share.hpp"
#include "http/root_certs.hpp"
#include "util/descriptors.hpp"
#include "util/file_read.hpp"
#include "util/fork.hpp"
#include "util/settings.hpp"

// The table of the trusted roots embedded at build time (see root_certs.hpp).
extern "C" {
extern const char vorna_ca_roots_start[];
extern const char vorna_ca_roots_end[];
}

namespace vorna::http {

namespace {

std::string_view embedded_roots() {
    return {vorna_ca_roots_start, static_cast<std::size_t>(vorna_ca_roots_end - vorna_ca_roots_start)};
}

Result<std::string> read_extra_pem() {
    auto extra = settings::ca_bundle();
    if (!extra) return std::string();
    auto text = util::read_to_end(*extra);
    if (!text) return fail(Error::network(fmt::format("cannot read VORNA_CA_BUNDLE file {}", *extra)));
    return std::move(*text);
}

struct RootSet;

}  // namespace

struct ConnectionPool::State {
    RootSet* roots;
    // Its locks are taken only inside libcurl's calls, which are fork-safe sections:
    // no thread holds one when a fork is made.
    CurlShare share{CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS};
    std::mutex mu;
    std::vector<Handle> idle;
    pid_t owner = getpid();
};

namespace {

// The trusted roots, found by subject. Nothing is parsed until a handshake asks
// for an issuer: the embedded roots come with their subjects' hashes, and only the
// roots whose hash matches have their subject parsed and compared (loading every
// certificate costs tens of milliseconds, more than the rest of a command's request).
struct RootSet {
    struct Entry {
        std::string_view der;
        std::optional<std::uint32_t> subject_hash;  // none for VORNA_CA_BUNDLE's: compared always
        X509_NAME* subject = nullptr;                 // parsed on first comparison
        bool parsed = false;
    };
    std::vector<Entry> entries;
    std::vector<std::string> extra_der;  // VORNA_CA_BUNDLE's certificates, which entries point into
    std::mutex mu;  // taken only inside a handshake, a fork-safe section

    // Connections and TLS sessions made under these roots, and only these: a
    // connection is never reused under other roots than it was verified with. Made on
    // first use (with the registry's lock held) and never freed: a handle in it may be
    // in use until the process ends.
    ConnectionPool* pool = nullptr;
    ConnectionPool::State* pool_state = nullptr;

    RootSet(std::string_view table, std::string_view extra_pem) : extra_der(root_certs::pem_certificates(extra_pem)) {
        while (auto record = root_certs::next_record(table)) entries.push_back(Entry{record->der, record->subject_hash});
        for (const auto& der : extra_der) entries.push_back(Entry{der, std::nullopt});
    }
    ~RootSet() {
        for (auto& e : entries) X509_NAME_free(e.subject);
    }

    static X509_NAME* subject_of(Entry& e) {
        if (!e.parsed) {
            e.parsed = true;
            if (auto subject = root_certs::subject_of(e.der)) {
                const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
                e.subject = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size()));
            }
        }
        return e.subject;
    }

    // The roots whose subject is this name, as OpenSSL compares names.
    std::vector<std::string_view> named(const X509_NAME* name) {
        // Without the digest every root is compared.
        const auto hash = root_certs::name_hash(name);
        std::lock_guard lock(mu);
        std::vector<std::string_view> out;
        for (auto& e : entries) {
            if (hash && e.subject_hash && *e.subject_hash != *hash) continue;
            X509_NAME* subject = subject_of(e);
            if (subject != nullptr && X509_NAME_cmp(subject, name) == 0) out.push_back(e.der);
        }
        return out;
    }

    // Adds every root with this subject to the store; whether any was found.
    bool add_matching(X509_STORE* store, const X509_NAME* name) {
        auto found = named(name);
        for (auto der : found) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (cert == nullptr) continue;
            X509_STORE_add_cert(store, cert);  // an already-present root is not an error
            X509_free(cert);
        }
        return !found.empty();
    }
};

int lookup_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    auto* roots = static_cast<RootSet*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (roots == nullptr || store == nullptr || !roots->add_matching(store, name)) return 0;
    if (!X509_STORE_lock(store)) return 0;
    X509_OBJECT* found =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, const_cast<X509_NAME*>(name));
    X509* cert = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
    // The object is handed back borrowed, as OpenSSL's own lookups do: the store keeps
    // the certificate alive, and OpenSSL takes the caller's reference itself and never
    // releases one held by this object. set1 takes a reference, so it is given back.
    int ok = cert != nullptr && X509_OBJECT_set1_X509(ret, cert);
    if (ok) X509_free(cert);
    X509_STORE_unlock(store);
    return ok;
}

X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("vorna trusted roots");
        X509_LOOKUP_meth_set_get_by_subject(m, lookup_by_subject);
        return m;
    }();
    return method;
}

// The root sets made so far, one per distinct VORNA_CA_BUNDLE file name, kept for the
// life of the process (connections may still refer to them), so a request reads no
// file once its roots are known. Never destroyed, like the connection pool each set
// owns: a set freed at exit would pull the roots from under a handshake still running
// on another thread, and would leave its pool unreachable.
struct RootRegistry {
    std::mutex mu;
    std::list<std::pair<std::string, std::unique_ptr<RootSet>>> made;
};

RootRegistry& root_registry() {
    static auto* registry = new RootRegistry;
    return *registry;
}

// The root set for the current VORNA_CA_BUNDLE, with its connection pool when asked.
Result<RootSet*> roots(bool with_pool = false) {
    RootRegistry& registry = root_registry();
    const std::string key = settings::ca_bundle().value_or(std::string());
    std::lock_guard lock(registry.mu);
    RootSet* set = nullptr;
    for (auto& [name, made] : registry.made) {
        if (name == key) set = made.get();
    }
    if (set == nullptr) {
        auto extra = read_extra_pem();
        if (!extra) return fail(std::move(extra.error()));
        set = registry.made.emplace_back(key, std::make_unique<RootSet>(embedded_roots(), *extra)).second.get();
    }
    if (with_pool && set->pool == nullptr) {
        auto state = std::make_unique<ConnectionPool::State>();
        state->roots = set;
        set->pool_state = state.get();
        set->pool = new ConnectionPool(std::move(state));
    }
    return set;
}

CURLcode install_roots(CURL*, void* ssl_ctx, void* data) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, lookup_method());
    if (lookup == nullptr || !X509_LOOKUP_set_method_data(lookup, data)) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// The requests under way, and whether the process is exiting.
struct ExitGate {
    std::mutex m;
    std::condition_variable cv;
    bool cleaned_up_at_exit = false;  // OpenSSL's clean-up runs at exit
    int working = 0;
    bool closing = false;
    pid_t owner = 0;

    // Called with `m` held. A child made by fork() has none of its parent's threads.
    void adopt() {
        if (const pid_t self = getpid(); owner != self) {
            working = 0;
            closing = false;
            owner = self;
        }
    }
};

ExitGate& exit_gate() {
    static auto* gate = new ExitGate;  // never destroyed: threads use it while the process ends
    return *gate;
}

[[noreturn]] void wait_for_process_end() {
    for (;;) ::pause();
}

constexpr const char* kLibcrypto = "libcrypto.so.3";

// libcurl's progress report, at least once a second while a transfer lasts.
extern "C" int tls_checkpoint(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    ExitGate& gate = exit_gate();
    std::unique_lock lock(gate.m);
    if (gate.closing && gate.owner == getpid()) {
        --gate.working;
        gate.cv.notify_all();
        lock.unlock();
        wait_for_process_end();
    }
    return 0;
}

// The sockets of connections, counted as this library's own descriptors while open.
curl_socket_t open_own_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    util::note_own_descriptor(fd);
    return fd;
}

int close_own_socket(void*, curl_socket_t fd) {
    const int rc = ::close(fd);
    util::forget_own_descriptor(fd);
    return rc;
}

// No file or folder of the operating system: only our roots, found by subject.
std::expected<void, std::string> apply_roots(CURL* handle, RootSet* set) {
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_roots);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, set);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A name lookup still running when its transfer ends (at the time limit, or
    // stopped) is left to end on its own in libcurl's resolver thread, never waited
    // for: that wait would last as long as name servers that never answer take, past
    // the transfer's limit and inside the fork-safe section that ends the transfer,
    // holding up every fork of the process meanwhile.
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, tls_checkpoint);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_own_socket);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_own_socket);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return {};
}

// Before a fork: the lazily made globals of this layer are made (a child would wait
// for ever on one that another thread was making), and the locks of the root sets,
// the pools and the exit gate are taken, so that none is held as the child is made.
// The locks that are taken only inside libcurl's calls (a handshake's look-up of the
// roots, the shared TLS sessions) need nothing here: those calls are fork-safe
// sections, which a fork waits for.
void prepare_fork() {
    (void)lookup_method();
    ExitGate& gate = exit_gate();
    RootRegistry& registry = root_registry();
    registry.mu.lock();
    for (auto& entry : registry.made) {
        if (entry.second->pool_state != nullptr) entry.second->pool_state->mu.lock();
    }
    gate.m.lock();
}

void after_fork_in_parent() {
    exit_gate().m.unlock();
    RootRegistry& registry = root_registry();
    for (auto& entry : registry.made) {
        if (entry.second->pool_state != nullptr) entry.second->pool_state->mu.unlock();
    }
    registry.mu.unlock();
}

// The child has only the forking thread: the locks are made anew, free, and a wait on
// the exit gate by another thread is gone with that thread.
void after_fork_in_child() {
    ExitGate& gate = exit_gate();
    new (&gate.m) std::mutex;
    new (&gate.cv) std::condition_variable;
    RootRegistry& registry = root_registry();
    for (auto& entry : registry.made) {
        if (entry.second->pool_state != nullptr) new (&entry.second->pool_state->mu) std::mutex;
    }
    new (&registry.mu) std::mutex;
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        util::on_fork(util::ForkStep::Connections, {prepare_fork, after_fork_in_parent, after_fork_in_child});
        // OpenSSL frees its global state at exit unless told not to, while a thread
        // of a host program may still be inside a request and build its next TLS
        // context from the freed state. The process is ending anyway: its memory
        // goes with it. This holds only when it comes before OpenSSL's first set-up
        // in the process, so it comes before curl's. When OpenSSL was in the process
        // already (a host program's own TLS or hashing may have set it up, clean-up
        // and all), TlsWork keeps the requests out of the way of that clean-up.
        if (void* loaded = dlopen(kLibcrypto, RTLD_LAZY | RTLD_NOLOAD)) {
            dlclose(loaded);
            ExitGate& gate = exit_gate();
            std::lock_guard lock(gate.m);
            gate.cleaned_up_at_exit = true;
        }
        util::ForkSafeSection section;
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void stop_tls_work() {
    ExitGate& gate = exit_gate();
    std::unique_lock lock(gate.m);
    if (!gate.cleaned_up_at_exit) return;
    gate.adopt();
    gate.closing = true;
    // The bound: a request that reports no progress for that long cannot hold the end up.
    gate.cv.wait_for(lock, std::chrono::seconds(3), [&] { return gate.working == 0; });
}

TlsWork::TlsWork() {
    ExitGate& gate = exit_gate();
    std::unique_lock lock(gate.m);
    gate.adopt();
    if (gate.closing) {
        lock.unlock();
        wait_for_process_end();
    }
    ++gate.working;
}

TlsWork::~TlsWork() {
    ExitGate& gate = exit_gate();
    std::lock_guard lock(gate.m);
    if (gate.owner != getpid()) return;  // made in the parent, before a fork()
    --gate.working;
    if (gate.closing) gate.cv.notify_all();
}

Status load_trusted_roots() {
    auto set = roots();
    if (!set) return fail(std::move(set.error()));
    return {};
}

Result<std::vector<std::string_view>> trusted_roots_named(const X509_NAME* name) {
    auto set = roots();
    if (!set) return fail(std::move(set.error()));
    return (*set)->named(name);
}

std::expected<void, std::string> apply_tls(CURL* handle) {
    auto set = roots();
    if (!set) return std::unexpected(set.error().text());
    return apply_roots(handle, *set);
}

// ---- the process's connection pool -------------------------------------------------------

namespace {
// Idle handles kept beyond this are closed: enough for the concurrent calls of a host
// program, few enough not to hold sockets open for nothing.
constexpr std::size_t kMaxIdleHandles = 8;
}  // namespace

ConnectionPool::ConnectionPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {

// Closing a handle may close its connections, which is OpenSSL's work.
void close_handle(const ConnectionPool::Handle& h) {
    util::ForkSafeSection section;
    if (h.multi != nullptr) cleanup_multi(h.multi, h.own);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
}

}  // namespace

CURLM* init_multi(std::vector<int>& own) {
    CURLM* multi = nullptr;
    own = util::note_pair_opened_by([&multi] { return (multi = curl_multi_init()) != nullptr; },
                                    [&multi] { curl_multi_wakeup(multi); },
                                    [&multi] { curl_multi_cleanup(std::exchange(multi, nullptr)); });
    return multi;
}

void cleanup_multi(CURLM* multi, const std::vector<int>& own) {
    curl_multi_cleanup(multi);
    util::forget_own_descriptors(own);
}

ConnectionPool::~ConnectionPool() {
    for (const Handle& h : state_->idle) close_handle(h);
}

ConnectionPool::Handle ConnectionPool::acquire() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->owner != getpid()) {
            // A forked child: closing these would shut the parent's TLS sessions
            // down, and using them would interleave with the parent on one stream.
            // Leave them as they are and start afresh.
            state_->idle.clear();
            state_->owner = getpid();
        }
        if (!state_->idle.empty()) {
            Handle h = std::move(state_->idle.back());
            state_->idle.pop_back();
            return h;
        }
    }
    util::ForkSafeSection section;
    Handle h;
    h.easy = curl_easy_init();
    h.multi = init_multi(h.own);
    if (h.easy == nullptr || h.multi == nullptr) {
        close_handle(h);
        return {};
    }
    return h;
}

void ConnectionPool::release(Handle handle) {
    if (handle.easy == nullptr) return;
    {
        std::lock_guard lock(state_->mu);
        if (state_->owner == getpid() && state_->idle.size() < kMaxIdleHandles) {
            state_->idle.push_back(std::move(handle));
            return;
        }
    }
    close_handle(handle);
}

std::expected<void, std::string> ConnectionPool::prepare(CURL* handle) {
    util::ForkSafeSection section;  // the reset and the share take the share's lock
    curl_easy_reset(handle);
    if (auto tls = apply_roots(handle, state_->roots); !tls) return tls;
    if (state_->share.handle() != nullptr) {
        if (CURLcode rc = curl_easy_setopt(handle, CURLOPT_SHARE, state_->share.handle()); rc != CURLE_OK) {
            return std::unexpected(std::string(curl_easy_strerror(rc)));
        }
    }
    return {};
}

std::expected<ConnectionPool*, std::string> shared_connections() {
    global_init();
    auto set = roots(true);
    if (!set) return std::unexpected(set.error().text());
    return (*set)->pool;
}

}  // namespace vorna::http
