// `vorna vpn status` (also `vorna vpn` alone): the tunnel and its configuration file.
#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/ui/ui.hpp"
#include "cli/vpn/args.hpp"
#include "cli/vpn/vpn.hpp"
#include "util/unicode.hpp"
#include "vpn/vpn.hpp"

namespace vorna::cli::vpn {

// Takes the state of the current config path once and prints two parts from it: the tunnel line,
// then the config line. Each path through the function ends in Done, so a tunnel that is down or a
// config that is missing shows in the text and not in the exit code.
CommandResult status() {
    const auto path = current_config_path();
    const auto state = tunnel_state(path);
    switch (state.kind) {
        case TunnelState::Kind::Up:
            ui::print_line(state.detail ? fmt::format("VPN: up ({})", *state.detail) : std::string("VPN: up"));
            break;
        case TunnelState::Kind::Down: ui::print_line("VPN: down"); break;
        case TunnelState::Kind::Unknown:
            ui::print_line(fmt::format("VPN: unknown — {}", state.detail.value_or("")));
            // The advice depends on wg-quick being absent, not on the Unknown state alone; with
            // the tool present only the detail above is printed.
            if (!vorna::vpn::find_tool("wg-quick")) {
                ui::print_line("`vorna vpn up` will offer to install it, or do it by hand with:");
                ui::print_line(fmt::format("  {}", wg_quick_hint()));
            }
            break;
    }
    if (config_present(path)) {
        ui::print_line(fmt::format("Config: {}", util::shown_path(path.native())));
        // An extra line on standard error; it does not change the result here, while `down` turns
        // the same field into exit code 1.
        if (state.config_problem) ui::eprint_line(*state.config_problem);  // what `up` and `down` would refuse
    } else {
        ui::print_line("Config: not downloaded yet — run `vorna vpn config`.");
    }
    return Done{};
}

}  // namespace vorna::cli::vpn

namespace vorna::cli {

std::string VpnStatusCommand::about() { return "Report whether the tunnel is up, and where the config lives"; }
std::string VpnStatusCommand::long_about() { return {}; }

CommandResult VpnStatusCommand::run() const { return vpn::status(); }

}  // namespace vorna::cli
