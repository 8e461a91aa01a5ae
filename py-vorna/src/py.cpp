#include "py.hpp"

#include <unistd.h>

#include "util/unicode.hpp"

namespace vorna::py {

void take_back_gil(PyThreadState* thread) noexcept {
    // The interpreter itself decides which thread may go on once it is shutting
    // down: the one that is finalising takes the lock back as usual (a call from a
    // `__del__` or a generator's `finally` run at exit), and any other one is ended
    // where it waits for the lock, by an unwinding that must not reach the frames of
    // this module that cannot be unwound. That unwinding stops here, and the thread
    // waits for the end of the process instead.
    try {
        PyEval_RestoreThread(thread);
    } catch (...) {
        for (;;) ::pause();
    }
}

namespace {

bool not_printable_in_python(std::int32_t cp) {
    return util::is_control(cp) || !Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp));
}

}  // namespace

std::string debug_quoted(std::string_view text, Escape escape) {
    // Bytes that are not UTF-8 stay as they are (they become U+FFFD when the text
    // turns into a str).
    return '"' + util::escaped(text, escape == Escape::NotPrintable ? not_printable_in_python : util::is_control, '"') +
           '"';
}

SignalCheck::~SignalCheck() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
}

bool SignalCheck::stop() {
    if (raised_) return true;
    if (lock_ == Lock::Released) take_back_gil(thread_);
    if (PyErr_CheckSignals() < 0) {
        PyErr_Fetch(&type_, &value_, &trace_);
        raised_ = true;
    }
    if (lock_ == Lock::Released) PyEval_SaveThread();
    return raised_;
}

PyObject* SignalCheck::reraise() {
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    return nullptr;
}

void add_argument_note(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && PyObject_HasAttrString(value, "add_note")) {
        Ref note(PyUnicode_FromFormat("while processing '%s'", name));
        if (note) {
            Ref r(PyObject_CallMethod(value, "add_note", "O", note.get()));
            if (!r) PyErr_Clear();
        } else {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace vorna::py
