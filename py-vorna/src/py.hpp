// Small helpers over the CPython API: owned references, the interpreter lock given
// up around blocking work, and the text forms shared by the classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/stop.hpp"

namespace vorna::py {

// An owned reference: released when it goes out of scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrowed(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Takes the interpreter lock back after `PyEval_SaveThread`. A thread that comes
// back while another one is shutting the interpreter down (a daemon thread whose
// call outlived the program) never returns from here: the interpreter would end
// the thread by unwinding it through this module's frames, which aborts the
// process, so the thread waits here instead until the process is gone. The thread
// that shuts the interpreter down takes the lock back as at any other time.
void take_back_gil(PyThreadState* thread) noexcept;

// Gives up the interpreter lock for the life of the scope.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { take_back_gil(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// Lets a long core operation notice Ctrl-C. The core asks `hook()` between the
// polls of a wait, while a child process runs and, run through `interruptible`,
// while a request waits for the network; each ask runs the interpreter's signal
// handlers, taking the interpreter lock back for that moment when the operation
// runs without it. Once a handler has raised (KeyboardInterrupt), this and every
// later ask says stop, and the entry raises that exception when the operation has
// returned, whatever the operation made of its stop.
class SignalCheck {
public:
    enum class Lock { Held, Released };
    // Made on the thread that runs the operation, with the interpreter lock held;
    // `lock` says how the operation will hold it.
    explicit SignalCheck(Lock lock)
        : thread_(PyThreadState_Get()), lock_(lock), handles_signals_(_PyOS_IsMainThread() != 0) {}
    ~SignalCheck();
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;

    bool stop();
    util::StopCheck hook() {
        return [this] { return stop(); };
    }
    bool raised() const { return raised_; }
    // Whether the thread is the one that runs the signal handlers: the main thread of
    // the main interpreter. On any other, `stop()` never says stop.
    bool handles_signals() const { return handles_signals_; }
    // Raises the handler's exception again; nullptr for the entry to return.
    PyObject* reraise();

private:
    PyThreadState* thread_;
    Lock lock_;
    bool handles_signals_;
    bool raised_ = false;
    PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

// Runs `f` with the interpreter lock given up and returns what it returns.
template <class F>
auto blocking(F&& f) {
    WithoutGil released;
    return std::forward<F>(f)();
}

// The same, with `signals` (made with Lock::Released) asked wherever the work waits
// without being handed a check: a request's waits for the network and a sign-in's
// pauses (util::ThreadStopScope). The caller raises `signals`' exception when it says
// it has one. Only on the thread that runs the signal handlers: elsewhere an ask
// could never say stop, and taking the interpreter lock back in mid-request would
// leave a daemon thread there, holding its request, once the interpreter ends.
template <class F>
auto interruptible(SignalCheck& signals, F&& f) {
    WithoutGil released;
    util::ThreadStopScope asks(signals.handles_signals() ? signals.hook() : util::StopCheck());
    return std::forward<F>(f)();
}

// A new str from UTF-8 bytes; bytes that are not valid text are replaced.
inline PyObject* str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A new str for a local path, as os.fsdecode makes it: bytes that are not text are
// kept (as surrogate escapes), so that os.fsencode, and every file call, gets the
// very path back.
inline PyObject* path_str(std::string_view path) {
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

// What `debug_quoted` escapes besides the quote and the backslash: the control
// characters, or every character that str.isprintable calls not printable (format
// and separator characters such as U+202E, U+2028, U+200B and U+FEFF, unassigned
// and private-use code points, every space but the ASCII one).
enum class Escape { Controls, NotPrintable };

// A text between double quotes with backslash escapes for the quote, the backslash
// and the characters `escape` names (tab, CR, LF and NUL by name, others as \u{hex}).
std::string debug_quoted(std::string_view text, Escape escape = Escape::Controls);

// Adds "while processing '{}'" to the exception being raised (where the interpreter
// has notes).
void add_argument_note(const char* name);

}  // namespace vorna::py
