// What every Python entry of the module shares: arguments bound with CPython's own
// rules and messages, and method-table entries whose docstrings carry the text
// signature.
#pragma once

#include "py.hpp"

namespace vorna::py {

inline bool parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* kw, auto*... out) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kw), out...) != 0;
}

}  // namespace vorna::py

// Leaves the entry with nullptr when a conversion failed (its exception is set).
#define VORNA_PY_TAKE(var, expr) \
    auto var = (expr);           \
    if (!var) return nullptr

#define VORNA_PY_KW(name, sig, doc)                                                                           \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, \
     #name sig "\n--\n\n" doc}
#define VORNA_PY_NOARGS(name, sig, doc) {#name, name, METH_NOARGS, #name sig "\n--\n\n" doc}
