// Why the system ssh would not offer the user's private key: a problem of this
// machine that no restart of a desktop can mend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::remote {

struct KeyProblem {
    std::string reason;      // "ssh ignores the key {path} because ...", for a message
    bool too_open = false;   // the mode alone is at fault: chmod 600 mends it
    bool encrypted = false;  // it needs a passphrase: an agent that holds it mends it
};

// Why ssh does not use the private key at `path`, as far as this machine tells:
// the file cannot be read or is no regular file, or it belongs to this user and
// others may read it (ssh then ignores it, "UNPROTECTED PRIVATE KEY FILE").
// Failing those, ssh's own error output `ssh_err` may say that it could not load
// that key ('Load key "{path}": ...', "Identity file {path} not accessible").
// Failing that, the key may be protected by a passphrase (an OpenSSH key whose
// cipher is not "none", a PEM key marked encrypted, an encrypted PKCS#8 key)
// while no agent holds it: ssh runs in batch mode, never asks for the
// passphrase, and says no more than "Permission denied". The agent is the one
// SSH_AUTH_SOCK names (none when unset), asked with `ssh-add -L` for the key's
// public half, read from the ".pub" file beside the key or, for an OpenSSH key,
// from the key file's clear header; when neither tells it, or the agent cannot
// be asked, the key is not blamed.
// Nothing when none of these tells of a problem.
std::optional<KeyProblem> key_problem(std::string_view path, std::string_view ssh_err = {});

}  // namespace vorna::remote
