/*
 * Exposes the guest operations of one desktop to Python by wrapping a core session in an object
 * that belongs to the thread that made it. The constructor loads a cached route and fits the
 * session with runners and a sleep that look up the current call's signal check whenever they run.
 * An operation takes a Hold first, then converts its arguments, calls the session and lets the
 * Hold turn the outcome into a Python value or an exception. The Hold and the runners meet in
 * RemoteState, where a call's signal check can be reached just while that call lasts.
 */
#include "remote.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "remote/jobs.hpp"
#include "remote/push.hpp"
#include "remote/route.hpp"
#include "remote/session.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace vorna::py {

namespace {

constexpr const char* kClassPath = "_vorna::Remote";

// Lives on the heap at a fixed address, because the session's runners capture a plain pointer to
// it. Hold sets and clears `busy` and `signals` together; `owner` stays as constructed.
struct RemoteState {
    remote::RemoteSession session;
    unsigned long owner;               // the thread that made the object
    bool busy = false;                 // a method of this object is running
    SignalCheck* signals = nullptr;    // the running method's, asked by the runners and the sleep

    // Outside a method call there is nothing to ask, so the result is an empty StopCheck. A filled
    // one refers to the SignalCheck inside the current Hold and must not be kept after the call;
    // the runners therefore fetch a new one each time.
    util::StopCheck stop_check() const { return signals ? signals->hook() : util::StopCheck(); }
};

// `state` is null from allocation until the last step of remote_new, so remote_dealloc has to
// accept a null there.
struct RemoteObject {
    PyObject_HEAD
    RemoteState* state;
};

RemoteState& state_of(PyObject* self) { return *reinterpret_cast<RemoteObject*>(self)->state; }

// Holds the object for one method call: refuses a foreign thread (the session's
// runners and its route are not safe to share) and a call made again from inside
// one already running, for example from an argument's __fspath__. For the length
// of the call, the session's runners and sleep ask for Ctrl-C (the call keeps the
// interpreter lock), and `finish` raises a handler's exception over any result.
class Hold {
public:
    explicit Hold(PyObject* self) : st_(state_of(self)), ms_(object_state(self)) {
        // The thread test comes before the look at `busy`, so the flag is read and written on the
        // owner thread only and needs no lock of its own.
        if (PyThread_get_thread_ident() != st_.owner) {
            raise_internal(ms_, fmt::format("{} is unsendable, but sent to another thread", kClassPath));
            return;
        }
        // Also reached when a signal handler, run in the middle of an operation, calls a method of
        // this same object.
        if (st_.busy) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return;
        }
        st_.busy = true;
        st_.signals = &signals_;
        held_ = true;
    }
    ~Hold() {
        // A refused Hold must leave the state alone: with an outer call still running, clearing
        // `busy` here would let another call in and take the outer call's Ctrl-C check away.
        if (!held_) return;
        // This body runs before the members are destroyed, so `signals` no longer points to
        // `signals_` when that goes.
        st_.busy = false;
        st_.signals = nullptr;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    explicit operator bool() const { return held_; }
    remote::RemoteSession& session() { return st_.session; }
    // The entry's answer once the core operation has returned: a signal handler's
    // exception first, then the operation's error, else `make()`.
    template <class R, class Make>
    PyObject* finish(const R& result, Make make) {
        // `make` runs only when the operation succeeded and no handler has raised, so it may
        // dereference the result it captured.
        if (!result) return fail(result.error());
        if (signals_.raised()) return signals_.reraise();
        return make();
    }
    // Also called directly by `job` when its first step fails. An operation stopped by Ctrl-C may
    // report the stop as an error of its own; the handler's exception then takes its place.
    PyObject* fail(const Error& error) {
        if (signals_.raised()) return signals_.reraise();
        return raise(ms_, error);
    }

private:
    RemoteState& st_;
    const ModuleState& ms_;
    // Held, because this thread keeps the lock during the operation: with Released, an ask would
    // try to take it a second time.
    SignalCheck signals_{SignalCheck::Lock::Held};
    bool held_ = false;
};

PyObject* py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }

// Copies by length, so NULs and bytes that are not text come through unchanged, where `str` would
// decode and replace them.
PyObject* bytes_of(std::string_view data) {
    return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

// A path argument for the guest or this machine: a NUL would cut it short on the
// way (the guest's shell, the file system), naming another file; refused as
// Python's own file functions refuse it.
std::optional<std::string> no_nul(std::optional<std::string> text, const char* name) {
    // An empty optional passes through untouched: the conversion before it has failed and raised
    // its own exception.
    if (text && text->find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        add_argument_note(name);
        return std::nullopt;
    }
    return text;
}

// An outer empty value is a failed conversion and an inner empty one an argument without text;
// both come back unchanged. A text that is present goes through the overload above, and a NUL in
// it gives the outer empty value with ValueError raised.
std::optional<std::optional<std::string>> no_nul(std::optional<std::optional<std::string>> text, const char* name) {
    if (text && *text && !no_nul(std::optional<std::string>(**text), name)) return std::nullopt;
    return text;
}

#define ARGS PyObject *self, PyObject *args, PyObject *kwargs
// Declares `h` in the method's own scope, so the object stays held through the conversion of the
// arguments and the building of the answer. Being two statements, it cannot be the body of an `if`
// without braces.
#define HOLD(h)  \
    Hold h(self); \
    if (!h) return nullptr
#define TAKE VORNA_PY_TAKE

PyObject* run(ARGS) {
    HOLD(h);
    static const char* kw[] = {"command", "timeout", nullptr};
    PyObject *command = nullptr, *timeout = nullptr;
    if (!parse(args, kwargs, "O|$O:run", kw, &command, &timeout)) return nullptr;
    TAKE(cmd, arg_str(command, "command"));
    // Stays empty for an omitted `timeout` and for None alike. Zero is accepted and handed on as a
    // limit of 0 seconds, which is not the same as no limit.
    std::optional<double> limit;
    if (timeout && timeout != Py_None) {
        TAKE(t, arg_f64(timeout, "timeout"));
        // NaN needs its own test, since `NaN < 0` is false and would let it through.
        if (std::isnan(*t) || *t < 0) {
            PyErr_SetString(PyExc_ValueError, "timeout must be a number of seconds that is not negative");
            add_argument_note("timeout");
            return nullptr;
        }
        if (!representable_seconds(timeout, *t, "timeout", kDeadlineLimit)) return nullptr;
        limit = *t;
    }
    // The user's own command line: it may be quiet for as long as it likes.
    auto out = h.session().run_command(*cmd, limit);
    // The exit code and `timed_out` are not examined here: whatever they say, a result without an
    // error becomes a dict and not an exception.
    return h.finish(out, [&] {
        return pairs_to_dict({{"code", PyLong_FromLong(out->code)},
                              {"stdout", str(out->out)},
                              {"stderr", str(out->err)},
                              {"timed_out", py_bool(out->timed_out)}});
    });
}

PyObject* get(ARGS) {
    HOLD(h);
    static const char* kw[] = {"path", nullptr};
    PyObject* path = nullptr;
    if (!parse(args, kwargs, "O:get", kw, &path)) return nullptr;
    TAKE(p, no_nul(arg_str(path, "path"), "path"));
    auto data = h.session().get(*p);
    return h.finish(data, [&] { return bytes_of(*data); });
}

PyObject* put(ARGS) {
    HOLD(h);
    static const char* kw[] = {"data", "path", nullptr};
    PyObject *data = nullptr, *path = nullptr;
    if (!parse(args, kwargs, "OO:put", kw, &data, &path)) return nullptr;
    // Takes bytes and its subclasses; a bytearray or a memoryview is refused, not converted.
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bytes'", Py_TYPE(data)->tp_name);
        add_argument_note("data");
        return nullptr;
    }
    TAKE(p, no_nul(arg_str(path, "path"), "path"));
    // A view of the object's own buffer, not a copy. The call's arguments keep the bytes object
    // alive until the method returns.
    const std::string_view bytes(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    auto done = h.session().put(bytes, *p);
    return h.finish(done, [] { return Py_NewRef(Py_None); });
}

PyObject* exists(ARGS) {
    HOLD(h);
    static const char* kw[] = {"path", nullptr};
    PyObject* path = nullptr;
    if (!parse(args, kwargs, "O:exists", kw, &path)) return nullptr;
    TAKE(p, no_nul(arg_str(path, "path"), "path"));
    auto there = h.session().exists(*p);
    // `there` says whether the question could be answered and `*there` holds the answer, so a
    // failed check raises and is not reported as False.
    return h.finish(there, [&] { return py_bool(*there); });
}

PyObject* push(ARGS) {
    HOLD(h);
    static const char* kw[] = {"source", "dest", "mirror", "full", nullptr};
    PyObject *source = nullptr, *dest = nullptr, *mirror = nullptr, *full = nullptr;
    if (!parse(args, kwargs, "O|O$OO:push", kw, &source, &dest, &mirror, &full)) return nullptr;
    TAKE(src, no_nul(arg_path(source, "source"), "source"));
    TAKE(to, no_nul(arg_opt_str(dest, "dest"), "dest"));
    TAKE(m, arg_or<bool>(mirror, "mirror", false, arg_bool));
    TAKE(f, arg_or<bool>(full, "full", false, arg_bool));
    // Only the source goes through expand_home, being a path on this machine; `dest` is handed on
    // as the caller wrote it.
    const std::string local = util::expand_home(*src);
    std::optional<std::string_view> guest;
    // The view points into the string that `to` holds, so `to` has to outlive the push. Without a
    // `dest` the view stays absent and the session chooses the target.
    if (*to) guest = **to;
    auto report = h.session().push(local, guest, *m, *f, remote::default_push_excludes());
    return h.finish(report, [&] {
        // None and an empty list differ for the caller: None stands for a full push, an empty list
        // for one that found nothing to send.
        PyObject* sent = report->sent ? to_py_str_list(*report->sent) : Py_NewRef(Py_None);
        return pairs_to_dict({{"root", str(report->root)},
                              {"sent", sent},
                              {"removed", to_py_str_list(report->removed)},
                              {"identical", py_bool(report->identical)}});
    });
}

// A seconds argument of `job`: any float conversion CPython accepts; negatives and
// NaN are left to the wait (they count as 0), values no deadline holds refused.
std::optional<double> job_seconds(PyObject* obj, const char* name, double fallback, double limit) {
    // Only an omitted argument gets the fallback. Unlike in `run`, None does not count as omitted;
    // it goes to arg_f64 like any other value.
    if (!obj) return fallback;
    auto v = arg_f64(obj, name);
    if (!v) return std::nullopt;
    if (!representable_seconds(obj, *v, name, limit)) return std::nullopt;
    return v;
}

PyObject* job(ARGS) {
    HOLD(h);
    static const char* kw[] = {"script", "result", "label", "args", "timeout", "poll", "job_dir", nullptr};
    PyObject *script = nullptr, *result = nullptr, *label = nullptr, *job_args = nullptr, *timeout = nullptr,
             *poll = nullptr, *job_dir = nullptr;
    if (!parse(args, kwargs, "OO|$OOOOO:job", kw, &script, &result, &label, &job_args, &timeout, &poll, &job_dir))
        return nullptr;
    TAKE(s, no_nul(arg_path(script, "script"), "script"));
    TAKE(r, no_nul(arg_str(result, "result"), "result"));
    TAKE(l, arg_opt_str(label, "label"));
    std::vector<std::string> argv;
    if (job_args) {
        TAKE(list, arg_str_list(job_args, "args"));
        argv = std::move(*list);
    }
    // These two defaults also stand as text in the signature in the method table below, so a
    // change has to be made in both places.
    TAKE(t, job_seconds(timeout, "timeout", 3600.0, kDeadlineLimit));
    TAKE(p, job_seconds(poll, "poll", 10.0, kPollLimit));
    TAKE(dir, no_nul(arg_opt_str(job_dir, "job_dir"), "job_dir"));

    // Without a label, the name is the script's file name less its last extension:
    // "/work/train.v2.py" gives "train.v2". A label that is given replaces it, even an empty one.
    const std::filesystem::path local(util::expand_home(*s));
    // The stem keeps a name whose only dot leads it (".profile" stays whole).
    const std::string name = l->value_or(local.stem().string());
    std::optional<std::string_view> folder;
    if (*dir) folder = **dir;
    // Yields the task and the log path that the wait below needs, so its error has to be dealt
    // with before either is read.
    auto started = h.session().start_job(local, *r, remote::job_slug(name), argv, folder);
    // A Ctrl-C during the start stops the wait at its first pause.
    if (!started) return h.fail(started.error());
    auto outcome = h.session().wait_job(started->task, *r, started->log_path, *t, *p);
    // A job that went badly is still a result: `ok` is then false and the dict is returned. An
    // exception comes from a failed wait or from a signal handler.
    return h.finish(outcome, [&] {
        return pairs_to_dict({{"ok", py_bool(outcome->ok)},
                              {"result_path", str(outcome->result_path)},
                              {"log_path", str(outcome->log_path)},
                              {"reason", str(outcome->reason)},
                              {"log_tail", str(outcome->log_tail)}});
    });
}

#undef ARGS
#undef HOLD
#undef TAKE

#define KW VORNA_PY_KW

// Static, because the class's method descriptors keep pointers to these entries. The null entry
// ends the table.
PyMethodDef methods[] = {
    KW(run, "($self, command, *, timeout=None)",
       "Run `command` in the guest: `{\"code\", \"stdout\", \"stderr\", \"timed_out\"}`."),
    KW(push, "($self, source, dest=None, *, mirror=False, full=False)",
       "Copy a directory or file into the guest, sending only what changed:\n`{\"root\", \"sent\", \"removed\", "
       "\"identical\"}` (`sent` is None for a full push)."),
    KW(get, "($self, path)", "One file from the guest, byte-exact."),
    KW(put, "($self, data, path)", "Write `data` to `path` in the guest."),
    KW(exists, "($self, path)", ""),
    KW(job, "($self, script, result, *, label=None, args=..., timeout=3600.0, poll=10.0, job_dir=None)",
       "Run `script` detached in the guest (on Windows, in the console session),\nwait for it to write `result`, "
       "and say how it went:\n`{\"ok\", \"result_path\", \"log_path\", \"reason\", \"log_tail\"}`. Fetch the\n"
       "result with `get(result)`."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KW

PyObject* remote_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"name", nullptr};
    PyObject* name = nullptr;
    if (!parse(args, kwargs, "O:Remote", kw, &name)) return nullptr;
    auto n = arg_str(name, "name");
    if (!n) return nullptr;
    // Looked up before the object is allocated, so a missing route leaves nothing to release.
    auto route = remote::load_route(*n);
    if (!route) {
        return raise_plain(type_state(type).error(ErrorClass::Vorna),
                           fmt::format("no cached route to {0}: run `vorna up {0}` first", util::shown_text(*n)));
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* st = new (std::nothrow)
        RemoteState{remote::RemoteSession::system(std::move(*route)), PyThread_get_thread_ident()};
    // tp_alloc has zeroed the object, so dropping it here makes the deallocator delete a null
    // `state`, which does nothing.
    if (!st) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    // The system runners and sleep, each asking the running method's signal check.
    st->session.runner = [st](const remote::Argv& argv, bool capture, std::optional<double> timeout,
                              const remote::RunWatch& watch) {
        // The copy keeps the other settings of `watch`, which is const, and has its `stop`
        // replaced by the running method's check.
        remote::RunWatch asked = watch;
        asked.stop = st->stop_check();
        return remote::run_captured(argv, capture, timeout, asked);
    };
    st->session.streamer = [st](const remote::Argv& argv, std::string_view marker, std::optional<double> timeout) {
        return remote::run_streamed(argv, marker, timeout, st->stop_check());
    };
    st->session.sleep = [st](std::chrono::nanoseconds span) {
        util::sleep_unless_stopped(span, remote::sleep_for, st->stop_check());
    };
    reinterpret_cast<RemoteObject*>(self)->state = st;
    return self;
}

void remote_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<RemoteObject*>(self);
    if (obj->state && PyThread_get_thread_ident() != obj->state->owner) {
        // Its runners belong to the thread that made it: the state is kept, never
        // torn down from here.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        // A deallocator can run while an exception is on its way up, so that one is set aside
        // before the warning and put back after it.
        PyErr_Fetch(&type, &value, &trace);
        const std::string text = fmt::format("{} is unsendable, but is being dropped on another thread", kClassPath);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) PyErr_WriteUnraisable(self);
        PyErr_Restore(type, value, trace);
    } else {
        delete obj->state;
    }
    // Read before the memory is freed. An instance of a heap type owns a reference to its type,
    // which is given back last because tp_free is reached through the type.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* remote_repr(PyObject* self) {
    // Takes no Hold, so the text can be had from another thread or while a method runs; it reads
    // just the route's name.
    return str(fmt::format("Remote({})", debug_quoted(state_of(self).session.route.name, Escape::NotPrintable)));
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(remote_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(remote_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(remote_repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Remote(name)\n--\n\n"
                                  "Commands and files on one desktop, over the bastion route `vorna up` cached.\n\n"
                                  "Holds an ssh/scp runner that is not thread-safe, so it stays on the thread\n"
                                  "that made it and keeps the GIL while it works.")},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass this class, and the immutable flag
// refuses changes to its attributes.
PyType_Spec spec = {"vorna.Remote", sizeof(RemoteObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

// Ties the class to its module, so that the code above can find the module's state from an object
// or its type.
PyObject* make_remote_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &spec, nullptr); }

}  // namespace vorna::py
