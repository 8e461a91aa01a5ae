// The argument records of `vpn` and its subcommands config, up, down, status.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "cli/record.hpp"

namespace vorna::cli {

struct VpnConfigArgs {
    std::optional<std::filesystem::path> output;  // --output, -o
    bool show = false;                            // --show
    VORNA_CLI_COMMAND(VpnConfigArgs, "config");
};

struct VpnUpArgs {
    bool refresh_flag = false;  // --refresh (overrides --no-refresh)
    bool no_refresh = false;    // --no-refresh
    bool install_flag = false;  // --install (overrides --no-install)
    bool no_install = false;    // --no-install
    bool dry_run = false;       // --dry-run
    VORNA_CLI_COMMAND(VpnUpArgs, "up");
};

struct VpnDownArgs {
    bool dry_run = false;  // --dry-run
    VORNA_CLI_COMMAND(VpnDownArgs, "down");
};

struct VpnStatusCommand {  // `vpn status` takes no arguments
    VORNA_CLI_BARE_COMMAND("status");
};

using VpnCommand = std::variant<VpnConfigArgs, VpnUpArgs, VpnDownArgs, VpnStatusCommand>;

// No subcommand: the same as `status`.
struct VpnArgs : Group<VpnCommand, VpnStatusCommand> {
    VORNA_CLI_GROUP("vpn");
};

}  // namespace vorna::cli
