// The Python class `Session`: one platform session record, immutable.
#pragma once

#include "py.hpp"
#include "types/types.hpp"

namespace vorna::py {

// The class object, made once per process; nullptr with an exception set on failure.
PyObject* session_type();
// A new Session object holding `session`.
PyObject* new_session(Session session);
// The record of a Session object, or nullptr when `obj` is not one (nothing raised).
const Session* session_of(PyObject* obj);

}  // namespace vorna::py
