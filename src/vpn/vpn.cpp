#include "vpn/vpn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/fd.hpp"
#include "util/file_read.hpp"
#include "util/local_output.hpp"
#include "util/process.hpp"
#include "util/regex.hpp"
#include "util/settings.hpp"
#include "util/shell.hpp"
#include "util/strings.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::vpn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHintWindows = "winget install --exact --id WireGuard.WireGuard";
constexpr std::string_view kHintMac = "brew install wireguard-tools";
constexpr std::string_view kHintFedora = "sudo dnf install -y wireguard-tools";
constexpr std::string_view kHintUbuntu = "sudo apt install -y wireguard-tools";
constexpr std::string_view kHintOther = "Install wireguard-tools with your distribution's package manager.";

std::vector<std::string> prefixed(const std::vector<std::string>& prefix, std::initializer_list<const char*> rest) {
    std::vector<std::string> line = prefix;
    line.insert(line.end(), rest.begin(), rest.end());
    return line;
}

// The first control character of a text other than tab, carriage return and line
// feed: C0, DEL, or C1 written as UTF-8; with its line number (from 1).
struct ControlCharacter {
    unsigned code;
    std::size_t line;
};
std::optional<ControlCharacter> first_control_character(std::string_view text) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
        } else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
            return ControlCharacter{c, line};
        } else if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return ControlCharacter{next, line};
        }
    }
    return std::nullopt;
}

Error config_error(std::string message) { return Error::other(std::move(message)); }

std::string errno_text(int e) { return std::generic_category().message(e); }

// Why a folder on the configuration's path, as an open descriptor's status shows
// it, lets someone other than the user and root change what wg-quick reads below
// it; nothing when it does not. A folder that others may write to is safe only when
// it is sticky (as /tmp is): then no one but its owner, root and an entry's owner
// can rename or remove what lies in it. `own` is the configuration's own folder
// (vorna makes it mode 700); the folders above it are named with the file.
std::optional<std::string> folder_problem(const fs::path& folder, const struct stat& st, bool own,
                                          const fs::path& config) {
    const std::string shown = util::shown_path(folder.native());
    const std::string named =
        own ? "The WireGuard config folder " + shown
            : fmt::format("The folder {} on the path of the WireGuard config {}", shown,
                          util::shown_path(config.native()));
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return fmt::format(
            "{} belongs to another user (uid {}), who could change the config before wg-quick reads it as root; "
            "refusing to use it. {}",
            named, st.st_uid,
            own ? "Keep the config in a folder of your own (mode 700), for example by running `vorna vpn config` "
                  "with the default folder."
                : "Keep the config below folders of your own or root's (XDG_CONFIG_HOME names where).");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return std::nullopt;
    const std::string quoted = util::sh_quote(shown);
    if (own) {
        return fmt::format(
            "{} can be written by its group or by others, who could change the config before wg-quick reads it as "
            "root; refusing to use it. Fix its mode with: chmod 700 {}",
            named, quoted);
    }
    const std::string sudo = st.st_uid != ::geteuid() ? "sudo " : "";
    return fmt::format(
        "{} can be written by its group or by others, who could replace the config before wg-quick reads it as "
        "root; refusing to use it. Fix its mode with: {}chmod go-w {} (or, to keep it shared, make it sticky as "
        "/tmp is: {}chmod +t {})",
        named, sudo, quoted, sudo, quoted);
}

// The same for a file that util::private_file_problem finds fault with.
std::string file_problem(const fs::path& file, const struct stat& st) {
    const std::string shown = util::shown_path(file.native());
    if (!S_ISREG(st.st_mode)) {
        return fmt::format("The WireGuard config {} is not a regular file; refusing to use it.", shown);
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return fmt::format(
            "The WireGuard config {} belongs to another user (uid {}), who could change it before wg-quick reads "
            "it as root; refusing to use it. Download one of your own with `vorna vpn config`.",
            shown, st.st_uid);
    }
    return fmt::format(
        "The WireGuard config {} can be written by its group or by others, who could change it before wg-quick "
        "reads it as root; refusing to use it. Fix its mode with: chmod 600 {}",
        shown, util::sh_quote(shown));
}

// A link on the way to the configuration: the configuration's own folder or file,
// or a folder above them.
std::string link_problem(std::string_view what, const fs::path& path, const fs::path& config) {
    const std::string shown = util::shown_path(path.native());
    if (what == "path") {
        return fmt::format(
            "The folder {} on the path of the WireGuard config {} is a symbolic link, and links are not followed on "
            "the way to a file that wg-quick reads as root; refusing to use it. Keep the config below a path "
            "without links (XDG_CONFIG_HOME names where).",
            shown, util::shown_path(config.native()));
    }
    return fmt::format(
        "The WireGuard config{} {} is a symbolic link, and links are not followed to a file that wg-quick reads "
        "as root; refusing to use it. Put the {} itself in its place (`vorna vpn config` downloads the config "
        "again).",
        what == "folder" ? " folder" : "", shown, what);
}

#ifdef O_PATH
constexpr int kFolderOpen = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;  // passing through is enough
#else
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

Error cannot_read(const fs::path& config, int e) {
    return config_error(
        fmt::format("Cannot read the WireGuard config {}: {}", util::shown_path(config.native()), errno_text(e)));
}

// The configuration's path as wg-quick is given it: absolute, without "." or ".."
// steps, so that the folders checked are the ones the kernel walks for wg-quick.
Result<fs::path> absolute_config_path(const fs::path& config) {
    std::error_code ec;
    fs::path absolute = fs::absolute(config, ec);
    if (ec) return fail(cannot_read(config, ec.value()));
    return absolute.lexically_normal();
}

// Opens each folder from the root down to the configuration's own folder, each from
// the one above it without following a link, and checks each as it is opened
// (folder_problem); the own folder's descriptor is the result. `config` is the
// absolute path of the file, named in messages. `before_saving`: a folder that
// cannot be opened, above all one that does not exist yet, ends the walk with no
// descriptor; the writer then makes it (mode 700, with what lies below it) or says
// why it cannot.
Result<util::UniqueFd> open_checked_folders(const fs::path& config, bool before_saving) {
    const fs::path own = config.parent_path();
    fs::path folder = config.root_path();
    util::UniqueFd dir(::open(folder.c_str(), kFolderOpen));
    if (!dir.valid()) return fail(cannot_read(config, errno));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(cannot_read(config, errno));
    if (auto problem = folder_problem(folder, st, folder == own, config)) return fail(config_error(std::move(*problem)));
    for (const fs::path& step : own.relative_path()) {
        folder /= step;
        util::UniqueFd next(::openat(dir.get(), step.c_str(), kFolderOpen));
        if (!next.valid()) {
            const int e = errno;
            // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR on Linux, ELOOP elsewhere.
            struct stat link {};
            if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir.get(), step.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode)) {
                return fail(config_error(link_problem(folder == own ? "folder" : "path", folder, config)));
            }
            if (before_saving) return util::UniqueFd{};
            return fail(cannot_read(config, e));
        }
        dir = std::move(next);
        if (::fstat(dir.get(), &st) != 0) return fail(cannot_read(config, errno));
        if (auto problem = folder_problem(folder, st, folder == own, config)) {
            return fail(config_error(std::move(*problem)));
        }
    }
    return dir;
}

// The configuration's bytes, read through descriptors that the checks were made
// on: each folder from the root down is opened from the one above it.
Result<std::string> read_private_config(const fs::path& given) {
    auto absolute = absolute_config_path(given);
    if (!absolute) return fail(absolute.error());
    const fs::path& config = *absolute;
    const auto cannot_read = [&config](int e) { return fail(vpn::cannot_read(config, e)); };
    auto dir = open_checked_folders(config, false);
    if (!dir) return fail(dir.error());
    struct stat st {};

    // Non-blocking, so that a FIFO planted at the path cannot stall the command.
    const util::UniqueFd file(::openat(dir->get(), config.filename().c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ELOOP) return fail(config_error(link_problem("file", config, config)));
        return cannot_read(errno);
    }
    if (::fstat(file.get(), &st) != 0) return cannot_read(errno);
    if (util::private_file_problem(st, ::geteuid())) return fail(config_error(file_problem(config, st)));
    auto content = util::read_all(file.get(), MAX_CONFIG_BYTES);
    if (!content && content.error() == EFBIG) {
        return fail(config_error(fmt::format(
            "The WireGuard config {} is larger than {} MiB, far more than a WireGuard config holds; refusing to "
            "read it.",
            util::shown_path(config.native()), MAX_CONFIG_BYTES >> 20)));
    }
    if (!content) return cannot_read(content.error());
    return std::move(*content);
}

// The path a tunnel command names: the configuration's own, checked and read first.
Result<std::string> checked_config(const fs::path& config) {
    auto absolute = absolute_config_path(config);
    if (!absolute) return fail(absolute.error());
    if (auto content = read_config_file(*absolute); !content) return fail(content.error());
    return absolute->native();  // the very bytes that were checked
}

// "sudo" when asked, the tool, the verb ("up", "down") and the checked configuration.
Result<std::vector<std::string>> wg_quick_line(const std::string& tool, const char* verb, const fs::path& config,
                                               bool sudo) {
    auto path = checked_config(config);
    if (!path) return fail(path.error());
    std::vector<std::string> line;
    if (sudo) line.emplace_back("sudo");
    line.insert(line.end(), {tool, verb, *path});
    return line;
}

Result<std::string> tool_path(OsKind os, const ToolLocator& locator, const viewer::Host& host) {
    return require_tool(os, locator, os == OsKind::Windows ? "wireguard" : "wg-quick", host);
}

}  // namespace

// ---- host ----------------------------------------------------------------------------

OsKind host_os() {
#if defined(_WIN32)
    return OsKind::Windows;
#elif defined(__APPLE__)
    return OsKind::MacOs;
#elif defined(__linux__)
    return OsKind::Linux;
#else
    return OsKind::Other;
#endif
}

std::string_view host_os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#elif defined(__FreeBSD__)
    return "freebsd";
#elif defined(__OpenBSD__)
    return "openbsd";
#elif defined(__NetBSD__)
    return "netbsd";
#else
    return "unknown";
#endif
}

std::optional<std::string> PathLocator::find(std::string_view program) const { return find_tool(program); }

Status InstallerRunner::run(const std::vector<std::string>& command) const { return viewer::run(command); }

std::expected<ProbeOutput, std::string> SystemOutputRunner::capture(const std::vector<std::string>& command) const {
    util::ChildSpec job;
    job.argv = command;
    job.out = util::ChildStream::Pipe;
    job.err = util::ChildStream::Null;
    auto outcome = util::run_child(job);
    if (!outcome) return std::unexpected(outcome.error().message());
    return ProbeOutput{outcome->exit_code(), std::move(outcome->out)};
}

// ---- names ---------------------------------------------------------------------------

bool valid_tunnel_name(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '=' || c == '+' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Status check_tunnel_name(std::string_view name) {
    if (valid_tunnel_name(name)) return {};
    std::string shown;  // control characters from the network are shown, not obeyed
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            shown += fmt::format("\\x{:02x}", c);
        } else {
            shown += static_cast<char>(c);
        }
    }
    return fail(Error::other(fmt::format(
        "The tunnel name '{}' cannot name a WireGuard interface: it must be 1 to 15 letters, digits or _=+.- "
        "characters. Nothing was saved or run.",
        shown)));
}

// ---- tools ---------------------------------------------------------------------------

std::optional<std::string> find_tool(std::string_view program) {
    auto found = util::find_program(program);
    if (!found) return std::nullopt;
    return found->native();  // the program that was found, byte for byte
}

std::string install_hint(OsKind os, const std::optional<std::string>& distro) {
    switch (os) {
        case OsKind::Windows: return std::string(kHintWindows);
        case OsKind::MacOs: return std::string(kHintMac);
        default: break;
    }
    if (distro == "fedora") return std::string(kHintFedora);
    if (distro == "ubuntu") return std::string(kHintUbuntu);
    return std::string(kHintOther);
}

Result<std::string> require_tool(OsKind os, const ToolLocator& locator, std::string_view program,
                                 const viewer::Host& host) {
    if (auto path = locator.find(program)) return *path;
    return fail(Error::installer(fmt::format("{} is not installed. Install it with:\n  {}", program,
                                             install_hint(os, viewer::detect_distro(host)))));
}

Result<std::vector<std::string>> ensure_sudo(const viewer::Host& host) {
    if (host.is_root()) return std::vector<std::string>{};
    if (viewer::sudo_available()) return std::vector<std::string>{"sudo"};
    return fail(Error::installer("This installation requires sudo privileges. Please ensure you can run sudo commands."));
}

Result<std::vector<std::vector<std::string>>> install_commands(OsKind os, const std::optional<std::string>& distro,
                                                               const ToolLocator& locator, bool sudo) {
    using Lines = std::vector<std::vector<std::string>>;
    if (os == OsKind::Windows) {
        if (!locator.find("winget")) {
            return fail(Error::installer("winget is not available. Install WireGuard for Windows by hand from " +
                                         settings::wireguard_download_url()));
        }
        return Lines{{"winget", "install", "--exact", "--id", "WireGuard.WireGuard"}};
    }
    if (os == OsKind::MacOs) {
        if (!locator.find("brew")) {
            return fail(Error::installer(fmt::format("Homebrew is not installed. Install it from {} and then run:\n  {}",
                                                     settings::package_manager_url(), kHintMac)));
        }
        return Lines{{"brew", "install", "wireguard-tools"}};
    }
    if (os == OsKind::Linux && (distro == "fedora" || distro == "ubuntu")) {
        const std::vector<std::string> prefix = sudo ? std::vector<std::string>{"sudo"} : std::vector<std::string>{};
        if (distro == "fedora") return Lines{prefixed(prefix, {"dnf", "install", "-y", "wireguard-tools"})};
        return Lines{prefixed(prefix, {"apt", "update"}), prefixed(prefix, {"apt", "install", "-y", "wireguard-tools"})};
    }
    return fail(Error::unsupported_platform(fmt::format("Cannot install wireguard-tools automatically on '{}'. {}",
                                                        host_os_name(), install_hint(os, distro))));
}

Status install_wireguard_tools(OsKind os, const std::optional<std::string>& distro, const ToolLocator& locator,
                               const CommandRunner& runner, const viewer::Host& host) {
    auto lines = install_commands(os, distro, locator, !host.is_root());
    if (!lines) return fail(lines.error());
    if (!lines->empty() && lines->front().front() == "sudo") {
        if (auto prefix = ensure_sudo(host); !prefix) return fail(prefix.error());
    }
    for (const auto& line : *lines) {
        if (auto ran = runner.run(line); !ran) return ran;
    }
    return {};
}

// ---- tunnel commands -----------------------------------------------------------------

Result<std::vector<std::string>> tunnel_up_command(OsKind os, const ToolLocator& locator, const fs::path& config,
                                                   bool sudo, const viewer::Host& host) {
    auto tool = tool_path(os, locator, host);
    if (!tool) return fail(tool.error());
    if (os != OsKind::Windows) return wg_quick_line(*tool, "up", config, sudo);
    auto path = checked_config(config);
    if (!path) return fail(path.error());
    return std::vector<std::string>{*tool, "/installtunnelservice", *path};
}

Result<std::vector<std::string>> tunnel_down_command(OsKind os, const ToolLocator& locator, const fs::path& config,
                                                     std::string_view tunnel, bool sudo, const viewer::Host& host) {
    auto tool = tool_path(os, locator, host);
    if (!tool) return fail(tool.error());
    if (os == OsKind::Windows) {
        if (auto checked = check_tunnel_name(tunnel); !checked) return fail(checked.error());
        return std::vector<std::string>{*tool, "/uninstalltunnelservice", std::string(tunnel)};
    }
    return wg_quick_line(*tool, "down", config, sudo);
}

Status run_tunnel_command(const std::vector<std::string>& command) {
    if (command.empty()) return fail(Error::other("empty tunnel command"));
    util::ChildSpec job;
    job.argv = command;
    job.in = util::ChildStream::Inherit;  // wg-quick's output and a sudo password prompt reach the user
    auto outcome = util::run_child(job);
    if (!outcome) {
        return fail(Error::installer(fmt::format("Failed to run {}: {}", command[0], outcome.error().message())));
    }
    const auto code = outcome->exit_code();
    if (code == 0) return {};
    const std::string how = code ? std::to_string(*code) : std::string("on a signal");
    return fail(Error::installer(fmt::format("{} exited {}", fmt::join(command, " "), how)));
}

std::string command_text(const std::vector<std::string>& command) {
    std::string out;
    for (const auto& item : command) {
        if (!out.empty()) out += ' ';
        out += util::sh_quote(util::shown_path(item));  // a byte that is not text shows as \xhh
    }
    return out;
}

// ---- probe ---------------------------------------------------------------------------

TunnelStatus tunnel_status(OsKind os, std::string_view name, const std::optional<std::string>& address,
                           const fs::path& runtime_dir, const ProbeHost& probe) {
    static const SystemOutputRunner system_runner;
    const OutputRunner& runner = probe.runner != nullptr ? *probe.runner : system_runner;
    TunnelStatus status;
    // A name that is not a tunnel name is never joined to a path or passed on.
    if (os != OsKind::Other && !valid_tunnel_name(name)) {
        status.error = fmt::format("'{}' is not a WireGuard tunnel name", name);
        return status;
    }
    switch (os) {
        case OsKind::Windows: {
            auto out = runner.capture({"sc", "query", fmt::format("WireGuardTunnel${}", name)});
            if (!out) {
                status.error = fmt::format("could not query the tunnel service: {}", out.error());
            } else if (out->exit_code == 0) {
                status.up = util::utf8_lossy(out->out).find("RUNNING") != std::string::npos;
                status.interface = std::string(name);
            }
            return status;
        }
        case OsKind::MacOs: {
            const fs::path file = runtime_dir / (std::string(name) + ".name");
            util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.valid()) {
                std::string text;
                char buf[256];
                ssize_t n;
                while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
                }
                fd.close();
                status.up = true;
                const std::string iface(util::trim_unicode_space(util::utf8_lossy(text)));
                if (!iface.empty()) status.interface = iface;
            } else if (errno == EACCES || errno == EPERM) {
                status.up = true;  // the file is there; only its content is not ours to read
                if (address && !address->empty()) {
                    if (auto out = runner.capture({"ifconfig"})) {
                        status.interface = ifconfig_inet(util::utf8_lossy(out->out), *address);
                    }
                }
            }
            return status;
        }
        case OsKind::Linux: {
            std::error_code ec;
            if (fs::exists(probe.net_dir / std::string(name), ec)) {
                status.up = true;
                status.interface = std::string(name);
            }
            return status;
        }
        case OsKind::Other: break;
    }
    status.error = fmt::format("no WireGuard support for '{}'", host_os_name());
    return status;
}

std::optional<std::string> ifconfig_inet(std::string_view listing, std::string_view address) {
    // A configuration's Address may carry a prefix length or a second address
    // ("10.8.0.2/32, fd00::2/128"); ifconfig shows the bare first one.
    address = util::trim_ascii_space(address.substr(0, address.find(',')));
    address = address.substr(0, address.find('/'));
    if (address.empty()) return std::nullopt;
    const std::string needle = "inet " + std::string(address);
    // The needle ends where the address does: 10.8.0.2 is not 10.8.0.20.
    auto holds_needle = [&needle](std::string_view line) {
        for (auto at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
            const auto end = at + needle.size();
            if (end == line.size() || line[end] == ' ' || line[end] == '\t' || line[end] == '/' || line[end] == '%') {
                return true;
            }
        }
        return false;
    };
    std::optional<std::string> block;
    while (!listing.empty()) {
        const auto nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            block = std::string(line.substr(0, line.find(':')));
        } else if (holds_needle(line)) {
            return block;
        }
    }
    return std::nullopt;
}

// ---- configuration file --------------------------------------------------------------

fs::path config_path(std::string_view name) { return config::config_dir() / (std::string(name) + ".conf"); }

Status check_config(std::string_view content) {
    static constexpr std::string_view kHooks[] = {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"};
    // The keys as wg-quick's own loop reads them: `read -r` drops NUL bytes and
    // splits at line feeds only, a backslash is an ordinary character, and each
    // line is cut at its first "#", its key taken up to the first "=" (the whole
    // line when it has none: "PostUp" alone sets a hook too), blanks trimmed and
    // matched without regard to ASCII letter case.
    std::string script_text;
    script_text.reserve(content.size());
    for (char c : content) {
        if (c != '\0') script_text += c;
    }
    std::string_view rest = script_text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = line.substr(0, line.find('#'));
        const std::string_view key = util::trim_ascii_space(line.substr(0, line.find('=')));
        for (std::string_view hook : kHooks) {
            if (util::iequals_ascii(key, hook)) {
                return fail(Error::other(fmt::format(
                    "The WireGuard config sets {}, a command that wg-quick would run as root; refusing to use it.",
                    hook)));
            }
        }
    }
    // Beyond that, text that a line reader may take otherwise than it is written
    // (a NUL byte, a terminal control) has no place in a configuration.
    if (auto control = first_control_character(content)) {
        return fail(Error::other(fmt::format(
            "The WireGuard config holds the control character U+{:04X} on line {}, which wg-quick would not read "
            "as written; refusing to use it.",
            control->code, control->line)));
    }
    return {};
}

Result<std::string> read_config_file(const fs::path& config) {
    auto content = read_private_config(config);
    if (!content) return content;
    if (auto checked = check_config(*content); !checked) return fail(checked.error());
    return content;
}

Result<fs::path> save_config(const VpnConfig& config) {
    if (auto checked = check_config(config.content); !checked) return fail(checked.error());
    if (auto checked = check_tunnel_name(config.name); !checked) return fail(checked.error());
    // The folders are held to the rule `vpn up` reads the file by, before anything is
    // written there: a configuration that could never be brought up is not saved.
    const fs::path target = config_path(config.name);
    auto absolute = absolute_config_path(target);
    if (!absolute) return fail(absolute.error());
    if (auto folders = open_checked_folders(*absolute, true); !folders) return fail(folders.error());
    auto written = config::write_private_file(target, config.content);
    if (!written) return written;
    if (auto kept = remember_tunnel(config.name); !kept) return fail(kept.error());
    return written;
}

namespace {

Error output_error(const util::OutputFault& fault) {
    return fault.refusal.empty() ? errno_error(fault.err) : Error::other(fault.refusal);
}

}  // namespace

Result<ConfigOutput> write_config_to(const VpnConfig& config, const fs::path& path) {
    if (auto checked = check_config(config.content); !checked) return fail(checked.error());
    auto out = util::LocalOutput::open(path, CONFIG_OUTPUT);
    if (!out) return fail(output_error(out.error()));
    if (auto written = util::write_all(out->fd(), config.content); !written) {
        return fail(errno_error(written.error()));
    }
    if (auto done = out->finish(); !done) return fail(output_error(done.error()));
    const bool descriptor = out->kind() == util::LocalOutput::Kind::Descriptor;
    return ConfigOutput{path, out->kind(), descriptor ? out->fd() : -1};
}

std::string current_tunnel() {
    if (auto kept = config::read_json_file(config::config_dir() / "vpn.json")) {
        if (auto name = types::json_string(*kept, "name"); name && valid_tunnel_name(*name)) return *name;
    }
    return std::string(DEFAULT_TUNNEL_NAME);
}

Status remember_tunnel(std::string_view name) {
    if (auto checked = check_tunnel_name(name); !checked) return checked;
    if (name == current_tunnel()) return {};
    Json kept = Json::object();
    kept["name"] = std::string(name);
    auto written = config::write_private_file(config::config_dir() / "vpn.json", config::to_pretty_json(kept));
    if (!written) return fail(written.error());
    return {};
}

std::optional<std::string> config_value(std::string_view content, std::string_view key) {
    auto re = util::Regex::compile("(?im)^[ \\t]*" + util::regex_escape(key) + "[ \\t]*=[ \\t]*(.+?)[ \\t]*$");
    if (!re) return std::nullopt;
    auto value = re->capture(content);
    if (!value) return std::nullopt;
    return std::string(util::trim_unicode_space(*value));
}

std::vector<std::string> allowed_ips(const VpnConfig& config) {
    std::vector<std::string> networks;
    auto value = config_value(config.content, "AllowedIPs");
    if (!value) return networks;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view network = util::trim_unicode_space(rest.substr(0, comma));
        if (!network.empty()) networks.emplace_back(network);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return networks;
}

}  // namespace vorna::vpn
