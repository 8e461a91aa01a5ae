// `vorna vpn config`: downloads the account's WireGuard configuration and keeps it privately.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "cli/grammar/options.hpp"
#include "cli/ui/ui.hpp"
#include "cli/vpn/args.hpp"
#include "cli/vpn/vpn.hpp"
#include "util/local_output.hpp"
#include "util/unicode.hpp"
#include "vpn/vpn.hpp"

namespace vorna::cli::vpn {

namespace {

// The first line said of where the configuration went, and the path wg-quick can
// bring up, when it went to a file.
std::pair<std::string, std::optional<std::string>> where_it_went(const vorna::vpn::ConfigOutput& out) {
    using Kind = util::LocalOutput::Kind;
    const std::string path = util::shown_path(out.path.native());
    if (out.kind == Kind::File) return {fmt::format("WireGuard config saved as: {} (0600)", path), path};
    if (out.kind == Kind::Descriptor && out.descriptor == 1) {
        return {"WireGuard config written to standard output; no file was saved", std::nullopt};
    }
    if (out.kind == Kind::Descriptor) {
        return {fmt::format("WireGuard config written to descriptor {} ({}); no file was saved", out.descriptor, path),
                std::nullopt};
    }
    return {fmt::format("WireGuard config written into {}; no file was saved", path), std::nullopt};
}

}  // namespace

CommandResult config(const VpnConfigArgs& args) {
    // The configuration goes to standard output when the output names it: every
    // line of the command goes to standard error then, so that it stays whole. An
    // output that would be refused is refused before the platform is asked.
    std::optional<ui::RouteToStderr> routed;
    if (args.output) {
        auto target = util::LocalOutput::inspect(*args.output, vorna::vpn::CONFIG_OUTPUT);
        if (!target && !args.show && !target.error().refusal.empty()) return Error::other(target.error().refusal);
        if (target && target->kind == util::LocalOutput::Kind::Descriptor && target->descriptor == 1) routed.emplace();
    }
    auto s = session::open(true);
    if (!s) return s.error();
    auto fetched = fetch_config(*s);
    if (!fetched) return Exit{1};
    if (args.show) {
        ui::print_plain(fetched->content);
        return Done{};
    }
    std::pair<std::string, std::optional<std::string>> said;
    if (args.output) {
        auto written = vorna::vpn::write_config_to(*fetched, *args.output);
        if (!written) return written.error();
        said = where_it_went(*written);
    } else {
        auto written = vorna::vpn::save_config(*fetched);
        if (!written) return written.error();
        said = where_it_went(vorna::vpn::ConfigOutput{*written});
    }
    ui::print_line(said.first);
    if (auto address = vorna::vpn::config_value(fetched->content, "Address")) {
        ui::print_line(fmt::format("Your address in the VPN: {}", *address));
    }
    if (auto networks = vorna::vpn::allowed_ips(*fetched); !networks.empty()) {
        ui::print_line(fmt::format("Routed through the tunnel: {}", fmt::join(networks, ", ")));
    }
    if (said.second) {
        ui::print_line(fmt::format("\nBring it up with: vorna vpn up   (or: wg-quick up {})", *said.second));
    } else {
        ui::print_line("\nBring it up with: vorna vpn up");
    }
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
