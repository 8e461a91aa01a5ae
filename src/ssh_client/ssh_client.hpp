// The embedded SSH client: an interactive shell on a desktop's guest through the
// platform's bastion, for machines without a system `ssh`. It serves interactive
// shells only (a pty and a shell, never a remote command); everything else in
// guests runs the system ssh and scp.
//
// One session: load the key, connect (the whole connection phase bounded), check
// the bastion's host key against the user's OpenSSH known-hosts file, authenticate
// with the key, open a session channel with a pty of the local terminal's size
// and a shell, then join the local terminal (raw mode) to the channel until the
// remote side closes it, and return the remote exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"

struct ssh_key_struct;

namespace vorna::ssh_client {

// What a session reads, writes and waits for. The defaults are the process's own
// terminal and the limits used against the bastion.
struct SessionOptions {
    // Keystrokes come from here; switched to raw mode for the session when it is
    // a terminal.
    int input_fd = 0;
    // Remote output goes here; its window size is the pty's.
    int output_fd = 1;
    // Bound of the connection phase: TCP connection, version exchange and the
    // first key exchange.
    std::chrono::milliseconds connect_timeout{30'000};
    // How often the local window size is compared with the one last sent.
    std::chrono::milliseconds resize_poll{250};
    // The OpenSSH known-hosts file; empty means known_hosts in the user's ~/.ssh,
    // the file the system ssh uses.
    std::filesystem::path known_hosts;
};

struct KeyFree {
    void operator()(ssh_key_struct* key) const;
};
using PrivateKey = std::unique_ptr<ssh_key_struct, KeyFree>;

// Reads an OpenSSH (or PEM) private key without a passphrase. An encrypted key
// gives "SSH key {} is passphrase-protected; ..."; any other failure
// "load SSH key {}: {}" (the path exactly as passed).
Result<PrivateKey> load_private_key(const std::string& path);

// Loads the key and runs one session; blocks until it ends. The exit code of the
// remote shell (0 to 255), or an Error::Other whose message says what failed.
Result<int> interactive_shell(const std::string& host, std::uint16_t port, const std::string& user,
                              const std::string& key_path, const SessionOptions& options = {});

// One session with a loaded key (see interactive_shell).
Result<int> run_session(PrivateKey key, const std::string& host, std::uint16_t port, const std::string& user,
                        const SessionOptions& options = {});

// The refusal message of authentication; is_auth_failure recognises it.
inline constexpr std::string_view AUTH_REJECTED =
    "SSH authentication failed \u2014 the public key was rejected by the bastion";

// Whether an error's message says that the bastion refused the key: it contains
// "authentication failed" or "public key was rejected" (case-sensitive).
bool is_auth_failure(const Error& error);

// `base` (the system ssh's argument list: the program, its options and the
// destination, the first argument after the program that holds "@") made for a
// run that must never stop to ask: the destination moves behind every other
// element, preceded by "-o" "BatchMode=yes" and followed by `extra` (the remote
// command). Without a destination, the base followed by `extra`.
std::vector<std::string> batch_mode_args(const std::vector<std::string>& base, const std::vector<std::string>& extra);

// How the remote command ended, as far as the server told.
struct RemoteEnd {
    std::optional<std::uint32_t> status;  // the last exit status reported
    std::optional<std::string> signal;    // the last exit signal reported ("TERM", "KILL", ...)
};

// The session's exit code: the low eight bits of the exit status; 128 plus the
// signal's number for an exit by signal; 255 when the server reported neither
// (the connection dropped), never 0 then.
int exit_code(const RemoteEnd& end);

// The number of a signal by its SSH name (RFC 4254: "HUP", "INT", ...); 0 when
// the name is not one of them.
int signal_number(std::string_view name);

// The terminal type sent with the pty request: TERM when it is set and valid
// UTF-8 (an empty value included), else "xterm-256color".
std::string terminal_type();

// known_hosts in the ".ssh" folder of the home folder; empty when the home folder
// is unknown.
std::filesystem::path default_known_hosts();

}  // namespace vorna::ssh_client
