/*
 * Implements the functions Python calls on the module, for sessions and for seed images, and the
 * sign-in helpers at the end. The usual path is to parse the arguments, convert them to C++
 * values, do the work on those alone, and turn a failed `Result` into an exception with `raise`.
 * Where settings matter, the .env files are loaded before the first one is read. `connect` ties
 * the session side together: it tries an API key, then the cache, then a sign-in whose session it
 * caches. The two renderers share `read_machine`, and their texts are what `build_seed_iso` is
 * meant to pack.
 */
#include "functions.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/main.hpp"
#include "client.hpp"
#include "binding.hpp"
#include "convert.hpp"
#include "creds_cache/creds_cache.hpp"
#include "errors.hpp"
#include "seed/render.hpp"
#include "seed/seed.hpp"
#include "session.hpp"
#include "session/dotenv.hpp"
#include "session/platform.hpp"
#include "util/env.hpp"
#include "util/settings.hpp"
#include "util/unicode.hpp"
#include "vornavdi/saml_login.hpp"

namespace vorna::py {

namespace {

constexpr std::string_view kNoCredentials =
    "no credentials: pass username/password, or set NORDEL_USERNAME/NORDEL_PASSWORD (a .env file works, and so "
    "does ~/.config/vorna/.env)";

// What is wrong with the servers a session would be made for: the base URL given,
// or else VORNA_BASE_URL, and VORNA_IDP_ORIGIN. Checked before any request.
std::optional<std::string> server_url_problem(const std::optional<std::string>& base_url) {
    // A given base URL replaces only VORNA_BASE_URL, so the sign-in origin still has to be checked
    // below. The base URL goes first: when both are wrong, the message is about `base_url`.
    if (!base_url) return settings::server_url_problem();
    if (auto problem = settings::https_problem("base_url", *base_url)) return problem;
    return settings::https_problem("VORNA_IDP_ORIGIN", settings::idp_origin());
}

#define ARGS PyObject *module, PyObject *args, PyObject *kwargs
#define TAKE VORNA_PY_TAKE

// ---- session functions -------------------------------------------------------------

PyObject* login(ARGS) {
    // Signs in on every call: unlike `connect`, it neither looks in the session cache nor writes
    // to it.
    static const char* kw[] = {"username", "password", "base_url", "category_id", nullptr};
    PyObject *u = nullptr, *p = nullptr, *b = nullptr, *c = nullptr;
    // In the format, arguments after `|` are optional and those after `$` can be passed by keyword
    // only. The letters, the names in `kw` and the pointers must stay in the same order.
    if (!parse(args, kwargs, "|OO$OO:login", kw, &u, &p, &b, &c)) return nullptr;
    TAKE(user, arg_opt_str(u, "username"));
    TAKE(pass, arg_opt_str(p, "password"));
    TAKE(base, arg_opt_str(b, "base_url"));
    TAKE(category, arg_opt_str(c, "category_id"));
    const ModuleState& st = module_state(module);
    load_env_files();  // before any setting is read, as the command line does
    if (auto problem = server_url_problem(*base)) return raise(st, Error::other(std::move(*problem)));
    auto creds = resolve_credentials(st, *user, *pass);
    if (!creds) return nullptr;
    // The sign-in runs without the interpreter lock, and the check is told so. The lambda below
    // therefore uses only converted C++ values, no Python objects.
    SignalCheck signals(SignalCheck::Lock::Released);
    auto session = interruptible(
        signals, [&] { return vornavdi::login(creds->username, creds->password, *base, *category); });
    // Tested before the result, so that an exception from a signal handler, such as
    // KeyboardInterrupt, wins over a finished session and over the error that the interruption
    // itself caused.
    if (signals.raised()) return signals.reraise();
    if (!session) return raise(st, session.error());
    return new_session(st, std::move(*session));
}

PyObject* connect(ARGS) {
    // Tries the cheapest source first: an API key from the environment, the cached session, and
    // only then a sign-in over the network.
    static const char* kw[] = {"username", "password", "base_url", nullptr};
    PyObject *u = nullptr, *p = nullptr, *b = nullptr;
    if (!parse(args, kwargs, "|OO$O:connect", kw, &u, &p, &b)) return nullptr;
    TAKE(user, arg_opt_str(u, "username"));
    TAKE(pass, arg_opt_str(p, "password"));
    TAKE(base, arg_opt_str(b, "base_url"));
    const ModuleState& st = module_state(module);
    load_env_files();  // before any setting is read, as the command line does
    if (auto problem = server_url_problem(*base)) return raise(st, Error::other(std::move(*problem)));
    const std::string base_url = base->value_or(settings::base_url());

    // Naming a user or a password, even just one of them, rules out the API key: the caller asked
    // for an account.
    if (!*user && !*pass) {
        auto key = vorna::session::api_key_from_environment(vorna::session::KeyReader::Module);
        // There are three outcomes: an error becomes AuthError, a key ends the search, and a
        // success without a key goes on to the cache. The client gets no re-login credentials with
        // a key, as no account stands behind it.
        if (!key) return raise_plain(st.error(ErrorClass::Auth), key.error().fmt());
        if (*key) return build_client(st, std::move(**key), base_url, std::nullopt, false);
    }
    // Holds the arguments as they were passed, with a missing one left empty; values from the
    // environment are not copied in.
    ReloginCredentials relogin{*user, *pass};
    // The cached session serves only the platform and the user it was made for:
    // a token never goes to another server, and one user never gets another's
    // session. The user is the one a sign-in here would use, when one is named.
    std::optional<std::string> named = *user ? *user : util::env_text("NORDEL_USERNAME");
    // A hit returns before credentials are resolved, so a script without any password still
    // connects while the cached session is valid.
    if (auto cached = vorna::session::cached_session(base_url, named))
        return build_client(st, std::move(*cached), base_url, relogin, false);

    auto creds = resolve_credentials(st, *user, *pass);
    if (!creds) return nullptr;
    SignalCheck signals(SignalCheck::Lock::Released);
    auto client = sign_in_and_cache(*creds, base_url, signals);
    if (signals.raised()) return signals.reraise();
    if (!client) return raise(st, client.error());
    // Only this path passes true as the last argument: the session comes from a sign-in made just
    // now, not from a key or the cache.
    return build_client(st, vornavdi::ApiClient::into_session(std::move(*client)), base_url, relogin, true);
}

PyObject* load_session(PyObject* module, PyObject*) {
    // The command line's cache: the session made for the default platform.
    load_env_files();
    // The base URL can come from a .env file, so loading those first decides which platform's
    // session is looked up. No usable session is a normal answer, None, and not an exception.
    auto session = creds_cache::load_session(settings::base_url());
    if (!session) Py_RETURN_NONE;
    return new_session(module_state(module), std::move(*session));
}

PyObject* save_session(ARGS) {
    static const char* kw[] = {"session", nullptr};
    PyObject* obj = nullptr;
    if (!parse(args, kwargs, "O:save_session", kw, &obj)) return nullptr;
    const Session* session = arg_session(obj, "session");
    if (!session) return nullptr;
    load_env_files();
    // Stored for the default platform, the same one `load_session` asks for, so a session saved
    // here is found there as long as the settings stay the same.
    auto path = creds_cache::save_session(*session, settings::base_url());
    if (!path) return raise(module_state(module), path.error());
    return path_str(path->native());
}

PyObject* clear_session(PyObject*, PyObject*) {
    (void)creds_cache::clear_sessions();
    // Runs whatever the call above returned, since that result is dropped.
    creds_cache::clear_session();
    Py_RETURN_NONE;
}

PyObject* main(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"argv", nullptr};
    PyObject* obj = nullptr;
    if (!parse(args, kwargs, "O:main", kw, &obj)) return nullptr;
    TAKE(argv, arg_str_list(obj, "argv"));
    // Builds a C-style argument vector. The pointers lead into the strings of `argv`, which must
    // stay alive and unresized during the call. The closing null is not counted: for ["vorna",
    // "login"] there are three pointers and the count passed is 2.
    const int code = blocking([&] {
        std::vector<char*> pointers;
        pointers.reserve(argv->size() + 1);
        for (auto& a : *argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        return cli::main_in_host(static_cast<int>(argv->size()), pointers.data());
    });
    return PyLong_FromLong(code);
}

// ---- seed functions ------------------------------------------------------------------

PyObject* sha512_crypt(ARGS) {
    static const char* kw[] = {"plain", "salt", "rounds", nullptr};
    PyObject *plain = nullptr, *salt = nullptr, *rounds = nullptr;
    if (!parse(args, kwargs, "O|$OO:sha512_crypt", kw, &plain, &salt, &rounds)) return nullptr;
    TAKE(p, arg_str(plain, "plain"));
    TAKE(s, arg_opt_str(salt, "salt"));
    TAKE(r_arg, arg_or<std::uint32_t>(rounds, "rounds", 5000, arg_u32));
    const std::uint32_t r = *r_arg;
    // A missing salt and an empty one differ: None leaves the choice to the renderer, while "" is
    // passed on as the caller's salt. The view points into `s`, which outlives the call.
    auto crypted = seed_render::sha512_crypt(*p, s->has_value() ? std::optional<std::string_view>(**s) : std::nullopt, r);
    if (!crypted) return raise(module_state(module), crypted.error());
    return str(*crypted);
}

// Answers that passed validation; `validate_render_input` is what fills one.
struct RenderInput {
    std::string hostname, username, password, ssh_key;
};

// The machine answers checked in order; the first failure is raised.
std::optional<RenderInput> validate_render_input(const ModuleState& st, std::string hostname, std::string username,
                                                 std::string password, std::string ssh_key) {
    // The comma expression sets the exception, discards the nullptr from `raise` and returns an
    // empty optional. With a bad hostname and a bad username, only the hostname is reported.
    if (auto ok = seed_render::validate_hostname(hostname); !ok) return raise(st, ok.error()), std::nullopt;
    if (auto ok = seed_render::validate_username(username); !ok) return raise(st, ok.error()), std::nullopt;
    if (auto ok = seed_render::validate_password(password); !ok) return raise(st, ok.error()), std::nullopt;
    // The key is optional, so an empty or all-whitespace one counts as none and is not checked.
    if (!util::trim_unicode_space(ssh_key).empty()) {
        if (auto ok = seed_render::validate_ssh_key(ssh_key); !ok) return raise(st, ok.error()), std::nullopt;
    }
    return RenderInput{std::move(hostname), std::move(username), std::move(password), std::move(ssh_key)};
}

// What both renderers need. `input` is optional only because the struct exists before validation;
// in a Machine that `read_machine` returns it is set, so the renderers use it without a test. An
// empty locale, keyboard or timezone means that the spec's own default applies.
struct Machine {
    std::optional<RenderInput> input;
    std::optional<std::string> locale, keyboard, timezone;
    std::string variant = "server";
    bool poweroff = false;
    std::string crypted;
};

// Reads the common arguments of the two renderers, validates them and hashes the
// password; nothing on failure (the exception is set).
std::optional<Machine> read_machine(const ModuleState& st, PyObject* hostname, PyObject* username, PyObject* password, PyObject* ssh_key,
                                    PyObject* locale, PyObject* keyboard, PyObject* timezone, PyObject* variant,
                                    PyObject* poweroff) {
    // A null pointer stands for an argument that was left out. Conversions come before validation,
    // so a `poweroff` of the wrong type is reported ahead of an invalid hostname.
    Machine m;
    auto h = arg_str(hostname, "hostname");
    if (!h) return std::nullopt;
    auto u = arg_str(username, "username");
    if (!u) return std::nullopt;
    auto p = arg_str(password, "password");
    if (!p) return std::nullopt;
    std::string key;
    if (ssh_key) {
        auto k = arg_str(ssh_key, "ssh_key");
        if (!k) return std::nullopt;
        key = std::move(*k);
    }
    // Two levels of optional: the outer one is empty when the conversion failed, the inner one
    // when no locale was given. Only the first is an error.
    auto l = arg_opt_str(locale, "locale");
    if (!l) return std::nullopt;
    auto kb = arg_opt_str(keyboard, "keyboard");
    if (!kb) return std::nullopt;
    m.locale = *l;
    m.keyboard = *kb;
    if (timezone) {
        auto tz = arg_opt_str(timezone, "timezone");
        if (!tz) return std::nullopt;
        m.timezone = *tz;
    }
    if (variant) {
        auto v = arg_str(variant, "variant");
        if (!v) return std::nullopt;
        m.variant = *v;
    }
    if (poweroff) {
        auto po = arg_bool(poweroff, "poweroff");
        if (!po) return std::nullopt;
        m.poweroff = *po;
    }
    m.input = validate_render_input(st, std::move(*h), std::move(*u), std::move(*p), std::move(key));
    if (!m.input) return std::nullopt;
    // Hashed after validation, so a refused password costs no hashing. It is read from `m.input`
    // because `p` has been moved from. No salt is passed, and 5000 matches the default rounds of
    // `sha512_crypt`.
    auto crypted = seed_render::sha512_crypt(m.input->password, std::nullopt, 5000);
    if (!crypted) {
        raise(st, crypted.error());
        return std::nullopt;
    }
    m.crypted = std::move(*crypted);
    return m;
}

PyObject* render_kickstart(ARGS) {
    static const char* kw[] = {"hostname", "username", "password", "ssh_key", "locale", "keyboard",
                               "timezone", "variant",  "poweroff", nullptr};
    PyObject *h = nullptr, *u = nullptr, *p = nullptr, *k = nullptr, *l = nullptr, *kb = nullptr, *tz = nullptr,
             *v = nullptr, *po = nullptr;
    // Three required arguments, `ssh_key` optional by position or name, and five by keyword only:
    // nine in all, matching `kw` and the pointers.
    if (!parse(args, kwargs, "OOO|O$OOOOO:render_kickstart", kw, &h, &u, &p, &k, &l, &kb, &tz, &v, &po))
        return nullptr;
    const ModuleState& st = module_state(module);
    auto m = read_machine(st, h, u, p, k, l, kb, tz, v, po);
    if (!m) return nullptr;
    seed_render::KickstartSpec spec(m->input->hostname, m->input->username, m->input->password, m->input->ssh_key);
    // Copied only when given, or an empty value would replace the spec's default. Variant and
    // poweroff need no test, since Machine already carries their defaults.
    if (m->locale) spec.locale = *m->locale;
    if (m->keyboard) spec.keyboard = *m->keyboard;
    if (m->timezone) spec.timezone = *m->timezone;
    spec.variant = m->variant;
    spec.poweroff = m->poweroff;
    auto text = seed_render::render_kickstart(spec, m->crypted);
    if (!text) return raise(st, text.error());
    return str(*text);
}

PyObject* render_cloud_init(ARGS) {
    static const char* kw[] = {"hostname", "username", "password", "ssh_key", "locale", "keyboard", "poweroff",
                               nullptr};
    PyObject *h = nullptr, *u = nullptr, *p = nullptr, *k = nullptr, *l = nullptr, *kb = nullptr, *po = nullptr;
    if (!parse(args, kwargs, "OOO|O$OOO:render_cloud_init", kw, &h, &u, &p, &k, &l, &kb, &po)) return nullptr;
    const ModuleState& st = module_state(module);
    // The two nulls are timezone and variant, which this function does not accept. Machine then
    // keeps its defaults for them, and they are not used below.
    auto m = read_machine(st, h, u, p, k, l, kb, nullptr, nullptr, po);
    if (!m) return nullptr;
    seed_render::CloudInitSpec spec(m->input->hostname, m->input->username, m->input->password, m->input->ssh_key);
    if (m->locale) spec.locale = *m->locale;
    if (m->keyboard) spec.keyboard = *m->keyboard;
    spec.poweroff = m->poweroff;
    auto texts = seed_render::render_cloud_init(spec, m->crypted);
    if (!texts) return raise(st, texts.error());
    // `N` hands both new strings over to the tuple, so nothing is released here. If either is
    // null, the call returns null and the exception from making that string stands.
    return Py_BuildValue("(NN)", str(texts->user_data), str(texts->meta_data));
}

// The bytes of one file value: str as UTF-8, bytes and bytearray as they are, any
// other sequence item by item as integers 0 to 255.
std::optional<std::string> file_bytes(PyObject* value) {
    // Has to come before the sequence test: a str is a sequence too, but its items are strings and
    // would be refused as bytes. The explicit length keeps embedded zero bytes, and text that
    // UTF-8 cannot encode, such as a lone surrogate, fails here.
    if (PyUnicode_Check(value)) {
        Py_ssize_t n = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &n);
        if (!data) return std::nullopt;
        return std::string(data, static_cast<std::size_t>(n));
    }
    if (PyBytes_Check(value))
        return std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    if (PyByteArray_Check(value))
        return std::string(PyByteArray_AS_STRING(value), static_cast<std::size_t>(PyByteArray_GET_SIZE(value)));
    if (!PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str', 'bytes' or a sequence of bytes",
                     Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    // A copy of our own: the sequence's code (its __iter__, an item's __index__) may
    // change the sequence meanwhile.
    Ref items(PySequence_Tuple(value));
    if (!items) return std::nullopt;
    std::string out;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        // Accepts whatever offers `__index__`, so integer types other than int work and floats do
        // not.
        if (!PyIndex_Check(item)) {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as a byte", Py_TYPE(item)->tp_name);
            return std::nullopt;
        }
        Ref number(PyNumber_Index(item));
        if (!number) return std::nullopt;
        const long b = PyLong_AsLong(number.get());
        // Covers overflow as well: for 2**100 the conversion returns -1 with OverflowError already
        // set, and that exception is kept. For 256 or a plain -1 nothing is set yet, so the
        // message comes from here.
        if (b < 0 || b > 255) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "byte must be in range(0, 256)");
            return std::nullopt;
        }
        out.push_back(static_cast<char>(b));
    }
    return out;
}

PyObject* build_seed_iso(ARGS) {
    static const char* kw[] = {"kind", "files", "output", nullptr};
    PyObject *kind = nullptr, *files = nullptr, *output = nullptr;
    if (!parse(args, kwargs, "OOO:build_seed_iso", kw, &kind, &files, &output)) return nullptr;
    TAKE(k, arg_str(kind, "kind"));
    // Only a dict or a subclass is taken, since `PyDict_Items` below does not work on other
    // mappings.
    if (!PyDict_Check(files)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'dict'", Py_TYPE(files)->tp_name);
        add_argument_note("files");
        return nullptr;
    }
    TAKE(out_text, arg_path(output, "output"));
    const std::filesystem::path out(*out_text);

    // Makes the kind case-insensitive: "CIDATA" selects the same image as "cidata". The error
    // message shows the lowered form.
    const std::string lowered = util::lowercase(*k);
    seed::SeedSpec spec;
    if (lowered == "cidata") {
        spec.kind = seed::SeedKind::Cidata;
    } else if (lowered == "oemdrv") {
        spec.kind = seed::SeedKind::Oemdrv;
    } else {
        return raise_plain(module_state(module).error(ErrorClass::Vorna),
                           fmt::format("seed kind must be 'cidata' or 'oemdrv', not {}", util::shown_quoted(lowered)));
    }
    // The pairs as they are now, each held: converting a value may run code of the
    // caller's that changes or empties the dict.
    Ref pairs(PyDict_Items(files));
    if (!pairs) return nullptr;
    // `pair` is borrowed from the list, which keeps it alive even if the caller's dict changes.
    // Files are added in the dict's order, and the first bad name or value ends the call before
    // anything is written.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        TAKE(name, arg_str(PyTuple_GET_ITEM(pair, 0), "files"));
        auto bytes = file_bytes(PyTuple_GET_ITEM(pair, 1));
        // `file_bytes` has set the exception but does not know which argument it was reading; the
        // note adds that.
        if (!bytes) {
            add_argument_note("files");
            return nullptr;
        }
        spec.add_file(*name, std::move(*bytes));
    }
    // By now `spec` and `out` hold C++ copies of everything, so the lambda touches no Python
    // object.
    auto written = blocking([&] { return seed::write_seed_iso(spec, out); });
    if (!written) return raise(module_state(module), written.error());
    return path_str(written->native());
}

#undef ARGS
#undef TAKE

}  // namespace

// The notes collected while loading are dropped, so a script that imports the module sees none of
// them.
void load_env_files() {
    std::vector<std::string> notes;
    vorna::session::load_env_files(notes);
}

std::optional<ResolvedCredentials> resolve_credentials(const ModuleState& st, const std::optional<std::string>& username,
                                                       const std::optional<std::string>& password) {
    // Repeated here even though `login` and `connect` have done it, so that a caller coming
    // straight to this function gets the same lookup.
    load_env_files();
    // User and password are looked up separately: a username argument can go with a password from
    // NORDEL_PASSWORD. An empty string counts as given and hides the variable.
    auto user = username ? username : util::env_text("NORDEL_USERNAME");
    auto pass = password ? password : util::env_text("NORDEL_PASSWORD");
    if (!user || !pass) {
        raise_plain(st.error(ErrorClass::Auth), kNoCredentials);
        return std::nullopt;
    }
    std::optional<std::string> user_file;
    // Asked only when the name came from the environment; for a username argument no file is
    // responsible. It ends up in the note that `sign_in_and_cache` may print.
    if (!username) user_file = util::working_folder_file_of("NORDEL_USERNAME");
    return ResolvedCredentials{vorna::session::normalize_username(*user), *pass, std::move(user_file)};
}

Result<vornavdi::ApiClient> login_blocking(const std::string& username, const std::string& password,
                                           const std::string& base_url, SignalCheck& signals) {
    return interruptible(signals, [&] { return vornavdi::saml_login(username, password, base_url); });
}

Result<vornavdi::ApiClient> sign_in_and_cache(const ResolvedCredentials& creds, const std::string& base_url,
                                              SignalCheck& signals) {
    // Must be read before the sign-in is saved, because saving replaces the account it reports.
    const auto replaced = creds_cache::cached_account();
    auto client = login_blocking(creds.username, creds.password, base_url, signals);
    // A stopped sign-in comes back unsaved, and the caller has to ask `signals` before it looks at
    // the client.
    if (!client || signals.raised()) return client;
    // The client works without the cache, so a failed save still returns it. The note is skipped
    // too, as no other session was replaced.
    if (!creds_cache::save_session(client->session(), base_url)) return client;
    if (auto note = vorna::session::replaced_session_note(replaced, client->session().username, creds.user_file))
        PySys_FormatStderr("%s\n", note->c_str());
    return client;
}

#define KW VORNA_PY_KW
#define NOARGS VORNA_PY_NOARGS

// `init_module` adds these to the module, reading up to the all-null row, which must stay last.
// The signatures are only text: the defaults that really apply are in the code, such as 5000
// rounds in `sha512_crypt` and "server" in Machine, so a change has to be made in both places.
PyMethodDef module_functions[] = {
    KW(login, "(username=None, password=None, *, base_url=None, category_id=None)",
       "Log in to VornaVDI (SAML via Azure Entra ID) and return the session."),
    KW(connect, "(username=None, password=None, *, base_url=None)",
       "A client for scripts: the CLI's cached session when it is still valid,\notherwise a login (arguments, then "
       "NORDEL_USERNAME/NORDEL_PASSWORD) that\nis cached for the next run — and for `vorna` on the command line."),
    NOARGS(load_session, "()", "The CLI's cached session, or None when there is none or it has expired."),
    KW(save_session, "(session)", "Cache a session where the CLI looks for it (0600). Returns the path."),
    NOARGS(clear_session, "()", "Forget the cached sessions — what `vorna logout` does."),
    KW(main, "(argv)", "Run the `vorna` command line with `argv` (program name first); returns its exit code."),
    KW(sha512_crypt, "(plain, *, salt=None, rounds=5000)",
       "`$6$…` SHA-512-crypt of `plain`, as `/etc/shadow` and kickstart want it."),
    KW(render_cloud_init,
       "(hostname, username, password, ssh_key=\"\", *, locale=None, keyboard=None, poweroff=False)",
       "cloud-init NoCloud `(user_data, meta_data)` for one machine — what\n`build_seed_iso(\"cidata\", …)` packs. "
       "The password is hashed here."),
    KW(render_kickstart,
       "(hostname, username, password, ssh_key=\"\", *, locale=None, keyboard=None, timezone=None, "
       "variant=\"server\", poweroff=False)",
       "An Anaconda `ks.cfg` for one machine — what `build_seed_iso(\"oemdrv\", …)`\npacks. `variant` is `server` "
       "or `workstation`."),
    KW(build_seed_iso, "(kind, files, output)",
       "Write a seed ISO: `kind` is `\"cidata\"` (cloud-init: `user-data`,\n`meta-data`) or `\"oemdrv\"` "
       "(kickstart: `ks.cfg`); `files` maps names to\n`str` or `bytes`. Returns the path written. The image is "
       "written by this module itself: no xorriso or other ISO tool is needed."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vorna::py
