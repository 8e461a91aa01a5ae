// `vorna vpn`: the group of the VPN commands; alone, it reports the status.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string VpnArgs::about() { return "Join the desktop network over VornaVDI's WireGuard VPN"; }
std::string VpnArgs::long_about() {
    return long_text(about(),
                     "Desktops are reachable at the IP in `vorna list` on every port once the tunnel is up — RDP, "
                     "WinRM, a debugger — not just SPICE and the bastion.");
}

Command VpnArgs::augment_args(Command cmd) { return add_subcommands<VpnCommand>(std::move(cmd)); }

std::expected<VpnArgs, UsageError> VpnArgs::from_arg_matches(Matches& m) {
    VpnArgs a;
    VORNA_TAKE(a.command, read_optional_subcommand<VpnCommand>(m));
    return a;
}

}  // namespace vorna::cli
