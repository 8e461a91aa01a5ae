/*
 * Implements the Python type vorna.Client on top of the core's ApiClient. Its methods turn their
 * Python arguments into C++ values while the interpreter lock is held, then give call() a lambda
 * over the ApiClient and a converter for the result. call() runs the lambda without that lock,
 * lets the session layer sign in again once, and ends with a Python object or a set exception. The
 * state shared between threads is the object's ClientState: operations read its ApiClient under a
 * shared lock, and a re-login replaces the session under the exclusive one. Instances come from
 * build_client, which the Python constructor also uses.
 */
#include "client.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "session.hpp"
#include "session/platform.hpp"
#include "util/fork.hpp"
#include "util/settings.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::py {

namespace {

using vornavdi::ApiClient;

// The C++ half of a client, owned by its Python object. relogin decides whether a refused call may
// sign in again; when it is empty, the error goes straight to the caller. fresh_login is handed by
// reference to sign_in_again_once, so it carries over from one call to the next.
struct ClientState {
    std::string base_url;  // as given: a trailing "/" stays
    std::optional<ReloginCredentials> relogin;
    std::unique_ptr<ApiClient> api;  // one for the client's life; a re-login replaces its session
    std::atomic<bool> fresh_login{false};

    // The lock that guards `api`, taken with the interpreter lock held (which keeps
    // this client's other calls out meanwhile). In a child made by fork() while other
    // threads were in calls, the lock still counts those threads, which the child does
    // not have: there it is made anew, before its first use.
    std::shared_mutex& lock() {
        // The old mutex is not destroyed first, because destroying one that still counts holders
        // is undefined; a new one is built over its storage. The check and the write of
        // mu_generation have no guard but the interpreter lock, so lock() must be called before
        // that is released.
        if (const auto now = util::fork_generation(); mu_generation != now) {
            new (&mu) std::shared_mutex;
            mu_generation = now;
        }
        return mu;
    }

private:
    std::shared_mutex mu;
    // Starts at the generation of the process that makes the client, so lock() leaves the mutex
    // alone until a fork changes the number.
    std::uint64_t mu_generation = util::fork_generation();
};

// PyObject_HEAD must stay first, since the same address is used as PyObject* and as ClientObject*.
// state is owned here: build_client sets it and client_dealloc deletes it.
struct ClientObject {
    PyObject_HEAD
    ClientState* state;
};

// Only for a finished client: state is dereferenced unchecked, and it is null between tp_alloc and
// the end of build_client.
ClientState& state_of(PyObject* self) { return *reinterpret_cast<ClientObject*>(self)->state; }

// Runs one core operation with the interpreter lock released and the read lock held,
// asking `signals` wherever it waits.
template <class Op>
auto with_api(ClientState& st, Op& op, SignalCheck& signals) {
    // The mutex is fetched here, while the interpreter lock is still held, but locked inside the
    // lambda, after its release. A wait for a re-login to finish therefore does not stop the other
    // Python threads.
    std::shared_mutex& mu = st.lock();
    return interruptible(signals, [&] {
        std::shared_lock lock(mu);
        return op(static_cast<const ApiClient&>(*st.api));
    });
}

// The call pattern of every method: the operation under the sign-in-again-once rule
// of the session layer, and the conversion of the result. Ctrl-C is asked wherever
// the operation, or a sign-in again, waits (a request's wait for the network, the
// pauses of a wait; `signals` when the method has its own for its wait): a call in
// which a signal handler raised ends with that exception (KeyboardInterrupt),
// whatever the operation gave, and the operation is then never run again after a
// sign-in.
template <class Op, class Convert>
PyObject* call(PyObject* self, Op op, Convert convert, SignalCheck* signals = nullptr) {
    // op and convert may refer to locals of the calling method, because nothing outlives this
    // function. op can run twice, once before and once after a sign-in, so it must not use up what
    // it captured.
    ClientState& st = state_of(self);
    const ModuleState& ms = object_state(self);
    // Used only when the method brought no SignalCheck of its own. Whichever one is asked must
    // also be the one the operation waits with, or an exception raised during the wait would go
    // unnoticed below.
    SignalCheck own(SignalCheck::Lock::Released);
    SignalCheck& asked = signals ? *signals : own;
    using Out = decltype(with_api(st, op, asked));
    bool no_credentials = false;  // the credentials' exception is set
    auto attempt = [&]() -> Out {
        auto out = with_api(st, op, asked);
        // Even a successful result is dropped once a handler has raised. The text of this error
        // does not reach Python, since reraise() below comes before raise().
        if (asked.raised()) return fail(Error::other("interrupted"));
        return out;
    };
    // Reads st.relogin without a check; the has_value() passed to sign_in_again_once is what says
    // whether this step may be used.
    auto sign_in_again = [&]() -> Status {
        auto creds = resolve_credentials(ms, st.relogin->first, st.relogin->second);
        if (!creds) {
            // The Python exception is already set at this point, so the flag makes the end of
            // call() return nullptr at once. The error made here only stops sign_in_again_once.
            no_credentials = true;
            return fail(Error::other("no credentials"));
        }
        auto signed_in = sign_in_and_cache(*creds, st.base_url, asked);
        if (asked.raised()) return fail(Error::other("interrupted"));
        if (!signed_in) return fail(std::move(signed_in.error()));
        // Waits for the calls in flight on this client, without the interpreter
        // lock: a call in flight on the main thread takes that lock now and then
        // (for Ctrl-C) while it holds the read lock.
        std::shared_mutex& mu = st.lock();
        // The order of these two declarations matters: they are undone in reverse, so the write
        // lock is let go before the interpreter lock is taken back. The other way round, this
        // thread could hold the write lock while waiting for a thread that, as in client_repr,
        // holds the interpreter lock and waits for the read lock.
        WithoutGil released;
        std::unique_lock lock(mu);
        st.api->set_session(ApiClient::into_session(std::move(*signed_in)));
        return {};
    };
    auto out = vorna::session::sign_in_again_once(st.fresh_login, st.relogin.has_value(), attempt, sign_in_again);
    // The order of the checks decides which exception the caller sees: first the one already set
    // by the credentials, then the one from a signal handler, and only then one made from the
    // core's error.
    if (no_credentials) return nullptr;
    if (asked.raised()) return asked.reraise();
    if (!out) return raise(ms, out.error());
    // An operation without a value has nothing to dereference, so its converter takes no argument;
    // to_none is the one for that case.
    if constexpr (std::is_void_v<typename Out::value_type>) {
        return convert();
    } else {
        return convert(*out);
    }
}

// Gives a new reference, as a method's return value must be, unlike the bare Py_None that one_id
// returns.
PyObject* none() { Py_RETURN_NONE; }
auto to_none = []() { return none(); };
auto to_str = [](const std::string& s) { return str(s); };
// Generic, so one lambda serves all record types: the overload of to_py is picked from the type of
// the operation's result.
auto to_record = [](const auto& r) { return to_py(r); };
auto to_list = [](const auto& v) { return to_py_list(v); };
auto to_json = [](const Json& j) { return json_to_py(j); };

// The parameter list of the methods that take arguments; with the short name for VORNA_PY_TAKE it
// is undefined again after the last of them.
#define ARGS PyObject *self, PyObject *args, PyObject *kwargs
#define TAKE VORNA_PY_TAKE


// ---- desktops, bastion, viewer, bookings -----------------------------------------

PyObject* get_desktops(ARGS) {
    // The names stand in the order of the format's units and end with nullptr. In the format, what
    // follows | is optional, what follows $ is keyword-only, and the text after the colon is the
    // function name used in error messages.
    static const char* kw[] = {"name", "hardware", nullptr};
    // Start as nullptr because the parser leaves the pointer of an omitted argument untouched;
    // that null is how the converters below can tell it was left out.
    PyObject *name = nullptr, *hardware = nullptr;
    if (!parse(args, kwargs, "|O$O:get_desktops", kw, &name, &hardware)) return nullptr;
    // Arguments become C++ values before call(), since its operation runs without the interpreter
    // lock and must not touch Python objects. n wraps an optional, so *n is the optional itself
    // and may be empty.
    TAKE(n, arg_opt_str(name, "name"));
    TAKE(hw_arg, arg_or<bool>(hardware, "hardware", false, arg_bool));
    const bool hw = *hw_arg;
    return call(
        self,
        [&](const ApiClient& api) -> Result<std::vector<Desktop>> {
            auto list = api.get_desktops(*n);
            // The hardware is added to the list in place, and only if the list arrived. Both
            // requests belong to one operation, so they run under the same read lock, and a retry
            // after a sign-in starts again from the list.
            if (list && hw) api.get_template_hardware(*list);
            return list;
        },
        to_list);
}

PyObject* create_desktop(ARGS) {
    static const char* kw[] = {"template_id", "name", "description", nullptr};
    PyObject *tid = nullptr, *name = nullptr, *desc = nullptr;
    if (!parse(args, kwargs, "OO|O:create_desktop", kw, &tid, &name, &desc)) return nullptr;
    TAKE(t, arg_str(tid, "template_id"));
    TAKE(n, arg_str(name, "name"));
    TAKE(d, arg_opt_str(desc, "description"));
    return call(
        self, [&](const ApiClient& api) { return api.create_desktop(*t, *n, *d); }, to_record);
}

// Shared by the methods whose only argument is one required string. format carries the method's
// name for error messages and key the argument's name, so kw cannot be static here as it is
// elsewhere. On failure the exception is set and out is unchanged.
PyObject* one_id(PyObject* args, PyObject* kwargs, const char* format, const char* key, std::string& out) {
    const char* kw[] = {key, nullptr};
    PyObject* id = nullptr;
    if (!parse(args, kwargs, format, kw, &id)) return nullptr;
    auto text = arg_str(id, key);
    if (!text) return nullptr;
    out = std::move(*text);
    // No reference is taken, so callers may only compare this with nullptr and must never return
    // it to Python.
    return Py_None;  // borrowed marker of success
}

PyObject* start_desktop(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:start_desktop", "desktop_id", id)) return nullptr;
    return call(self, [&](const ApiClient& api) { return api.start_desktop(id); }, to_str);
}

PyObject* stop_desktop(ARGS) {
    static const char* kw[] = {"desktop_id", "force", nullptr};
    PyObject *id = nullptr, *force = nullptr;
    if (!parse(args, kwargs, "O|$O:stop_desktop", kw, &id, &force)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(f_arg, arg_or<bool>(force, "force", false, arg_bool));
    const bool f = *f_arg;
    return call(self, [&](const ApiClient& api) { return api.stop_desktop(*i, f); }, to_str);
}

PyObject* delete_desktop(ARGS) {
    static const char* kw[] = {"desktop_id", "permanent", nullptr};
    PyObject *id = nullptr, *permanent = nullptr;
    if (!parse(args, kwargs, "O|$O:delete_desktop", kw, &id, &permanent)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(p_arg, arg_or<bool>(permanent, "permanent", false, arg_bool));
    const bool p = *p_arg;
    // Both branches must keep the same result type, because call() derives its own result type
    // from this lambda.
    return call(
        self, [&](const ApiClient& api) { return p ? api.delete_desktop_permanent(*i) : api.delete_desktop(*i); },
        to_none);
}

PyObject* wait_desktop(ARGS) {
    static const char* kw[] = {"desktop_id", "state", "timeout", "poll", nullptr};
    PyObject *id = nullptr, *state = nullptr, *timeout = nullptr, *poll = nullptr;
    if (!parse(args, kwargs, "OO|$OO:wait_desktop", kw, &id, &state, &timeout, &poll)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(s, arg_str(state, "state"));
    TAKE(t_arg, arg_or<double>(timeout, "timeout", 300.0, arg_f64));
    TAKE(p_arg, arg_or<double>(poll, "poll", 5.0, arg_f64));
    const double t = *t_arg;
    // timeout and poll have different upper limits here: a poll beyond the deadline limit is still
    // accepted and shortened below. There *p_arg has to be the first argument of std::min, which
    // returns its first argument when a comparison with NaN is false.
    if (!representable_seconds(timeout, t, "timeout", kDeadlineLimit) ||
        !representable_seconds(poll, *p_arg, "poll", kPollLimit))
        return nullptr;
    // A pause longer than a deadline can hold is a pause without end: it is kept to
    // the longest the core's clock can count (NaN stays NaN, which counts as 0).
    const double p = std::min(*p_arg, kDeadlineLimit);
    // One object for both uses: the wait asks it through hook(), and call() looks at the same one
    // afterwards to see whether a handler raised.
    SignalCheck signals(SignalCheck::Lock::Released);
    return call(
        self, [&](const ApiClient& api) { return api.wait_desktop(*i, *s, t, p, {}, signals.hook()); }, to_str,
        &signals);
}

PyObject* book_desktop_now(ARGS) {
    static const char* kw[] = {"desktop_id", "minutes", nullptr};
    PyObject *id = nullptr, *minutes = nullptr;
    if (!parse(args, kwargs, "O|O:book_desktop_now", kw, &id, &minutes)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(m_arg, arg_or<std::int64_t>(minutes, "minutes", 60, arg_i64));
    const std::int64_t m = *m_arg;
    // The end of the booking must be a calendar date (years 1 to 9999) and the span a
    // duration the clock can hold.
    constexpr std::int64_t kMaxMinutes = 153722867280912;
    // Computed in 128 bits because it comes before the range check, when m may still be any 64-bit
    // value and m * 60 could overflow. With the default of 60 minutes, end is now plus 3600
    // seconds.
    const __int128 end = static_cast<__int128>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   types::now_utc().time_since_epoch())
                                                   .count()) +
                         static_cast<__int128>(m) * 60;
    // The two bounds on end are the first second of year 1 and the last second of year 9999, in
    // UTC. Negative minutes pass as long as the end stays inside them. After this check m * 60
    // fits in 64 bits, which the call below relies on.
    if (m > kMaxMinutes || m < -kMaxMinutes || end < -62135596800 || end > 253402300799) {
        PyErr_SetString(PyExc_ValueError, "minutes: the booking would end outside the calendar");
        return nullptr;
    }
    return call(
        self, [&](const ApiClient& api) { return api.book_desktop_now(*i, std::chrono::seconds(m * 60)); }, to_str);
}

PyObject* get_domain_info(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:get_domain_info", "desktop_id", id)) return nullptr;
    return call(self, [&](const ApiClient& api) { return api.get_domain_info(id); }, to_json);
}

PyObject* update_desktop_config(ARGS) {
    static const char* kw[] = {"desktop_id", "partial", nullptr};
    PyObject *id = nullptr, *partial = nullptr;
    if (!parse(args, kwargs, "OO:update_desktop_config", kw, &id, &partial)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    // The Python value is copied into JSON once, before the interpreter lock is released, so a
    // retry sends the same body even if another thread changes the dict meanwhile.
    TAKE(body, to_json_value(object_state(self), partial));
    return call(self, [&](const ApiClient& api) { return api.update_desktop_config(*i, *body); }, to_none);
}

PyObject* update_desktop_reservables(ARGS) {
    static const char* kw[] = {"desktop_id", "vgpus", nullptr};
    PyObject *id = nullptr, *vgpus = nullptr;
    if (!parse(args, kwargs, "O|O:update_desktop_reservables", kw, &id, &vgpus)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(list, arg_opt_str_list(vgpus, "vgpus"));
    return call(self, [&](const ApiClient& api) { return api.update_desktop_reservables(*i, *list); }, to_none);
}

PyObject* get_spice_file(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:get_spice_file", "desktop_id", id)) return nullptr;
    return call(self, [&](const ApiClient& api) { return api.get_spice_file(id); }, to_str);
}

PyObject* get_bastion(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:get_bastion", "desktop_id", id)) return nullptr;
    return call(self, [&](const ApiClient& api) { return api.get_bastion(id); }, to_record);
}

PyObject* set_bastion(ARGS) {
    static const char* kw[] = {"desktop_id", "ssh_enabled", "ssh_port", "authorized_keys", "http_enabled", nullptr};
    PyObject *id = nullptr, *ssh_enabled = nullptr, *ssh_port = nullptr, *keys = nullptr, *http_enabled = nullptr;
    if (!parse(args, kwargs, "O|$OOOO:set_bastion", kw, &id, &ssh_enabled, &ssh_port, &keys, &http_enabled))
        return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(se, arg_or<bool>(ssh_enabled, "ssh_enabled", true, arg_bool));
    // Kept as a 64-bit integer and passed on as given; this function makes no check of its own
    // that it is a valid port number.
    TAKE(port, arg_or<std::int64_t>(ssh_port, "ssh_port", 22, arg_i64));
    TAKE(k, arg_opt_str_list(keys, "authorized_keys"));
    TAKE(he, arg_or<bool>(http_enabled, "http_enabled", false, arg_bool));
    return call(self, [&](const ApiClient& api) { return api.set_bastion(*i, *se, *port, *k, *he); }, to_record);
}

PyObject* add_ssh_key(ARGS) {
    static const char* kw[] = {"desktop_id", "public_key", nullptr};
    PyObject *id = nullptr, *key = nullptr;
    if (!parse(args, kwargs, "OO:add_ssh_key", kw, &id, &key)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(k, arg_str(key, "public_key"));
    return call(self, [&](const ApiClient& api) { return api.add_ssh_key(*i, *k); }, to_record);
}

PyObject* ssh_command(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:ssh_command", "desktop_id", id)) return nullptr;
    return call(
        self,
        [&](const ApiClient& api) -> Result<std::vector<std::string>> {
            auto target = api.get_bastion(id);
            // Passing the error on unchanged lets call() treat a refused lookup like any other
            // refused request: sign in again, then run both steps once more.
            if (!target) return fail(target.error());
            return api.ssh_command(*target);
        },
        [](const std::vector<std::string>& v) { return to_py_str_list(v); });
}

PyObject* get_bookings(PyObject* self, PyObject*) {
    // Built outside the lambda, so a second attempt uses the same string; the reference stays
    // valid because call() returns only when the operation is over.
    const std::string path = fmt::format("{}/items/bookings", vornavdi::API_PREFIX);
    return call(self, [&](const ApiClient& api) { return api.request("GET", path); }, to_json);
}

// ---- templates, media, API keys, VPN, storage, hardware -----------------------------

PyObject* create_desktop_from_media(ARGS) {
    static const char* kw[] = {"name",   "media_id",  "seed_media_id", "description", "xml_id",
                               "vcpus",  "memory_mb", "disk_gb",       "disk_bus",    nullptr};
    PyObject *name = nullptr, *media = nullptr, *seed = nullptr, *desc = nullptr, *xml = nullptr, *vcpus = nullptr,
             *memory = nullptr, *disk = nullptr, *bus = nullptr;
    if (!parse(args, kwargs, "OO|$OOOOOOO:create_desktop_from_media", kw, &name, &media, &seed, &desc, &xml, &vcpus,
               &memory, &disk, &bus))
        return nullptr;
    vornavdi::FromMediaRequest req;
    TAKE(n, arg_str(name, "name"));
    TAKE(m, arg_str(media, "media_id"));
    TAKE(s, arg_opt_str(seed, "seed_media_id"));
    TAKE(d, arg_opt_str(desc, "description"));
    TAKE(x, arg_opt_str(xml, "xml_id"));
    req.name = *n;
    req.media_id = *m;
    req.seed_media_id = *s;
    req.description = *d;
    req.xml_id = *x;
    // The defaults are put into the request first and then read back as the fallback for arg_or,
    // so each value stands once in this function. The same numbers also appear as text in the
    // methods table and have to be changed there too.
    req.vcpus = 4;
    req.memory_mb = 8192;
    req.disk_gb = 100;
    req.disk_bus = "virtio";
    // decltype ties the conversion to the type of the request's field.
    TAKE(vcpus_arg, arg_or<decltype(req.vcpus)>(vcpus, "vcpus", req.vcpus, arg_i64));
    req.vcpus = *vcpus_arg;
    TAKE(memory_arg, arg_or<decltype(req.memory_mb)>(memory, "memory_mb", req.memory_mb, arg_i64));
    req.memory_mb = *memory_arg;
    TAKE(disk_arg, arg_or<decltype(req.disk_gb)>(disk, "disk_gb", req.disk_gb, arg_i64));
    req.disk_gb = *disk_arg;
    TAKE(bus_arg, arg_or<decltype(req.disk_bus)>(bus, "disk_bus", req.disk_bus, arg_str));
    req.disk_bus = *bus_arg;
    // A retry after a sign-in goes on after the creating request once it succeeded.
    std::optional<Desktop> created;
    // created lives in this frame and is captured by reference, so what the first attempt stored
    // is still there in the second. Declared inside the lambda it would start empty again, and a
    // retry could create a second desktop.
    return call(self, [&](const ApiClient& api) { return api.create_desktop_from_media(req, created); }, to_record);
}

PyObject* get_templates(ARGS) {
    static const char* kw[] = {"category_id", nullptr};
    PyObject* cat = nullptr;
    if (!parse(args, kwargs, "|O:get_templates", kw, &cat)) return nullptr;
    TAKE(c, arg_opt_str(cat, "category_id"));
    return call(self, [&](const ApiClient& api) { return api.get_templates(*c); }, to_list);
}

PyObject* promote_to_template(ARGS) {
    static const char* kw[] = {"desktop_id", "name", "description", "enabled", nullptr};
    PyObject *id = nullptr, *name = nullptr, *desc = nullptr, *enabled = nullptr;
    if (!parse(args, kwargs, "OO|O$O:promote_to_template", kw, &id, &name, &desc, &enabled)) return nullptr;
    TAKE(i, arg_str(id, "desktop_id"));
    TAKE(n, arg_str(name, "name"));
    TAKE(d, arg_opt_str(desc, "description"));
    TAKE(e_arg, arg_or<bool>(enabled, "enabled", false, arg_bool));
    const bool e = *e_arg;
    return call(self, [&](const ApiClient& api) { return api.promote_to_template(*i, *n, *d, e); }, to_str);
}

PyObject* delete_template(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:delete_template", "template_id", id)) return nullptr;
    return call(self, [&](const ApiClient& api) { return api.delete_template(id); }, to_none);
}

// The whole library, or the error of the source that is missing from it: a caller
// reads the list it gets as all there is, and would take what failed for absent.
PyObject* get_media(PyObject* self, PyObject*) {
    return call(self, [](const ApiClient& api) { return vornavdi::whole_media(api.get_media()); }, to_list);
}

PyObject* get_media_installs(PyObject* self, PyObject*) {
    return call(self, [](const ApiClient& api) { return api.get_media_installs(); }, to_list);
}

PyObject* get_ready_storage(PyObject* self, PyObject*) {
    return call(self, [](const ApiClient& api) { return api.get_ready_storage(); }, to_list);
}

PyObject* find_media_by_name(ARGS) {
    std::string name;
    if (!one_id(args, kwargs, "O:find_media_by_name", "name", name)) return nullptr;
    return call(
        self, [&](const ApiClient& api) { return api.find_media_by_name(name); },
        [](const std::optional<Media>& m) { return m ? to_py(*m) : none(); });
}

PyObject* add_media_from_url(ARGS) {
    static const char* kw[] = {"name", "url", "description", nullptr};
    PyObject *name = nullptr, *url = nullptr, *desc = nullptr;
    if (!parse(args, kwargs, "OO|O:add_media_from_url", kw, &name, &url, &desc)) return nullptr;
    TAKE(n, arg_str(name, "name"));
    TAKE(u, arg_str(url, "url"));
    TAKE(d, arg_opt_str(desc, "description"));
    return call(self, [&](const ApiClient& api) { return api.add_media_from_url(*n, *u, *d); }, to_none);
}

PyObject* wait_for_media_downloaded(ARGS) {
    static const char* kw[] = {"media_id", "timeout", "poll", nullptr};
    PyObject *id = nullptr, *timeout = nullptr, *poll = nullptr;
    if (!parse(args, kwargs, "O|$OO:wait_for_media_downloaded", kw, &id, &timeout, &poll)) return nullptr;
    TAKE(i, arg_str(id, "media_id"));
    TAKE(t_arg, arg_or<double>(timeout, "timeout", 3600.0, arg_f64));
    TAKE(p_arg, arg_or<double>(poll, "poll", 10.0, arg_f64));
    const double t = *t_arg, p = *p_arg;
    // Both values are held to the deadline limit, so poll needs no shortening afterwards, unlike
    // in wait_desktop.
    if (!representable_seconds(timeout, t, "timeout", kDeadlineLimit) ||
        !representable_seconds(poll, p, "poll", kDeadlineLimit))
        return nullptr;
    SignalCheck signals(SignalCheck::Lock::Released);
    return call(
        self, [&](const ApiClient& api) { return api.wait_for_media_downloaded(*i, {}, t, p, signals.hook()); },
        to_record, &signals);
}

PyObject* delete_media(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:delete_media", "media_id", id)) return nullptr;
    return call(self, [&](const ApiClient& api) { return api.delete_media(id); }, to_none);
}

PyObject* detach_media_from_desktop(ARGS) {
    std::string id;
    if (!one_id(args, kwargs, "O:detach_media_from_desktop", "desktop_id", id)) return nullptr;
    return call(self, [&](const ApiClient& api) { return api.detach_media_from_desktop(id); }, to_none);
}

PyObject* get_allowed_hardware(PyObject* self, PyObject*) {
    return call(self, [](const ApiClient& api) { return api.get_allowed_hardware(); }, to_json);
}

PyObject* get_vpn_config(PyObject* self, PyObject*) {
    return call(self, [](const ApiClient& api) { return api.get_vpn_config(); }, to_record);
}

PyObject* generate_api_key(ARGS) {
    static const char* kw[] = {"minutes", nullptr};
    PyObject* minutes = nullptr;
    if (!parse(args, kwargs, "O:generate_api_key", kw, &minutes)) return nullptr;
    TAKE(m, arg_u32(minutes, "minutes"));
    return call(self, [&](const ApiClient& api) { return api.generate_api_key(*m); }, to_str);
}

PyObject* get_api_key_status(PyObject* self, PyObject*) {
    return call(self, [](const ApiClient& api) { return api.get_api_key_status(); }, to_record);
}

PyObject* expire_api_key(PyObject* self, PyObject*) {
    return call(self, [](const ApiClient& api) { return api.expire_api_key(); }, to_none);
}

#undef ARGS
#undef TAKE

#define KW VORNA_PY_KW
#define NOARGS VORNA_PY_NOARGS

// KW and NOARGS use one name for the C++ function and the Python method, so renaming the function
// renames the method. The defaults in the signatures are only text for introspection; the ones
// that take effect are in the functions above, and the two must agree. CPython keeps pointers into
// this table, so it must be static, and the null entry ends it.
PyMethodDef methods[] = {
    KW(get_desktops, "($self, name=None, *, hardware=False)",
       "Your desktops; `name` filters, `hardware` adds vcpus/memory (one fetch per template)."),
    KW(create_desktop, "($self, template_id, name, description=None)", ""),
    KW(start_desktop, "($self, desktop_id)", ""),
    KW(stop_desktop, "($self, desktop_id, *, force=False)", ""),
    KW(delete_desktop, "($self, desktop_id, *, permanent=False)", ""),
    KW(wait_desktop, "($self, desktop_id, state, *, timeout=300.0, poll=5.0)",
       "Block until the desktop reaches `state` (\"Started\", \"Stopped\", …); returns the state."),
    KW(book_desktop_now, "($self, desktop_id, minutes=60)", "Book the desktop from now for `minutes`."),
    KW(get_domain_info, "($self, desktop_id)", ""),
    KW(update_desktop_config, "($self, desktop_id, partial)",
       "Merge `partial` (nested one level deep) over the desktop's definition."),
    KW(update_desktop_reservables, "($self, desktop_id, vgpus=None)", ""),
    KW(get_spice_file, "($self, desktop_id)", "The SPICE `.vv` file for virt-viewer, as text."),
    KW(get_bastion, "($self, desktop_id)", ""),
    KW(set_bastion,
       "($self, desktop_id, *, ssh_enabled=True, ssh_port=22, authorized_keys=None, http_enabled=False)", ""),
    KW(add_ssh_key, "($self, desktop_id, public_key)", ""),
    KW(ssh_command, "($self, desktop_id)", "The `ssh …` argv that reaches the desktop through the bastion."),
    NOARGS(get_bookings, "($self)", "The account's bookings, as the platform returns them."),
    KW(create_desktop_from_media,
       "($self, name, media_id, *, seed_media_id=None, description=None, xml_id=None, vcpus=4, memory_mb=8192, "
       "disk_gb=100, disk_bus=\"virtio\")",
       "A desktop that boots `media_id` (an ISO in the media library), with an\noptional seed ISO (CIDATA/OEMDRV) "
       "as a second CD for an unattended\ninstall. Boots from the ISO; the disk is blank."),
    KW(get_templates, "($self, category_id=None)", ""),
    KW(promote_to_template, "($self, desktop_id, name, description=None, *, enabled=False)",
       "Promote a stopped desktop into a template; returns its id."),
    KW(delete_template, "($self, template_id)", ""),
    NOARGS(get_media, "($self)", ""),
    NOARGS(get_media_installs, "($self)", ""),
    NOARGS(get_ready_storage, "($self)", "The user's disks in the `ready` state: `[{id, domain_ids}]`."),
    KW(find_media_by_name, "($self, name)", ""),
    KW(add_media_from_url, "($self, name, url, description=None)", ""),
    KW(wait_for_media_downloaded, "($self, media_id, *, timeout=3600.0, poll=10.0)", ""),
    KW(delete_media, "($self, media_id)", ""),
    KW(detach_media_from_desktop, "($self, desktop_id)", ""),
    NOARGS(get_allowed_hardware, "($self)", "What the account may put on a desktop, GPU profiles included."),
    NOARGS(get_vpn_config, "($self)",
           "The account's WireGuard config: `{\"content\": …, \"name\": …, \"ext\": …}`."),
    KW(generate_api_key, "($self, minutes)",
       "Generate the account's API key, valid `minutes` (at most 525600). It\nreplaces the current one; the server "
       "never shows it again. A replaced\nor expired-early key still works until it expires."),
    NOARGS(get_api_key_status, "($self)", "`{\"exists\": bool, \"expires\": \"<ISO 8601>\" | None}`."),
    NOARGS(expire_api_key, "($self)", "Clear the key from the account's profile (it keeps working until it expires)."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KW
#undef NOARGS

// ---- the class ------------------------------------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // A client made this way gets no re-login credentials, so a refused call raises instead of
    // signing in again.
    static const char* kw[] = {"session", "base_url", nullptr};
    PyObject *session = nullptr, *base_url = nullptr;
    if (!parse(args, kwargs, "O|O:Client", kw, &session, &base_url)) return nullptr;
    // Points into the Python session object, which args or kwargs keeps alive during this call;
    // build_client receives a copy.
    const Session* s = arg_session(session, "session");
    if (!s) return nullptr;
    auto url = arg_opt_str(base_url, "base_url");
    if (!url) return nullptr;
    load_env_files();  // the default platform may come from the configuration folder's .env
    // The fallback is an argument of value_or, so settings::base_url() is evaluated even when a
    // URL was given.
    return build_client(type_state(type), *s, url->value_or(settings::base_url()), std::nullopt, false);
}

// Runs once no reference is left, so no call can still be using the state; a caller holds one for
// the length of its call. state may be null if build_client failed halfway, and deleting null does
// nothing.
void client_dealloc(PyObject* self) {
    delete reinterpret_cast<ClientObject*>(self)->state;
    // Read before tp_free, after which self is gone. Instances of a heap type hold a reference to
    // their type, which is given back last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* client_repr(PyObject* self) {
    ClientState& st = state_of(self);
    std::string username;
    {
        // The interpreter lock alone is not enough here, because a re-login replaces the session
        // with that lock released. The name is copied out so that the Python string is built after
        // the read lock is gone.
        std::shared_lock lock(st.lock());
        username = st.api->session().username;
    }
    return str(fmt::format("Client(username={}, base_url={})", debug_quoted(username, Escape::NotPrintable),
                           debug_quoted(st.base_url, Escape::NotPrintable)));
}

PyObject* get_session(PyObject* self, void*) {
    ClientState& st = state_of(self);
    // Each access makes a new Python object from a copy, so a session fetched earlier does not
    // change when the client signs in again.
    Session copy;
    {
        std::shared_lock lock(st.lock());
        copy = st.api->session();
    }
    return new_session(object_state(self), std::move(copy));
}

PyObject* get_base_url(PyObject* self, void*) { return str(state_of(self).base_url); }

// The null in the setter's place makes both attributes read-only from Python.
PyGetSetDef getset[] = {
    {"session", get_session, nullptr,
     const_cast<char*>("The session the client currently holds (it changes after a re-login)."), nullptr},
    {"base_url", get_base_url, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("Client(session, base_url=None)\n--\n\n"
                                  "A connection to VornaVDI. Calls block (the GIL is released) and return\n"
                                  "plain dicts. From `connect()`, a 401/403 on a cached token logs in again\n"
                                  "once and retries, as the CLI does.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, which is why build_client may
// allocate ms.client() and ignore the type given to client_new.
PyType_Spec spec = {"vorna.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

// Binding the type to its module is what lets the module's state be found again from the type. The
// caller gets a new reference, or nullptr with the exception set.
PyObject* make_client_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &spec, nullptr); }

// Makes a complete client or returns nullptr with a Python exception set; needs the interpreter
// lock. An empty relogin turns signing in again off for the life of the client.
PyObject* build_client(const ModuleState& ms, Session session, std::string base_url,
                       std::optional<ReloginCredentials> relogin, bool fresh_login) {
    PyTypeObject* tp = ms.client();
    if (!tp) return nullptr;
    // Done before the Python object is allocated, so a failure here leaves nothing to undo.
    // base_url is still needed afterwards, so it is moved from only further down.
    auto api = ApiClient::make(std::move(session), base_url);
    if (!api) return raise(ms, api.error());
    // tp_alloc fills the object with zeros, so state is null until the last step and the Py_DECREF
    // below can run client_dealloc on a half-made client.
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    auto* st = new (std::nothrow) ClientState();
    if (!st) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    st->base_url = std::move(base_url);
    st->relogin = std::move(relogin);
    st->api = std::make_unique<ApiClient>(std::move(*api));
    // Relaxed is enough, since no other thread can reach the object before it is returned.
    st->fresh_login.store(fresh_login, std::memory_order_relaxed);
    reinterpret_cast<ClientObject*>(self)->state = st;
    return self;
}

}  // namespace vorna::py
