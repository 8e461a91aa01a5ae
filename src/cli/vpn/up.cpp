// `vorna vpn up`: makes sure wg-quick is there, refreshes the configuration and brings the tunnel up.
#include <filesystem>

#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/ui/ui.hpp"
#include "cli/vpn/args.hpp"
#include "cli/vpn/vpn.hpp"
#include "viewer/viewer.hpp"
#include "vpn/vpn.hpp"

namespace vorna::cli::vpn {

namespace {

// Brings the tunnel up in stages, each able to end the command: find or install wg-quick, stop if
// the tunnel is already up, fetch and save the config unless the one on disk may be used, then
// build the command and hand it to run_tunnel. The wg-quick path from the first stage reaches the
// last through FoundWgQuick, and the config path is replaced by the one save_config returns.
constexpr std::string_view kTool = "wireguard-tools (wg-quick)";

// wg-quick's path, after offering to install it when it is missing; nothing when
// the command has to end (already reported). A dry run asks nothing and installs
// nothing: it prints the lines that the offer, taken, would run, and wg-quick is
// named as the installation would put it on the PATH.
std::optional<std::string> ensure_wg_quick(bool offer_install, bool dry_run) {
    if (auto found = vorna::vpn::find_tool("wg-quick")) return found;
    const auto distro = viewer::detect_distro();
    const std::string hint = vorna::vpn::install_hint(vorna::vpn::host_os(), distro);
    ui::print_line(fmt::format("{} is not installed.", kTool));
    if (!offer_install) {
        ui::print_line(fmt::format("Install it manually with:\n  {}", hint));
        return std::nullopt;
    }
    // Returns nullopt so that a caller can report and leave in one statement. It holds the hint by
    // reference, so it must not outlive this function.
    const auto installation_failed = [&hint](const Error& error) {
        ui::eprint_line(fmt::format("Installation failed: {}", error.fmt()));
        ui::eprint_line(fmt::format("Install it by hand with:\n  {}", hint));
        return std::nullopt;
    };
    if (dry_run) {
        // Composing the lines can fail too; a dry run then reports it as a failed installation and
        // the command ends with exit code 1.
        auto lines = vorna::vpn::install_commands(vorna::vpn::host_os(), distro, vorna::vpn::PathLocator{},
                                                  needs_sudo());
        if (!lines) return installation_failed(lines.error());
        ui::print_line("A run would offer to install it and, on yes (the default), run:");
        for (const auto& line : *lines) ui::print_line(vorna::vpn::command_text(line));
        // A bare name, not a path that was found: it lets the rest of the dry run compose the
        // tunnel command.
        return "wg-quick";
    }
    // Without a terminal confirm takes the default, here yes, so an unattended run goes on to
    // install; end of input counts as no.
    if (!ui::confirm(fmt::format("Would you like to install it now ({})?", hint), true)) {
        ui::print_line(fmt::format("Install it with:\n  {}", hint));
        return std::nullopt;
    }
    auto installed = vorna::vpn::install_wireguard_tools(vorna::vpn::host_os(), distro, vorna::vpn::PathLocator{},
                                                         vorna::vpn::InstallerRunner{});
    if (!installed) return installation_failed(installed.error());
    // Searched again because an installation that succeeded does not prove that the tool can be
    // found from this process.
    if (auto found = vorna::vpn::find_tool("wg-quick")) return found;
    ui::eprint_line("Installed, but wg-quick still isn't on PATH. Open a new shell and try again.");
    return std::nullopt;
}

// Finds wg-quick where ensure_wg_quick did; anything else on the PATH.
class FoundWgQuick final : public vorna::vpn::ToolLocator {
public:
    explicit FoundWgQuick(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> find(std::string_view program) const override {
        // Answered without a search, so the dry run's bare name is accepted even though wg-quick
        // is not installed.
        if (program == "wg-quick") return path_;
        return vorna::vpn::find_tool(program);
    }

private:
    std::string path_;
};

}  // namespace

CommandResult up(const VpnUpArgs& args) {
    // Only the negative flags are read: --install and --refresh act by overriding their opposites,
    // so with none given both defaults stay on.
    const auto wg_quick = ensure_wg_quick(!args.no_install, args.dry_run);
    if (!wg_quick) return Exit{1};

    std::filesystem::path config = current_config_path();
    // Checked before the refresh, so a tunnel that is already up causes no download and keeps its
    // config file as it is.
    const auto state = tunnel_state(config);
    if (state.kind == TunnelState::Kind::Up) {
        ui::print_line(fmt::format("The tunnel is already up{}. Nothing to do.",
                                   state.detail ? fmt::format(" ({})", *state.detail) : std::string()));
        return Done{};
    }

    // With --no-refresh the download is skipped only if a config is present; otherwise it is
    // fetched all the same. The session is opened only inside this branch.
    if (!args.no_refresh || !config_present(config)) {
        auto s = session::open(true);
        if (!s) return s.error();
        auto fetched = fetch_config(*s);
        if (!fetched) return Exit{1};
        auto written = vorna::vpn::save_config(*fetched);  // checks the name and the content first
        if (!written) return written.error();
        // The tunnel command has to name the file just written, whose path need not be the one
        // looked up before the fetch.
        config = *written;
    }

    auto command = vorna::vpn::tunnel_up_command(vorna::vpn::host_os(), FoundWgQuick(*wg_quick), config,
                                                 needs_sudo());
    return run_tunnel(command, args.dry_run, "VPN up. Desktops are reachable at the IP shown by `vorna list`.",
                      "Failed to bring the tunnel up");
}

}  // namespace vorna::cli::vpn

namespace vorna::cli {

using namespace grammar;

std::string VpnUpArgs::about() {
    return "Fetch the config if needed and bring the tunnel up (needs administrator rights)";
}
std::string VpnUpArgs::long_about() { return {}; }

Options<VpnUpArgs> VpnUpArgs::options() {
    return {
        flag(&VpnUpArgs::refresh_flag, "refresh")
            .overrides("no_refresh")
            .help("Re-download the config before connecting. [default: refresh]"),
        flag(&VpnUpArgs::no_refresh, "no-refresh").overrides("refresh").help("Use the config already on disk"),
        flag(&VpnUpArgs::install_flag, "install")
            .overrides("no_install")
            .help("Offer to install wireguard-tools if missing. [default: install]"),
        flag(&VpnUpArgs::no_install, "no-install")
            .overrides("install")
            .help("Don't offer to install wireguard-tools"),
        dry_run_command_arg(&VpnUpArgs::dry_run),
    };
}

CommandResult VpnUpArgs::run() const { return vpn::up(*this); }

}  // namespace vorna::cli
