#include "py.hpp"

#include <fmt/format.h>

namespace vorna::py {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    // Walk by code point so that only control characters are escaped and every other
    // character stays as it is.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\0': out += "\\0"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++i;
            continue;
        }
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) {  // C1 controls
                out += fmt::format("\\u{{{:x}}}", d);
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
        ++i;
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
    if (lock_ == Lock::Released) PyEval_RestoreThread(thread_);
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
