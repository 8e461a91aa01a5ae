// What the `vpn` commands share: the state of the managed tunnel and the download
// of the account's WireGuard configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "types/types.hpp"
#include "vpn/vpn.hpp"

namespace vorna::cli::vpn {

struct TunnelState {
    enum class Kind { Up, Down, Unknown } kind = Kind::Down;
    std::optional<std::string> detail;  // Up: the interface, when known; Unknown: the reason
    // Why the configuration file that stands at the path cannot be used, as its one
    // reader (vpn::read_config_file) says; nothing when it can or none is there.
    std::optional<std::string> config_problem;
};

// Whether anything (a link or a FIFO included) stands at the configuration's path;
// the path alone is looked at, nothing is followed or opened.
bool config_present(const std::filesystem::path& config);

// The state of the tunnel of a configuration file (named after the file), the file
// read through its checked reader. Never fails.
TunnelState tunnel_state(const std::filesystem::path& config);

// The configuration file of the tunnel the commands manage.
std::filesystem::path current_config_path();

// Fetches the configuration with a spinner; a failure is reported here (and the
// caller ends with exit status 1).
std::optional<VpnConfig> fetch_config(session::CliSession& s);

// The one line that tells the user how to install wg-quick on this host.
std::string wg_quick_hint();

// Whether the tunnel commands need "sudo" in front.
bool needs_sudo();

// The last steps of `up` and `down`: a command that could not be built is reported;
// a dry run prints it; otherwise "Running: ..." and the run, then `done` or
// "{failure}: {error}" on standard error (exit status 1).
CommandResult run_tunnel(const Result<std::vector<std::string>>& command, bool dry_run, std::string_view done,
                         std::string_view failure);

}  // namespace vorna::cli::vpn
