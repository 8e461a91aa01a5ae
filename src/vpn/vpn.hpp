// The host side of the WireGuard tunnel: which program manages a tunnel on each
// operating system and how it is installed, the exact command lines, running them,
// whether a tunnel is up, the configuration file and the values read out of it.
// The `vpn` commands decide what to do; this decides how it is done on each host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"
#include "util/local_output.hpp"
#include "viewer/viewer.hpp"

namespace vorna::vpn {

// The operating-system family the helpers work for.
enum class OsKind : std::uint8_t { Windows = 0, MacOs = 1, Linux = 2, Other = 3 };

// The family of the system this program was built for.
OsKind host_os();
// The host system's short name, as messages give it ("linux", "macos", "windows").
std::string_view host_os_name();

// Finds a program; replaceable so that the lookup can be faked.
class ToolLocator {
public:
    virtual ~ToolLocator() = default;
    virtual std::optional<std::string> find(std::string_view program) const = 0;
};

// Runs a command line and waits for it.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual Status run(const std::vector<std::string>& command) const = 0;
};

// What a probe program printed on standard output, and its exit code (absent when
// a signal ended it).
struct ProbeOutput {
    std::optional<int> exit_code;
    std::string out;
};

// Runs a probe program (sc, ifconfig) and collects its output; the error is the
// system's text when it cannot be started.
class OutputRunner {
public:
    virtual ~OutputRunner() = default;
    virtual std::expected<ProbeOutput, std::string> capture(const std::vector<std::string>& command) const = 0;
};

// The system's: `find_tool`, `viewer::run` (prints "Running: ..." first), and a
// captured run with standard input from the null device.
class PathLocator final : public ToolLocator {
public:
    std::optional<std::string> find(std::string_view program) const override;
};
class InstallerRunner final : public CommandRunner {
public:
    Status run(const std::vector<std::string>& command) const override;
};
class SystemOutputRunner final : public OutputRunner {
public:
    std::expected<ProbeOutput, std::string> capture(const std::vector<std::string>& command) const override;
};

// What the tunnel probe reads of the host; the defaults are the real ones.
struct ProbeHost {
    std::filesystem::path net_dir = "/sys/class/net";  // one entry per network interface (Linux)
    const OutputRunner* runner = nullptr;              // nullptr: SystemOutputRunner
};

// The result of a tunnel probe. With an error, `up` is false and `interface` absent.
struct TunnelStatus {
    bool up = false;
    std::optional<std::string> interface;
    std::optional<std::string> error;
};

inline constexpr std::string_view DEFAULT_TUNNEL_NAME = "vorna-vpn";
inline constexpr std::string_view MACOS_RUNTIME_DIR = "/var/run/wireguard";

// True when a name may become a file name, a wg-quick argument and an interface
// name: 1 to 15 of letters, digits and "_=+.-" (what wg-quick accepts), and not a
// path component of its own ("." or "..").
bool valid_tunnel_name(std::string_view name);
// The name, or an error saying why it cannot name a tunnel.
Status check_tunnel_name(std::string_view name);

// The path of the first executable of that name on PATH, byte for byte, or nothing.
std::optional<std::string> find_tool(std::string_view program);

// One line telling the user how to install the WireGuard tools.
std::string install_hint(OsKind os, const std::optional<std::string>& distro);

// The program's path, or `Error::Installer` "{} is not installed. Install it with:\n  {hint}".
Result<std::string> require_tool(OsKind os, const ToolLocator& locator, std::string_view program,
                                 const viewer::Host& host = {});

// Nothing for root, "sudo" when sudo works without a password, else an error.
Result<std::vector<std::string>> ensure_sudo(const viewer::Host& host = {});

// The command lines that install the WireGuard tools, in the order they run, with
// "sudo" in front of each on Linux when `sudo` is set; an error when this host
// offers no way to install them (a dry run shows these lines and runs none).
Result<std::vector<std::vector<std::string>>> install_commands(OsKind os, const std::optional<std::string>& distro,
                                                               const ToolLocator& locator, bool sudo);

// Runs install_commands, for a user who is not root through sudo, which must work
// without a password (ensure_sudo); stops at the first line that fails.
Status install_wireguard_tools(OsKind os, const std::optional<std::string>& distro, const ToolLocator& locator,
                               const CommandRunner& runner, const viewer::Host& host = {});

// The largest configuration file read: far above any real WireGuard configuration.
inline constexpr std::size_t MAX_CONFIG_BYTES = std::size_t{1} << 20;

// The configuration file's content, through the one reader of it: every folder from
// the root down to the file and the file itself are opened without following a link
// and must be the user's (or root's), the folders writable by nobody else unless
// sticky (as /tmp is), the file by neither group nor others, since wg-quick reads
// the file by its path as root. The file is opened without blocking and must be a
// regular file of at most MAX_CONFIG_BYTES. A refusal says how to put it right. The
// content is checked (check_config).
Result<std::string> read_config_file(const std::filesystem::path& config);

// The configuration is read and checked (read_config_file) after the tool is found,
// and the line names the file by the absolute path that was checked: only the user
// and root can change what wg-quick then reads there. Windows' tunnel service is
// taken down by name.
Result<std::vector<std::string>> tunnel_up_command(OsKind os, const ToolLocator& locator,
                                                   const std::filesystem::path& config, bool sudo,
                                                   const viewer::Host& host = {});
Result<std::vector<std::string>> tunnel_down_command(OsKind os, const ToolLocator& locator,
                                                     const std::filesystem::path& config, std::string_view tunnel,
                                                     bool sudo, const viewer::Host& host = {});

// Runs a tunnel command with the caller's streams (wg-quick's output and a sudo
// password prompt reach the user) and waits for it.
Status run_tunnel_command(const std::vector<std::string>& command);

// The command line as one text, each item quoted for a POSIX shell where needed;
// an item that is not printable UTF-8 text is shown escaped (util::shown_path).
std::string command_text(const std::vector<std::string>& command);

// Whether the tunnel is up, and on which interface. Never fails.
TunnelStatus tunnel_status(OsKind os, std::string_view name, const std::optional<std::string>& address,
                           const std::filesystem::path& runtime_dir, const ProbeHost& probe = {});

// The interface whose block in an "ifconfig" listing holds "inet {address}".
std::optional<std::string> ifconfig_inet(std::string_view listing, std::string_view address);

// "{configuration folder}/{name}.conf".
std::filesystem::path config_path(std::string_view name);

// Checks the configuration (see check_config) and its name, and the folders on
// the way to config_path(name) by the rule of read_config_file (the folders that
// exist; those missing are made mode 700); then writes its content there, mode
// 0600, and that tunnel becomes the current one. Returns the path written.
Result<std::filesystem::path> save_config(const VpnConfig& config);

// How a configuration is written to a path the user names: a private file (mode
// 0600, its missing folders made mode 700; a link that the path ends in is
// replaced, not followed, unless it leads to a descriptor of this process).
inline constexpr util::OutputOptions CONFIG_OUTPUT{true, true};

// Where write_config_to put a configuration: a private file at `path`, a
// descriptor of this process (its number), or a device or FIFO written into.
struct ConfigOutput {
    std::filesystem::path path;
    util::LocalOutput::Kind kind = util::LocalOutput::Kind::File;
    int descriptor = -1;
};

// Checks the configuration (see check_config), then writes its content to the
// output `path` names, opened as util::LocalOutput opens it with CONFIG_OUTPUT:
// a descriptor it names gets the content as it stands, never a file in its
// place; a link or file another user made in a folder others can write is
// refused. The current tunnel is left alone.
Result<ConfigOutput> write_config_to(const VpnConfig& config, const std::filesystem::path& path);

// The tunnel the `vpn` commands manage: the name of the configuration last saved in
// the configuration folder (kept in "vpn.json"), or "vorna-vpn" when none was saved
// or the name kept there cannot name a tunnel.
std::string current_tunnel();
// Keeps the name as the current tunnel; it must be a valid tunnel name.
Status remember_tunnel(std::string_view name);

// Refuses a configuration that would make wg-quick run commands as root: one that
// sets PreUp, PostUp, PreDown, PostDown or SaveConfig (in any letter case) as
// wg-quick's line reader sees it, NUL bytes dropped; and one that holds a control
// character other than tab, carriage return and line feed (C0, DEL, C1).
Status check_config(std::string_view content);

// The value of the first line that sets the key ("Key = value", the key in any
// letter case, blanks around it ignored), or nothing.
std::optional<std::string> config_value(std::string_view content, std::string_view key);

// The networks of "AllowedIPs", in order; empty without one.
std::vector<std::string> allowed_ips(const VpnConfig& config);

}  // namespace vorna::vpn
