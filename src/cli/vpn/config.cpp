// `vorna vpn config`: downloads the account's WireGuard configuration and keeps it privately.
#include <fmt/format.h>

#include <optional>

#include "cli/grammar/options.hpp"
#include "cli/ui/ui.hpp"
#include "cli/vpn/args.hpp"
#include "cli/vpn/vpn.hpp"
#include "util/local_output.hpp"
#include "util/unicode.hpp"
#include "vpn/vpn.hpp"

namespace vorna::cli::vpn {

CommandResult config(const VpnConfigArgs& args) {
    // The configuration goes to standard output when the output names it: every
    // line of the command goes to standard error then, so that it stays whole.
    std::optional<ui::RouteToStderr> routed;
    if (args.output && util::names_standard_output(*args.output)) routed.emplace();
    auto s = session::open(true);
    if (!s) return s.error();
    auto fetched = fetch_config(*s);
    if (!fetched) return Exit{1};
    if (args.show) {
        ui::print_plain(fetched->content);
        return Done{};
    }
    auto written = vorna::vpn::save_config(*fetched, args.output);
    if (!written) return written.error();
    const std::string path = util::shown_path(written->native());
    ui::print_line(fmt::format("WireGuard config saved as: {} (0600)", path));
    if (auto address = vorna::vpn::config_value(fetched->content, "Address")) {
        ui::print_line(fmt::format("Your address in the VPN: {}", *address));
    }
    if (auto routed = vorna::vpn::allowed_ips(*fetched); !routed.empty()) {
        ui::print_line(fmt::format("Routed through the tunnel: {}", fmt::join(routed, ", ")));
    }
    ui::print_line(fmt::format("\nBring it up with: vorna vpn up   (or: wg-quick up {})", path));
    return Done{};
}

}  // namespace vorna::cli::vpn

namespace vorna::cli {

using namespace grammar;

std::string VpnConfigArgs::about() { return "Download this account's WireGuard config"; }
std::string VpnConfigArgs::long_about() { return {}; }

Options<VpnConfigArgs> VpnConfigArgs::options() {
    return {
        option(&VpnConfigArgs::output, 'o', "output").help("Where to write it. Default: the vorna config dir"),
        flag(&VpnConfigArgs::show, "show").help("Print it instead of writing a file"),
    };
}

CommandResult VpnConfigArgs::run() const { return vpn::config(*this); }

}  // namespace vorna::cli
