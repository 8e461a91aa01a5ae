#include "py.hpp"

#include <unistd.h>

#include <fmt/format.h>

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

std::string debug_quoted(std::string_view text, Escape escape) {
    std::string out = "\"";
    // Walk by character so that only the characters to escape change and every other
    // one stays as it is; bytes that are not UTF-8 stay too (they become U+FFFD when
    // the text turns into a str).
    std::size_t i = 0;
    while (i < text.size()) {
        std::int32_t cp = -1;
        const std::size_t len = util::decode_utf8(text, i, cp);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default: {
                const bool control = (cp >= 0 && cp < 0x20) || (cp >= 0x7f && cp <= 0x9f);
                const bool hidden =
                    cp >= 0 && escape == Escape::NotPrintable && !Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp));
                if (control || hidden) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                } else {
                    out.append(text.substr(i, len));
                }
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

Ref module_attribute(const char* module, const char* name) {
    Ref m(PyImport_ImportModule(module));
    if (!m) return Ref();
    return Ref(PyObject_GetAttrString(m.get(), name));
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
