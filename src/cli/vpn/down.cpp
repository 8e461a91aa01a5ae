// `vorna vpn down`: brings the tunnel down.
#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/ui/ui.hpp"
#include "cli/vpn/args.hpp"
#include "cli/vpn/vpn.hpp"
#include "util/unicode.hpp"
#include "vpn/vpn.hpp"

namespace vorna::cli::vpn {

// Resolves the current tunnel's name and config path, then passes a row of guards: a missing
// config or a config problem ends with exit code 1, and any state other than Up ends as Done with
// nothing run. Only after them is the tear-down command built and given to run_tunnel, whose
// result is the command's own.
CommandResult down(const VpnDownArgs& args) {
    const std::string tunnel = vorna::vpn::current_tunnel();
    const auto config = vorna::vpn::config_path(tunnel);
    if (!config_present(config)) {
        ui::eprint_line(fmt::format("No WireGuard config at {}. Nothing to tear down.", util::shown_path(config.native())));
        return Exit{1};
    }
    const auto state = tunnel_state(config);
    // Tested before the state, so a config with a problem fails with exit code 1 even when the
    // tunnel is not up.
    if (state.config_problem) {  // the file that wg-quick would be given
        ui::eprint_line(*state.config_problem);
        return Exit{1};
    }
    if (state.kind != TunnelState::Kind::Up) {
        ui::print_line("The tunnel is already down. Nothing to do.");
        return Done{};
    }
    auto command = vorna::vpn::tunnel_down_command(vorna::vpn::host_os(), vorna::vpn::PathLocator{}, config, tunnel,
                                                   needs_sudo());
    return run_tunnel(command, args.dry_run, "VPN down.", "Failed to bring the tunnel down");
}

}  // namespace vorna::cli::vpn

namespace vorna::cli {

using namespace grammar;

std::string VpnDownArgs::about() { return "Tear the tunnel down again"; }
std::string VpnDownArgs::long_about() { return {}; }

Options<VpnDownArgs> VpnDownArgs::options() {
    return {dry_run_command_arg(&VpnDownArgs::dry_run)};
}

CommandResult VpnDownArgs::run() const { return vpn::down(*this); }

}  // namespace vorna::cli
