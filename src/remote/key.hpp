// Why the system ssh would not offer the user's private key: a problem of this
// machine that no restart of a desktop can mend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::remote {

struct KeyProblem {
    std::string reason;     // "ssh ignores the key {path} because ...", for a message
    bool too_open = false;  // the mode alone is at fault: chmod 600 mends it
};

// Why ssh does not use the private key at `path`, as far as this machine tells:
// the file cannot be read or is no regular file, or it belongs to this user and
// others may read it (ssh then ignores it, "UNPROTECTED PRIVATE KEY FILE").
// Failing those, ssh's own error output `ssh_err` may say that it could not load
// that key ('Load key "{path}": ...', "Identity file {path} not accessible").
// Nothing when neither tells of a problem.
std::optional<KeyProblem> key_problem(std::string_view path, std::string_view ssh_err = {});

}  // namespace vorna::remote
