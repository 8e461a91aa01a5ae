// The Python class `Remote`: the guest operations of one desktop over its cached
// route, bound to the thread that made it.
#pragma once

#include "py.hpp"

namespace vorna::py {

// The class object for the module object `module`; nullptr with an exception set
// on failure.
PyObject* make_remote_type(PyObject* module);

}  // namespace vorna::py
