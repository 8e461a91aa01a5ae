// The module's exception classes and the one mapping of `Error` to them.
#pragma once

#include "py.hpp"
#include "types/types.hpp"

namespace vorna::py {

// The class getters: each creates its class on first use (its base first) and keeps
// it for the life of the process. nullptr with an exception set when CPython refuses.
PyObject* vorna_error();
PyObject* network_error();
PyObject* http_error();
PyObject* waf_blocked_error();
PyObject* rate_limit_error();
PyObject* auth_error();
PyObject* session_expired_error();
PyObject* booking_required_error();
PyObject* api_unavailable_error();
PyObject* installer_error();
PyObject* timeout_error();

// The exception instance for `error`, with `status_code` and the kind's further
// attribute set. nullptr with an exception set when even that cannot be made.
PyObject* to_py_err(const Error& error);

// Raises `error` through `to_py_err`; returns nullptr for the caller to hand on.
PyObject* raise(const Error& error);
// Raises an instance of `cls` with `message`, without the mapped attributes.
PyObject* raise_plain(PyObject* cls, std::string_view message);
// Raises an internal fault: a class derived from BaseException only, so that no
// `except Exception` swallows a broken invariant.
PyObject* raise_internal(std::string_view message);

}  // namespace vorna::py
