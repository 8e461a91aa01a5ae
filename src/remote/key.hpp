// Why the system ssh would not offer the user's private key: a problem of this
// machine that no restart of a desktop can mend.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/runner.hpp"

namespace vorna::remote {

struct KeyProblem {
    std::string reason;         // "ssh ignores the key {path} because ...", for a message
    bool too_open = false;      // the mode alone is at fault: chmod 600 mends it
    bool encrypted = false;     // it needs a passphrase: an agent that holds it mends it
    bool other_public = false;  // the ".pub" beside it is another key's: writing its own there mends it
    bool bad_public = false;    // the ".pub" beside it holds no key to arm: writing the key's own there mends it
    bool holds_ssh = false;     // no regular file of a key's size: ssh would wait on it, or read it whole
    bool broken = false;        // ssh reads the file but cannot load a key from it: a whole copy mends it
};

// What ssh does with agents and identity files on one command line, as `ssh -G`
// prints its configuration for it.
struct SshIdentities {
    // The socket of the agent ssh asks; nothing when it asks none. "identityagent"
    // absent or "SSH_AUTH_SOCK": that variable of the environment; "$NAME": the
    // variable NAME; "none": no agent; else the socket's path, which ssh has
    // expanded already. A variable that is unset, empty or held from children
    // (settings::held_from_children: ssh never gets it) names no agent.
    std::optional<std::string> agent;
    // "identitiesonly yes": ssh offers an agent's key only when one of the
    // identity files is that key.
    bool identities_only = false;
    // The "identityfile" paths, with "~" and the tokens %d, %u, %h, %r, %p and %%
    // expanded as ssh expands them ("~" and %d: the user database's home, not
    // HOME).
    std::vector<std::string> identity_files;
    // The "identityfile" values, as printed, whose file is not known here: they
    // hold another token (%n, %i, %l, %C, ...), "~user" or a lone "%". ssh opens
    // a file for each, which may be any key, so with IdentitiesOnly an agent key
    // that none of `identity_files` is may still be offered.
    std::vector<std::string> unresolved_identity_files;
};

// Reads the output of `ssh -G` ("keyword value" lines).
SshIdentities read_ssh_identities(std::string_view printed);

// The text of a ".pub" file as a bastion takes it: its one public key line
// ("type base64 [comment]", white space around it removed), whose base64 text
// decodes, as ssh reads it, to a whole key of the type its first word names
// (every field that type carries, none cut short). Otherwise why it holds none,
// as words that follow the file's name: "is empty", "holds no valid public key",
// "holds more than one line".
std::expected<std::string, std::string_view> public_key_line(std::string_view text);

// What the key file at `path` and the ".pub" beside it tell, before ssh runs or
// a bastion is armed with the key: the file cannot be read, is no regular file
// (a FIFO would hold ssh until someone writes to it), is far larger than any
// key, or belongs to this user while others may read it (ssh then ignores it,
// "UNPROTECTED PRIVATE KEY FILE"); or the ".pub" beside it holds the public half
// of another key than the one the private key file carries (ssh offers the one
// and signs with the other), or holds no public key at all (`public_key_line`:
// empty, text that is no key, a key line cut short), which ssh passes over but a
// bastion would be armed with. The private key's public half is read from an
// OpenSSH key's clear header, passphrase or not, or from `ssh-keygen -y` for a
// PEM key without a passphrase; a PEM key behind a passphrase is not compared. A
// ".pub" that is missing, no regular file or unreadable is left to the arming to
// name. Nothing when none of these tells of a problem.
std::optional<KeyProblem> key_file_problem(std::string_view path);

// Why ssh does not use the private key at `path`, as far as this machine tells:
// first what `key_file_problem` tells of the key file and of a ".pub" that is
// another key's (not of a ".pub" that holds no key: ssh passes over that one,
// and it is no cause of a failed login). Failing that, ssh's own error output
// `ssh_err` may tell of a fault of that key: that it could not load it ('Load key
// "{path}": ...', "Identity file {path} not accessible", "Permissions ... for
// '{path}' are too open"; a reason that tells of the key's content, such as
// "error in libcrypto" or "invalid format", marks the problem `broken`, one of a
// passphrase `encrypted`), that the key does not match the public half offered
// ("private key {path} contents do not match public"), or that it could not ask
// for a passphrase ("read_passphrase: ..."). Failing that, the key may be
// protected by a passphrase (an OpenSSH key whose cipher is not "none", a PEM key
// marked encrypted, an encrypted PKCS#8 key) while no agent holds it: ssh runs in
// batch mode, never asks for the passphrase, and says no more than "Permission
// denied". The agent is the one ssh asks on the command line `ssh_argv` (the
// route's, as `ssh -G` tells), listed with `ssh-add -L`: one that cannot be
// reached or holds no key holds none of this one; else it is looked for by the
// key's public half, read from the ".pub" file beside the key or, for an OpenSSH
// key, from the key file's clear header; when neither tells it, when the agent
// cannot be asked or `ssh -G` fails, the key is not blamed. Nothing when none of
// these tells of a problem.
std::optional<KeyProblem> key_problem(std::string_view path, const Argv& ssh_argv, std::string_view ssh_err = {});

// Whether ssh can load the private key file at `path` by itself, as `ssh-keygen
// -y` tells, given an empty passphrase and never asking for one: nothing when it
// can, or when ssh-keygen says nothing of the key (it could not run, ran out of
// time, or failed without naming the key). Else the key needs a passphrase
// (`encrypted`, worded as `key_problem` words a key no agent holds), or ssh-keygen
// cannot load it: its content (`broken`: cut short, CR LF line ends, no key at
// all) or the file (no flag), in ssh-keygen's words.
std::optional<KeyProblem> unloadable_key(std::string_view path);

// Whether ssh, run as `ssh_argv` (a route's command line), logs in without
// loading the key file at `path`: the agent it asks holds that key (found by the
// key's public half, from the ".pub" beside it or an OpenSSH key's clear header),
// or holds one of the public keys `accepted` (the lines the bastion lists) that
// ssh offers: any agent key, or with IdentitiesOnly one that one of ssh's
// identity files is. True also when that cannot be learned (`ssh -G` fails, the
// agent cannot be asked, the key's public half is unknown while the agent holds
// keys, or with IdentitiesOnly the agent holds a listed key that no identity file
// known here is while some identity file is not known here, which may be that
// key): the key is not blamed then. False only when sure: no agent, or one that
// holds neither the key nor a listed key ssh offers (with IdentitiesOnly: every
// identity file known, and none of them a listed key the agent holds).
bool agent_signs_for(std::string_view path, const Argv& ssh_argv, const std::vector<std::string>& accepted);

}  // namespace vorna::remote
