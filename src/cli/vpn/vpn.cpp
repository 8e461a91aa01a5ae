// `vorna vpn`: the group of the VPN commands; alone, it reports the status. Also what
// the VPN commands share.
#include "cli/vpn/vpn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/ui/ui.hpp"
#include "cli/vpn/args.hpp"
#include "viewer/viewer.hpp"
#include "vpn/vpn.hpp"

namespace vorna::cli::vpn {

namespace fs = std::filesystem;

bool config_present(const fs::path& config) {
    struct stat st {};
    return ::lstat(config.c_str(), &st) == 0 || errno != ENOENT;
}

TunnelState tunnel_state(const fs::path& config) {
    std::optional<std::string> problem;
    std::optional<std::string> address;
    if (config_present(config)) {
        if (auto content = vorna::vpn::read_config_file(config)) {
            address = vorna::vpn::config_value(*content, "Address");
        } else {
            problem = content.error().fmt();
        }
    }
    const std::string name = config.has_filename() ? config.stem().string()
                                                   : std::string(vorna::vpn::DEFAULT_TUNNEL_NAME);
    const auto status = vorna::vpn::tunnel_status(vorna::vpn::host_os(), name, address,
                                                  std::string(vorna::vpn::MACOS_RUNTIME_DIR));
    if (status.error) return {TunnelState::Kind::Unknown, status.error, problem};
    if (status.up) return {TunnelState::Kind::Up, status.interface, problem};
    return {TunnelState::Kind::Down, std::nullopt, problem};
}

fs::path current_config_path() { return vorna::vpn::config_path(vorna::vpn::current_tunnel()); }

std::optional<VpnConfig> fetch_config(session::CliSession& s) {
    ui::Spinner spinner("Retrieving WireGuard config...");
    auto config = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_vpn_config(); });
    if (!config) {
        ui::fail(spinner, "Failed to retrieve the WireGuard config");
        ui::eprint_line(fmt::format("Failed to get the VPN config: {}", config.error().fmt()));
        return std::nullopt;
    }
    ui::succeed(spinner, "WireGuard config retrieved");
    return std::move(*config);
}

std::string wg_quick_hint() {
    return vorna::vpn::install_hint(vorna::vpn::host_os(), viewer::detect_distro());
}

bool needs_sudo() { return ::geteuid() != 0; }

CommandResult run_tunnel(const Result<std::vector<std::string>>& command, bool dry_run, std::string_view done,
                         std::string_view failure) {
    if (!command) {
        ui::eprint_line(command.error().fmt());
        return Exit{1};
    }
    const std::string text = vorna::vpn::command_text(*command);
    if (dry_run) {
        ui::print_line(text);
        return Done{};
    }
    ui::print_line(fmt::format("Running: {}", text));
    if (auto ran = vorna::vpn::run_tunnel_command(*command); !ran) {
        ui::eprint_line(fmt::format("{}: {}", failure, ran.error().fmt()));
        return Exit{1};
    }
    ui::print_line(done);
    return Done{};
}

}  // namespace vorna::cli::vpn

namespace vorna::cli {

using namespace grammar;

std::string VpnArgs::about() { return "Join the desktop network over VornaVDI's WireGuard VPN"; }
std::string VpnArgs::long_about() {
    return long_text(about(),
                     "Desktops are reachable at the IP in `vorna list` on every port once the tunnel is up — RDP, "
                     "WinRM, a debugger — not just SPICE and the bastion.");
}

}  // namespace vorna::cli
