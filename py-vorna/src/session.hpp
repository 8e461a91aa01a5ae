// The Python class `Session`: one platform session record, immutable.
#pragma once

#include "state.hpp"
#include "types/types.hpp"

namespace vorna::py {

// The class object for the module object `module`; nullptr with an exception set
// on failure.
PyObject* make_session_type(PyObject* module);
// A new Session object holding `session`.
PyObject* new_session(const ModuleState& st, Session session);
// The record of a Session object, or nullptr when `obj` is not one (nothing raised).
const Session* session_of(PyObject* obj);
// The record of the Session argument named `name`, or nullptr with TypeError raised.
const Session* arg_session(PyObject* obj, const char* name);

}  // namespace vorna::py
