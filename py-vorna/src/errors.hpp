// The module's exception classes and the one mapping of `Error` to them.
#pragma once

#include "state.hpp"
#include "types/types.hpp"

namespace vorna::py {

// Makes the module's exception classes into `state`, each base before its
// subclasses. -1 with an exception set when CPython refuses one.
int create_error_classes(ModuleState& state);

// The exception instance for `error`, with `status_code` and the kind's further
// attribute set. nullptr with an exception set when even that cannot be made.
// The caller holds the interpreter lock.
PyObject* to_py_err(const ModuleState& state, const Error& error);

// Raises `error` through `to_py_err`; returns nullptr for the caller to hand on.
PyObject* raise(const ModuleState& state, const Error& error);
// Raises an instance of `cls` with `message`, without the mapped attributes.
PyObject* raise_plain(PyObject* cls, std::string_view message);
// Raises an internal fault: a class derived from BaseException only, so that no
// `except Exception` swallows a broken invariant.
PyObject* raise_internal(const ModuleState& state, std::string_view message);

}  // namespace vorna::py
