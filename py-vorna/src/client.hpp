// The Python class `Client`: one platform client behind a reader-writer lock, every
// call made with the interpreter lock released, and the re-login-once rule.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "py.hpp"
#include "state.hpp"
#include "types/types.hpp"

namespace vorna::py {

// The credentials of a new sign-in as the caller gave them (each may be absent).
using ReloginCredentials = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The class object for the module object `module`; nullptr with an exception set
// on failure.
PyObject* make_client_type(PyObject* module);
// `Client::build`: nullptr with the mapped exception raised when the core client
// cannot be made.
PyObject* build_client(const ModuleState& ms, Session session, std::string base_url,
                       std::optional<ReloginCredentials> relogin, bool fresh_login);

}  // namespace vorna::py
