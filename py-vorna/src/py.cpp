#include "py.hpp"

#include <unistd.h>

#include <cxxabi.h>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace vorna::py {

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void wait_for_process_end() {
    for (;;) ::pause();
}

}  // namespace

void take_back_gil(PyThreadState* thread) noexcept {
    if (interpreter_finalizing()) wait_for_process_end();
    try {
        PyEval_RestoreThread(thread);
    } catch (abi::__forced_unwind&) {
        // The shutdown began between the check above and the lock: the interpreter
        // is ending this thread. Its unwinding stops here, before it reaches frames
        // that cannot be unwound, and the thread waits like the one above.
        wait_for_process_end();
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
