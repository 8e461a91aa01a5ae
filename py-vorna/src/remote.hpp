// The Python class `Remote`: the guest operations of one desktop over its cached
// route, bound to the thread that made it.
#pragma once

#include "py.hpp"

namespace vorna::py {

// The class object, made once per process; nullptr with an exception set on failure.
PyObject* remote_type();

}  // namespace vorna::py
