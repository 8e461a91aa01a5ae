#include "http/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <unistd.h>

#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "http/curl_share.hpp"
#include "util/base64.hpp"
#include "util/settings.hpp"

extern "C" {
extern const char vorna_ca_bundle_start[];
extern const char vorna_ca_bundle_end[];
}

namespace vorna::http {

namespace {

std::string_view embedded_pem() {
    return {vorna_ca_bundle_start, static_cast<std::size_t>(vorna_ca_bundle_end - vorna_ca_bundle_start)};
}

Result<std::string> read_extra_pem() {
    auto extra = settings::ca_bundle();
    if (!extra) return std::string();
    std::ifstream in(*extra, std::ios::binary);
    if (!in) return fail(Error::network(fmt::format("cannot read VORNA_CA_BUNDLE file {}", *extra)));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The DER bytes of every certificate block of a PEM text.
std::vector<std::string> pem_certificates(std::string_view pem) {
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = pem.find(begin, pos)) != std::string_view::npos) {
        std::size_t body = pos + begin.size();
        std::size_t stop = pem.find(end, body);
        if (stop == std::string_view::npos) break;
        std::string b64;
        for (char c : pem.substr(body, stop - body)) {
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
        }
        if (auto der = util::base64_decode(b64)) out.push_back(std::move(*der));
        pos = stop + end.size();
    }
    return out;
}

// One DER element: tag, and the span of its contents.
struct Tlv {
    unsigned char tag = 0;
    std::string_view content;
    std::string_view whole;
};

std::optional<Tlv> read_tlv(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    auto tag = static_cast<unsigned char>(in[0]);
    std::size_t len = static_cast<unsigned char>(in[1]);
    std::size_t header = 2;
    if (len & 0x80) {
        std::size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
        header += n;
    }
    if (in.size() - header < len) return std::nullopt;
    Tlv t{tag, in.substr(header, len), in.substr(0, header + len)};
    in.remove_prefix(header + len);
    return t;
}

// The subject Name of a certificate, as DER, without parsing the rest of it.
std::optional<std::string_view> subject_of(std::string_view cert) {
    auto outer = read_tlv(cert);
    if (!outer || outer->tag != 0x30) return std::nullopt;
    std::string_view c = outer->content;
    auto tbs = read_tlv(c);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    std::string_view t = tbs->content;
    auto field = read_tlv(t);
    if (field && field->tag == 0xA0) field = read_tlv(t);  // explicit version
    // serial, signature algorithm, issuer, validity, then the subject
    for (int i = 0; i < 4 && field; ++i) field = read_tlv(t);
    if (!field || field->tag != 0x30) return std::nullopt;
    return field->whole;
}

struct RootSet;

}  // namespace

struct ConnectionPool::State {
    RootSet* roots;
    CurlShare share{CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS};
    std::mutex mu;
    std::vector<CURL*> idle;
    pid_t owner = getpid();
};

namespace {

// The trusted roots, indexed by subject. A certificate is parsed only when a
// handshake asks for its subject: loading all of them costs tens of milliseconds,
// more than the rest of a command's request.
struct RootSet {
    struct Entry {
        std::string der;
        X509_NAME* subject = nullptr;
        bool added = false;
    };
    std::vector<Entry> entries;
    std::mutex mu;

    // Connections and TLS sessions made under these roots, and only these: a
    // connection is never reused under other roots than it was verified with. Made on
    // first use and never freed: a handle in it may be in use until the process ends.
    ConnectionPool* connections() {
        std::call_once(pool_made, [this] {
            auto state = std::make_unique<ConnectionPool::State>();
            state->roots = this;
            pool = new ConnectionPool(std::move(state));
        });
        return pool;
    }
    std::once_flag pool_made;
    ConnectionPool* pool = nullptr;

    explicit RootSet(std::string_view pem_text) {
        for (auto& der : pem_certificates(pem_text)) {
            auto subject = subject_of(der);
            if (!subject) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
            X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size()));
            if (name == nullptr) continue;
            entries.push_back(Entry{std::move(der), name, false});
        }
    }
    ~RootSet() {
        for (auto& e : entries) X509_NAME_free(e.subject);
    }

    // Adds every root with this subject to the store; whether any was found.
    bool add_matching(X509_STORE* store, const X509_NAME* name) {
        std::lock_guard lock(mu);
        bool found = false;
        for (auto& e : entries) {
            if (X509_NAME_cmp(e.subject, name) != 0) continue;
            found = true;
            const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
            if (cert == nullptr) continue;
            X509_STORE_add_cert(store, cert);  // an already-present root is not an error
            X509_free(cert);
        }
        return found;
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

// The root set for the current VORNA_CA_BUNDLE, made once per distinct file name
// and kept for the life of the process (connections may still refer to it), so a
// request reads no file once its roots are known.
Result<RootSet*> roots() {
    static std::mutex mu;
    // Never destroyed, like the connection pool each set owns: a set freed at exit
    // would pull the roots from under a handshake still running on another thread,
    // and would leave its pool unreachable.
    static auto& made = *new std::list<std::pair<std::string, std::unique_ptr<RootSet>>>;
    const std::string key = settings::ca_bundle().value_or(std::string());
    std::lock_guard lock(mu);
    for (auto& [name, set] : made) {
        if (name == key) return set.get();
    }
    auto extra = read_extra_pem();
    if (!extra) return fail(std::move(extra.error()));
    std::string text(embedded_pem());
    text.push_back('\n');
    text += *extra;
    made.emplace_back(key, std::make_unique<RootSet>(text));
    return made.back().second.get();
}

CURLcode install_roots(CURL*, void* ssl_ctx, void* data) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, lookup_method());
    if (lookup == nullptr || !X509_LOOKUP_set_method_data(lookup, data)) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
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
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return {};
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status load_trusted_roots() {
    auto set = roots();
    if (!set) return fail(std::move(set.error()));
    return {};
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

ConnectionPool::~ConnectionPool() {
    for (CURL* h : state_->idle) curl_easy_cleanup(h);
}

CURL* ConnectionPool::acquire() {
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
            CURL* h = state_->idle.back();
            state_->idle.pop_back();
            return h;
        }
    }
    return curl_easy_init();
}

void ConnectionPool::release(CURL* handle) {
    if (handle == nullptr) return;
    {
        std::lock_guard lock(state_->mu);
        if (state_->owner == getpid() && state_->idle.size() < kMaxIdleHandles) {
            state_->idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

std::expected<void, std::string> ConnectionPool::prepare(CURL* handle) {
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
    auto set = roots();
    if (!set) return std::unexpected(set.error().text());
    return (*set)->connections();
}

}  // namespace vorna::http
