// The WireGuard helpers: hints, tool lookup and installation per system through
// injected locators and runners, the tunnel command lines, running them, the
// probes per system, the configuration file and the values read from it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stub_programs.hpp"
#include "util/settings.hpp"
#include "vpn/vpn.hpp"

namespace vpn = vorna::vpn;
namespace fs = std::filesystem;
using vorna::Error;
using vorna::VpnConfig;
using vorna::testing::StubPath;
using vpn::OsKind;
using Line = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// Finds only the programs it was given.
struct FakeLocator : vpn::ToolLocator {
    // Lookups go by exact name, so a default-made FakeLocator{} finds nothing. The tests pass one
    // like that wherever a tool has to look uninstalled.
    std::map<std::string, std::string> tools;
    std::optional<std::string> find(std::string_view program) const override {
        auto it = tools.find(std::string(program));
        if (it == tools.end()) return std::nullopt;
        return it->second;
    }
};

// Records every line; the line equal to `failing` fails.
struct RecordingRunner : vpn::CommandRunner {
    // Mutable because run() is const in the interface, yet the test reads the recorded lines back
    // from the runner afterwards.
    mutable std::vector<Line> lines;
    // Left empty, it equals no command that names a program, so a runner with no line set here
    // lets every real command succeed.
    Line failing;
    vorna::Status run(const Line& command) const override {
        // Recording comes before the failure check, so the failing line itself appears in `lines`.
        // A case can then show both that the command was tried and that nothing followed it.
        lines.push_back(command);
        if (command == failing) return std::unexpected(Error::installer("Command failed: " + command[0]));
        return {};
    }
};

// Answers probe programs with fixed outputs.
struct FakeOutput : vpn::OutputRunner {
    mutable std::vector<Line> lines;
    // The two sides stand for different outcomes: a value is a program that ran, with its exit
    // code and text, whatever the code; an error is a program that could not be started. Left
    // alone, it holds a value-initialised ProbeOutput, not an error.
    std::expected<vpn::ProbeOutput, std::string> answer;
    std::expected<vpn::ProbeOutput, std::string> capture(const Line& command) const override {
        lines.push_back(command);
        return answer;
    }
};

// A scratch root with the distribution file asked for, and whether the user is root.
vorna::viewer::Host host_in(const fs::path& root, const char* os_release, bool root_user = true) {
    // The etc folder is made even when os_release is null, so a null pointer gives a root that
    // merely lacks the distribution file.
    fs::create_directories(root / "etc");
    if (os_release) std::ofstream(root / "etc/os-release") << os_release;
    vorna::viewer::Host host;
    host.root = root;
    // The answer is fixed by the caller, so the root and user paths can both be tested whatever
    // account runs the tests.
    host.is_root = [root_user] { return root_user; };
    return host;
}

// Makes the missing parent folders, replaces the file and hands the path back, so a fixture file
// can be made in one expression. The temporary stream closes at the end of its statement, so the
// text is on disk before the path is returned.
fs::path write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
}

// The command line, or the error's text as its only item.
Line line_of(const vorna::Result<Line>& command) {
    // Turning an error into a one-item line lets EXPECT_EQ print the message beside the expected
    // command. Dereferencing a failed result would be undefined.
    if (!command) return {command.error().fmt()};
    return *command;
}

// Ends with a line feed inside the [Peer] section. Tests append whole lines to it, and a line
// added without a new header therefore belongs to [Peer].
const std::string kConfig =
    "[Interface]\nPrivateKey = a2V5\nAddress = 10.200.0.2/32\n\n[Peer]\nPublicKey = cGVlcg==\n"
    "Endpoint = 127.0.0.1:51820\nAllowedIPs = 10.200.0.0/16\n";

}  // namespace

TEST(VpnNames, TunnelNamesThatMayReachAFileACommandAndAnInterface) {
    // The digits mark the upper limit: 15 characters pass here and 16 are refused below, which
    // matches the longest interface name Linux takes. Dots, "=", "+", "_" and a leading dash are
    // accepted.
    for (const char* ok : {"vorna-vpn", "wg0", "a", "A_b=c+d.e-f", "123456789012345", "-x"}) {
        EXPECT_TRUE(vpn::valid_tunnel_name(ok)) << ok;
    }
    // Each entry breaks one of the name's uses: empty or too long for an interface, a path step or
    // slash for a file, blanks, line feeds and shell characters for a command, and a letter
    // outside ASCII.
    for (const char* bad : {"", "1234567890123456", ".", "..", "../etc/passwd", "a/b", "a b", "wg0\n", "tun;rm",
                            "vpn$(id)", "naïve"}) {
        EXPECT_FALSE(vpn::valid_tunnel_name(bad)) << bad;
        // The yes-or-no test and the one with a message must agree on every name, and the message
        // has to tell the user that nothing happened yet.
        auto r = vpn::check_tunnel_name(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().fmt().find("Nothing was saved or run."), std::string::npos);
    }
    // The line feed in the name is shown as the four characters \x0a, so a hostile or mistyped
    // name cannot break the message over two lines. The first 27 characters reach just past the
    // closing quote, which is enough to see that.
    EXPECT_EQ(vpn::check_tunnel_name("x\ny").error().fmt().substr(0, 27), "The tunnel name 'x\\x0ay' ca");
}

TEST(VpnTools, HintsPerSystemAndDistribution) {
    // The distribution is ignored on Windows: passing "fedora" still gives the winget line. On
    // Linux and on other systems it picks the package manager, and without one the hint falls back
    // to a general sentence.
    EXPECT_EQ(vpn::install_hint(OsKind::Windows, "fedora"), "winget install --exact --id WireGuard.WireGuard");
    EXPECT_EQ(vpn::install_hint(OsKind::MacOs, std::nullopt), "brew install wireguard-tools");
    EXPECT_EQ(vpn::install_hint(OsKind::Linux, "fedora"), "sudo dnf install -y wireguard-tools");
    EXPECT_EQ(vpn::install_hint(OsKind::Linux, "ubuntu"), "sudo apt install -y wireguard-tools");
    EXPECT_EQ(vpn::install_hint(OsKind::Other, "ubuntu"), "sudo apt install -y wireguard-tools");
    EXPECT_EQ(vpn::install_hint(OsKind::Linux, std::nullopt),
              "Install wireguard-tools with your distribution's package manager.");
    // These two ask about the machine the tests were built for, so they hold on Linux alone,
    // unlike the lines above, which are given their system.
    EXPECT_EQ(vpn::host_os(), OsKind::Linux);
    EXPECT_EQ(vpn::host_os_name(), "linux");
}

TEST(VpnTools, RequireToolNamesTheProgramAndTheHintOfThisHost) {
    StubPath stubs({"wg-quick"});
    const auto fedora = host_in(stubs.root() / "fedora", "ID=fedora\n");
    FakeLocator locator;
    locator.tools["wg-quick"] = "/opt/wg/wg-quick";
    EXPECT_EQ(vpn::require_tool(OsKind::Linux, locator, "wg-quick", fedora), "/opt/wg/wg-quick");
    // The empty locator makes the tool missing, while the hint comes from the ID in the os-release
    // file below the host's root. That is why the dnf line is expected whatever distribution runs
    // the test.
    auto missing = vpn::require_tool(OsKind::Linux, FakeLocator{}, "wg-quick", fedora);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(Error::Kind::Installer));
    EXPECT_EQ(missing.error().fmt(), "wg-quick is not installed. Install it with:\n  sudo dnf install -y wireguard-tools");

    // The system locator is the PATH lookup.
    EXPECT_EQ(vpn::PathLocator{}.find("wg-quick"), (stubs.bin() / "wg-quick").string());
    // No stub called wg was made, so the lookup must come back empty and not with an error.
    EXPECT_EQ(vpn::find_tool("wg"), std::nullopt);
}

TEST(VpnTools, SudoPrefixForRootUsersAndOthers) {
    StubPath stubs({"sudo"});
    // The result is a prefix to put before a command: an empty line for root, one word for others.
    // Callers can join it to a command without a special case for root.
    EXPECT_EQ(vpn::ensure_sudo(host_in(stubs.root() / "a", nullptr, true)), Line{});
    EXPECT_TRUE(stubs.lines().empty());  // root never asks sudo
    EXPECT_EQ(vpn::ensure_sudo(host_in(stubs.root() / "b", nullptr, false)), Line{"sudo"});
    // With this set the sudo stub acts as one that cannot go ahead without a password. ensure_sudo
    // must then fail early with its own text, before any installation command is tried.
    stubs.set("STUB_SUDO_PASSWORD", "1");
    auto r = vpn::ensure_sudo(host_in(stubs.root() / "c", nullptr, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), "This installation requires sudo privileges. Please ensure you can run sudo commands.");
}

TEST(VpnTools, InstallationPerSystemAndFamily) {
    // One row is one installation: what the system offers, which command fails, the exact commands
    // expected in order, and the error if there is one. Rows that expect an error and no lines
    // also prove that nothing was run before the refusal.
    struct Case {
        const char* name;
        OsKind os;
        std::optional<std::string> distro;
        std::vector<std::string> tools;  // found by the locator
        bool root_user;
        Line failing;
        std::vector<Line> lines;
        std::optional<std::string> error;
        // Most failures are installer errors, so a row names a kind only when the platform itself
        // is unsupported.
        Error::Kind kind = Error::Kind::Installer;
    };
    // The addresses are taken from the settings, so the expected messages follow them when they
    // change.
    const std::string wireguard_url = vorna::settings::wireguard_download_url();
    const std::string brew_url = vorna::settings::package_manager_url();
    const Case cases[] = {
        {"windows", OsKind::Windows, std::nullopt, {"winget"}, true, {},
         {{"winget", "install", "--exact", "--id", "WireGuard.WireGuard"}}, std::nullopt},
        {"windows without winget", OsKind::Windows, std::nullopt, {}, true, {}, {},
         "winget is not available. Install WireGuard for Windows by hand from " + wireguard_url},
        {"macos", OsKind::MacOs, std::nullopt, {"brew"}, true, {}, {{"brew", "install", "wireguard-tools"}},
         std::nullopt},
        {"macos without brew", OsKind::MacOs, std::nullopt, {}, true, {}, {},
         "Homebrew is not installed. Install it from " + brew_url + " and then run:\n  brew install wireguard-tools"},
        {"fedora as root", OsKind::Linux, "fedora", {}, true, {}, {{"dnf", "install", "-y", "wireguard-tools"}},
         std::nullopt},
        {"ubuntu as a user", OsKind::Linux, "ubuntu", {}, false, {},
         {{"sudo", "apt", "update"}, {"sudo", "apt", "install", "-y", "wireguard-tools"}}, std::nullopt},
        {"apt update fails", OsKind::Linux, "ubuntu", {}, true, {"apt", "update"}, {{"apt", "update"}},
         "Command failed: apt"},
        {"unknown distribution", OsKind::Linux, std::nullopt, {}, true, {}, {},
         "Cannot install wireguard-tools automatically on 'linux'. Install wireguard-tools with your distribution's "
         "package manager.",
         Error::Kind::UnsupportedPlatform},
        {"another system", OsKind::Other, "ubuntu", {}, true, {}, {},
         "Cannot install wireguard-tools automatically on 'linux'. sudo apt install -y wireguard-tools",
         Error::Kind::UnsupportedPlatform},
    };
    StubPath stubs({"sudo"});  // sudo -n true succeeds for the user case
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLocator locator;
        // The path found here only answers whether the program exists: the expected lines still
        // begin with the bare "winget" or "brew". The Linux rows list no tools at all, since the
        // distribution alone decides between dnf and apt.
        for (const auto& t : c.tools) locator.tools[t] = "/usr/bin/" + t;
        RecordingRunner runner;
        runner.failing = c.failing;
        auto r = vpn::install_wireguard_tools(c.os, c.distro, locator, runner,
                                              host_in(stubs.root() / c.name, nullptr, c.root_user));
        // Compared before the error is looked at, and for failures too. When "apt update" fails,
        // the one recorded line shows that "apt install" was not attempted after it.
        EXPECT_EQ(runner.lines, c.lines);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is(c.kind));
            EXPECT_EQ(r.error().fmt(), *c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().fmt();
        }
        // What a dry run shows: the lines a run would run, found without running anything (not even sudo).
        const auto calls = stubs.lines().size();
        // Whether to prefix sudo is passed in as a flag here, where install_wireguard_tools asks
        // the host and may call sudo to find out. That is what keeps the count of stub calls
        // unchanged.
        auto lines = vpn::install_commands(c.os, c.distro, locator, !c.root_user);
        EXPECT_EQ(stubs.lines().size(), calls);
        // A plan cannot know that a command will fail when run, so the row with a failing command
        // has no matching plan to compare. In that row the plan would hold both apt lines, the run
        // just one.
        if (!c.failing.empty()) continue;
        if (c.error) {
            EXPECT_EQ(lines ? std::string("no error") : lines.error().fmt(), *c.error);
        } else {
            // On an unexpected error the fallback is an empty list, so the comparison fails with a
            // readable difference and the next case still runs.
            EXPECT_EQ(lines.value_or(std::vector<Line>{}), c.lines);
        }
    }
}

TEST(VpnTunnel, CommandLinesPerSystem) {
    StubPath stubs({});
    const auto host = host_in(stubs.root() / "root", "ID=fedora\n");
    // The file must really exist with valid content, because building a wg-quick or wireguard line
    // reads and checks the configuration first.
    const fs::path conf = write(stubs.root() / "cfg/vorna-vpn.conf", kConfig);
    FakeLocator locator;
    locator.tools = {{"wg-quick", "/usr/bin/wg-quick"}, {"wireguard", "C:/WireGuard/wireguard.exe"}};

    // The flag after the path asks for sudo. It puts one word in front of the wg-quick lines on
    // Linux and macOS and changes nothing on Windows, where the expected line stays the same with
    // it set.
    EXPECT_EQ(line_of(vpn::tunnel_up_command(OsKind::Linux, locator, conf, false, host)),
              (Line{"/usr/bin/wg-quick", "up", conf.string()}));
    EXPECT_EQ(line_of(vpn::tunnel_up_command(OsKind::Linux, locator, conf, true, host)),
              (Line{"sudo", "/usr/bin/wg-quick", "up", conf.string()}));
    EXPECT_EQ(line_of(vpn::tunnel_up_command(OsKind::MacOs, locator, conf, true, host)),
              (Line{"sudo", "/usr/bin/wg-quick", "up", conf.string()}));
    EXPECT_EQ(line_of(vpn::tunnel_up_command(OsKind::Windows, locator, conf, true, host)),
              (Line{"C:/WireGuard/wireguard.exe", "/installtunnelservice", conf.string()}));
    EXPECT_EQ(line_of(vpn::tunnel_down_command(OsKind::Linux, locator, conf, "vorna-vpn", true, host)),
              (Line{"sudo", "/usr/bin/wg-quick", "down", conf.string()}));
    // Windows brings a tunnel up by file but takes it down by name, since the service is known by
    // the tunnel's name. The name therefore reaches the command line and is checked first: "a b"
    // on the next line is refused.
    EXPECT_EQ(line_of(vpn::tunnel_down_command(OsKind::Windows, locator, conf, "vorna-vpn", true, host)),
              (Line{"C:/WireGuard/wireguard.exe", "/uninstalltunnelservice", "vorna-vpn"}));
    EXPECT_FALSE(vpn::tunnel_down_command(OsKind::Windows, locator, conf, "a b", false, host).has_value());

    auto missing = vpn::tunnel_up_command(OsKind::Linux, FakeLocator{}, conf, true, host);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().fmt(), "wg-quick is not installed. Install it with:\n  sudo dnf install -y wireguard-tools");
    // The missing program is called wireguard here and wg-quick on the other systems, and the hint
    // follows the system passed in, not the fedora root of the host.
    auto no_wireguard = vpn::tunnel_up_command(OsKind::Windows, FakeLocator{}, conf, false, host);
    ASSERT_FALSE(no_wireguard.has_value());
    EXPECT_EQ(no_wireguard.error().fmt(),
              "wireguard is not installed. Install it with:\n  winget install --exact --id WireGuard.WireGuard");
}

// wg-quick is handed the configuration's own file, by the path whose folders were
// checked: "." and ".." steps are gone from it (they could lead through another
// folder than the one checked), and nothing is written anywhere else.
TEST(VpnTunnel, WgQuickIsGivenTheFileByThePathThatWasChecked) {
    StubPath stubs({});
    const auto host = host_in(stubs.root() / "root", "ID=ubuntu\n");
    FakeLocator locator;
    locator.tools["wg-quick"] = "/usr/bin/wg-quick";
    // An empty folder is made the place for temporary files, so a copy of the configuration
    // written there on the way would show up in the check at the end.
    const fs::path temp = stubs.root() / "tmp";
    fs::create_directory(temp);
    stubs.set("TMPDIR", temp.string());
    const fs::path conf = write(stubs.root() / "cfg/corp.vpn.conf", kConfig);
    // Step by step this is cfg, then up and into root, then up and into cfg again, so it names the
    // same file as `conf`. The folder root exists because host_in made it, so the path also opens
    // as written.
    const fs::path roundabout = stubs.root() / "cfg/./../root/../cfg/corp.vpn.conf";
    for (bool up : {true, false}) {
        auto line = up ? vpn::tunnel_up_command(OsKind::Linux, locator, roundabout, true, host)
                       : vpn::tunnel_down_command(OsKind::Linux, locator, roundabout, "corp.vpn", true, host);
        EXPECT_EQ(line_of(line), (Line{"sudo", "/usr/bin/wg-quick", up ? "up" : "down", conf.string()}));
    }
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST(VpnTunnel, AConfigurationWithRootHooksIsNeverBroughtUpOrDown) {
    StubPath stubs({});
    const auto host = host_in(stubs.root() / "root", "ID=ubuntu\n");
    FakeLocator locator;
    locator.tools["wg-quick"] = "/usr/bin/wg-quick";
    // The hook is in lower case, indented and has no blank before "=", in a second [Interface]
    // section after the peer. The refusal must still find it and name it in the usual spelling,
    // PostDown.
    const fs::path conf = write(stubs.root() / "cfg/vorna-vpn.conf", kConfig + "[Interface]\n  postdown= curl x | sh\n");
    // Going down needs the same check as going up, because wg-quick reads the file again and runs
    // the PreDown and PostDown hooks at that point.
    for (bool up : {true, false}) {
        auto r = up ? vpn::tunnel_up_command(OsKind::Linux, locator, conf, true, host)
                    : vpn::tunnel_down_command(OsKind::Linux, locator, conf, "vorna-vpn", true, host);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().fmt().find("PostDown"), std::string::npos) << r.error().fmt();
    }
    // A file that cannot be opened fails the command with the system's own reason, so no line is
    // ever built for a file whose content was not checked.
    auto unreadable = vpn::tunnel_up_command(OsKind::Linux, locator, stubs.root() / "cfg/none.conf", true, host);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_NE(unreadable.error().fmt().find("No such file or directory"), std::string::npos);
}

// wg-quick reads the configuration by its path as root, and later than the check
// (after sudo asks for a password): a folder anywhere on the path or a file that
// another user could change, replace or rename, or a link that could be pointed
// elsewhere meanwhile, is refused with what to do about it. So is what is no
// configuration at all: a FIFO (never waited on) or a file too large to be one.
TEST(VpnTunnel, AConfigurationOthersCouldChangeIsRefused) {
    StubPath stubs({});
    const auto host = host_in(stubs.root() / "root", "ID=ubuntu\n");
    FakeLocator locator;
    locator.tools["wg-quick"] = "/usr/bin/wg-quick";
    const bool root = ::geteuid() == 0;
    // The folder above the configuration's, the configuration's own folder, the file.
    using Spoil = std::function<void(const fs::path& above, const fs::path& folder, const fs::path& file)>;
    // A case starts from a private tree that is accepted, and `spoil` changes one thing in it.
    // `said` is a part of the expected message, so some rows give just the advice at its end.
    struct Case {
        const char* name;
        Spoil spoil;
        std::string said;  // "{above}", "{folder}" and "{file}" stand for the paths; empty: accepted
        bool needs_root = false;
    };
    // chmod sets the mode exactly, while a mode given on creation is cut down by the umask. A
    // failed chmod is reported here, as otherwise the case would test an unspoiled tree.
    const auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
    const auto padded = [](const fs::path& p, std::size_t size) {  // the configuration, then a long comment
        // The 2 taken off is for the "#" and the line feed, so the file comes to exactly `size`
        // bytes: configuration, "#", filler, line feed. As a comment, the filler leaves the
        // content valid, and size alone decides.
        std::ofstream(p) << kConfig << "#" << std::string(size - kConfig.size() - 2, 'x') << "\n";
        ASSERT_EQ(fs::file_size(p), size);
    };
    const auto to_link = [](const fs::path& p) {
        // The original moves aside under ".real" and a relative link takes its name. The same
        // content stays reachable through the link, so a refusal can only come from its being a
        // link.
        fs::rename(p, p.string() + ".real");
        fs::create_symlink(p.filename().string() + ".real", p);
    };
    // The folder rules differ by place. The configuration's own folder must not be writable by
    // group or others. A folder above it may be if it is sticky, as with mode 01777, because
    // others cannot then rename or remove entries they do not own.
    const Case cases[] = {
        {"folder open to all", [&](auto&, auto& d, auto&) { mode(d, 0777); },
         "The WireGuard config folder {folder} can be written by its group or by others, who could change the "
         "config before wg-quick reads it as root; refusing to use it. Fix its mode with: chmod 700 {folder}"},
        {"folder open to its group", [&](auto&, auto& d, auto&) { mode(d, 0770); },
         "Fix its mode with: chmod 700 {folder}"},
        {"folder above open to its group", [&](auto& a, auto&, auto&) { mode(a, 0775); },
         "The folder {above} on the path of the WireGuard config {file} can be written by its group or by others, "
         "who could replace the config before wg-quick reads it as root; refusing to use it. Fix its mode with: "
         "chmod go-w {above} (or, to keep it shared, make it sticky as /tmp is: chmod +t {above})"},
        {"folder above open to all, sticky", [&](auto& a, auto&, auto&) { mode(a, 01777); }, ""},
        {"folder above readable by all", [&](auto& a, auto& d, auto& f) {
             // Others may read and enter everything here and the file is still accepted: the write
             // bits and the owner decide, not secrecy.
             mode(a, 0755);
             mode(d, 0755);
             mode(f, 0644);
         }, ""},
        {"file open to all", [&](auto&, auto&, auto& f) { mode(f, 0666); },
         "The WireGuard config {file} can be written by its group or by others, who could change it before "
         "wg-quick reads it as root; refusing to use it. Fix its mode with: chmod 600 {file}"},
        {"file open to its group", [&](auto&, auto&, auto& f) { mode(f, 0620); }, "Fix its mode with: chmod 600 {file}"},
        {"folder of another user", [](auto&, auto& d, auto&) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
         "The WireGuard config folder {folder} belongs to another user (uid 65534)", true},
        {"folder above of another user", [](auto& a, auto&, auto&) { ASSERT_EQ(::chown(a.c_str(), 65534, 65534), 0); },
         "The folder {above} on the path of the WireGuard config {file} belongs to another user (uid 65534), who "
         "could change the config before wg-quick reads it as root; refusing to use it. Keep the config below "
         "folders of your own or root's (XDG_CONFIG_HOME names where).",
         true},
        {"file of another user", [](auto&, auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
         "The WireGuard config {file} belongs to another user (uid 65534), who could change it before wg-quick "
         "reads it as root; refusing to use it. Download one of your own with `vorna vpn config`.",
         true},
        {"folder a link", [&](auto&, auto& d, auto&) { to_link(d); },
         "The WireGuard config folder {folder} is a symbolic link, and links are not followed to a file that "
         "wg-quick reads as root; refusing to use it. Put the folder itself in its place (`vorna vpn config` "
         "downloads the config again)."},
        {"folder above a link", [&](auto& a, auto&, auto&) { to_link(a); },
         "The folder {above} on the path of the WireGuard config {file} is a symbolic link, and links are not "
         "followed on the way to a file that wg-quick reads as root; refusing to use it. Keep the config below a "
         "path without links (XDG_CONFIG_HOME names where)."},
        {"file a link to a private file", [&](auto&, auto&, auto& f) { to_link(f); },
         "The WireGuard config {file} is a symbolic link, and links are not followed"},
        {"file a FIFO",
         [](auto&, auto&, auto& f) {
             // The file has to go first, since mkfifo fails on a name that exists. Opening a FIFO
             // to read normally blocks until a writer comes, so a check that opened it that way
             // would hang the test here.
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         "The WireGuard config {file} is not a regular file; refusing to use it."},
        {"file of the largest size", [&](auto&, auto&, auto& f) { padded(f, vpn::MAX_CONFIG_BYTES); }, ""},
        {"file a byte larger", [&](auto&, auto&, auto& f) { padded(f, vpn::MAX_CONFIG_BYTES + 1); },
         "The WireGuard config {file} is larger than 1 MiB, far more than a WireGuard config holds; refusing to "
         "read it."},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;  // only root can hand a folder or file to another user
        SCOPED_TRACE(c.name);
        // A new numbered tree for each case keeps the modes, owners and links spoiled by one from
        // affecting the next.
        const fs::path above = stubs.root() / fmt::format("case{}", n++);
        const fs::path folder = above / "vorna";
        const fs::path file = write(folder / "vorna-vpn.conf", kConfig);
        // The modes are set outright because the folders and the file were made under the umask.
        // With a umask of 002 they would be writable by the group and refused before anything was
        // spoiled.
        mode(above, 0700);
        mode(folder, 0700);
        mode(file, 0600);
        // Proves that the tree is acceptable before it is spoiled, so a later refusal is due to
        // the spoiling and not to the place where the scratch folder lies.
        ASSERT_TRUE(vpn::read_config_file(file).has_value());  // private as made
        c.spoil(above, folder, file);
        std::string said = c.said;
        for (auto [key, value] : {std::pair{"{above}", above.string()}, std::pair{"{folder}", folder.string()},
                                  std::pair{"{file}", file.string()}}) {
            // Searching again from the start replaces every occurrence, as some messages name the
            // same path several times. It ends because the paths put in do not contain the
            // placeholder themselves.
            for (auto at = said.find(key); at != std::string::npos; at = said.find(key)) {
                said.replace(at, std::string_view(key).size(), value);
            }
        }
        for (bool up : {true, false}) {
            auto r = up ? vpn::tunnel_up_command(OsKind::Linux, locator, file, true, host)
                        : vpn::tunnel_down_command(OsKind::Linux, locator, file, "vorna-vpn", true, host);
            if (said.empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().fmt();
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_NE(r.error().fmt().find(said), std::string::npos) << r.error().fmt();
            }
        }
    }
}

TEST(VpnTunnel, RunningReportsExitCodesSignalsAndStartFailures) {
    EXPECT_TRUE(vpn::run_tunnel_command({"true"}).has_value());
    struct Case {
        Line command;
        std::string message;
    };
    // Four ways to fail, told apart in the text: nothing to run, an exit code other than 0, a
    // shell that kills itself by signal, and a program that cannot be started. The last reports
    // the system's reason and not an exit code.
    const Case cases[] = {
        {{}, "empty tunnel command"},
        {{"sh", "-c", "exit 1"}, "sh -c exit 1 exited 1"},
        {{"sh", "-c", "kill -TERM $$"}, "sh -c kill -TERM $$ exited on a signal"},
        {{"no-such-wg-quick", "up"}, "Failed to run no-such-wg-quick: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = vpn::run_tunnel_command(c.command);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().fmt(), c.message);
    }
    EXPECT_TRUE(vpn::run_tunnel_command({}).error().is(Error::Kind::Other));
}

TEST(VpnTunnel, CommandTextQuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(vpn::command_text({"sudo", "/usr/bin/wg-quick", "up", "/home/u/.config/vorna/vorna-vpn.conf"}),
              "sudo /usr/bin/wg-quick up /home/u/.config/vorna/vorna-vpn.conf");
    // A single quote cannot stand inside single quotes, so the text closes them, adds the quote in
    // double quotes and opens them again. An empty argument is written as '' since it would
    // otherwise vanish when the line is pasted into a shell.
    EXPECT_EQ(vpn::command_text({"wg-quick", "up", "/home/my user/vpn's.conf", ""}),
              "wg-quick up '/home/my user/vpn'\"'\"'s.conf' ''");
}

TEST(VpnProbe, LinuxLooksForTheInterfaceFolder) {
    StubPath stubs({});
    const fs::path net = stubs.root() / "net";
    fs::create_directories(net / "vorna-vpn");
    fs::create_directories(net / "eth0");
    // The folder takes the place of the system's list of interfaces, one entry for each. There is
    // no output runner, so the Linux probe has to manage without running a program.
    const vpn::ProbeHost probe{net, nullptr};
    auto up = vpn::tunnel_status(OsKind::Linux, "vorna-vpn", "10.0.0.2/32", "/var/run/wireguard", probe);
    EXPECT_TRUE(up.up);
    EXPECT_EQ(up.interface, "vorna-vpn");
    EXPECT_EQ(up.error, std::nullopt);
    // An interface that does not exist is an ordinary answer: down, with no name and no error.
    // `error` is kept for probes that could not give an answer.
    auto down = vpn::tunnel_status(OsKind::Linux, "corp", std::nullopt, "/var/run/wireguard", probe);
    EXPECT_FALSE(down.up);
    EXPECT_EQ(down.interface, std::nullopt);
    EXPECT_EQ(down.error, std::nullopt);
    // A name that is not a tunnel name never becomes a path.
    auto odd = vpn::tunnel_status(OsKind::Linux, "..", std::nullopt, "/var/run/wireguard", probe);
    // The folder net/.. does exist, so a bare check for a folder would call this tunnel up. The
    // name is refused first and reported as an error.
    EXPECT_FALSE(odd.up);
    EXPECT_TRUE(odd.error.has_value());
    // The folder for this name is there too, yet a system without a probe answers with an error
    // and does not look at it.
    auto other = vpn::tunnel_status(OsKind::Other, "vorna-vpn", std::nullopt, "/var/run/wireguard", probe);
    EXPECT_FALSE(other.up);
    EXPECT_EQ(other.error, "no WireGuard support for 'linux'");
}

TEST(VpnProbe, WindowsAsksTheServiceManager) {
    struct Case {
        std::expected<vpn::ProbeOutput, std::string> answer;
        bool up;
        std::optional<std::string> interface;
        std::optional<std::string> error;
    };
    // A service that exists but is stopped is down and still has its name as interface. Exit code
    // 1060 means that no such service is installed, which is down without an error. A query that
    // could not start is the one row with an error.
    const Case cases[] = {
        {vpn::ProbeOutput{0, "SERVICE_NAME: WireGuardTunnel$vorna-vpn\r\n        STATE : 4  RUNNING\r\n"}, true,
         "vorna-vpn", std::nullopt},
        {vpn::ProbeOutput{0, "        STATE : 1  STOPPED\r\n"}, false, "vorna-vpn", std::nullopt},
        {vpn::ProbeOutput{1060, "FAILED 1060:\r\n\r\nThe service does not exist as an installed service.\r\n"}, false,
         std::nullopt, std::nullopt},
        {std::unexpected(std::string("No such file or directory")), false, std::nullopt,
         "could not query the tunnel service: No such file or directory"},
    };
    for (const auto& c : cases) {
        FakeOutput sc;
        sc.answer = c.answer;
        auto s = vpn::tunnel_status(OsKind::Windows, "vorna-vpn", std::nullopt, "", {"/nonexistent", &sc});
        // Exactly one query is expected, and the service name is the fixed prefix, ending in "$",
        // followed by the tunnel's name.
        EXPECT_EQ(sc.lines, (std::vector<Line>{{"sc", "query", "WireGuardTunnel$vorna-vpn"}}));
        EXPECT_EQ(s.up, c.up);
        EXPECT_EQ(s.interface, c.interface);
        EXPECT_EQ(s.error, c.error);
    }
}

TEST(VpnProbe, MacOsReadsTheRuntimeNameFile) {
    StubPath stubs({});
    const fs::path run = stubs.root() / "run";
    // The file's name is the tunnel and its content the real interface, because macOS gives
    // tunnels utun names of its own. The line feed must be trimmed off to get "utun4".
    write(run / "vorna-vpn.name", "utun4\n");
    write(run / "blank.name", " \n");
    FakeOutput ifconfig;
    const vpn::ProbeHost probe{"/nonexistent", &ifconfig};
    auto s = vpn::tunnel_status(OsKind::MacOs, "vorna-vpn", "10.8.0.2/32", run, probe);
    EXPECT_TRUE(s.up);
    EXPECT_EQ(s.interface, "utun4");
    s = vpn::tunnel_status(OsKind::MacOs, "blank", std::nullopt, run, probe);
    // The file's presence is what says the tunnel is up. Blank content just leaves the interface
    // unknown.
    EXPECT_TRUE(s.up);
    EXPECT_EQ(s.interface, std::nullopt);
    s = vpn::tunnel_status(OsKind::MacOs, "corp", "10.8.0.2", run, probe);
    EXPECT_FALSE(s.up);
    EXPECT_EQ(s.error, std::nullopt);
    // Covers all three calls above: a readable name file settles the answer, and so does a missing
    // one, even when an address is given. ifconfig is not asked in either case.
    EXPECT_TRUE(ifconfig.lines.empty());
}

TEST(VpnProbe, MacOsNameFileRefusedForLackOfPermissionAsksIfconfig) {
    StubPath stubs({});
    const fs::path run = stubs.root() / "run";
    write(run / "vorna-vpn.name", "utun4\n");
    ::chmod((run / "vorna-vpn.name").c_str(), 0);
    ::chmod(stubs.root().c_str(), 0755);
    ::chmod(run.c_str(), 0755);
    // Root reads any file: the check runs as an ordinary user in a child process.
    auto child = [&] {
        // The group is given up before the user, as the process may no longer change its group
        // once it has stopped being root. Exit code 3 tells a failed switch apart from a failed
        // check, which gives 1.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        FakeOutput ifconfig;
        ifconfig.answer = vpn::ProbeOutput{
            0, "lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1 netmask 0xff000000\n"
               "utun3: flags=8051<UP>\n\tinet 10.8.0.20 --> 10.8.0.20 netmask 0xffffffff\n"
               "utun4: flags=8051<UP,POINTOPOINT>\n\tinet 10.8.0.2 --> 10.8.0.2 netmask 0xffffffff\n"};
        auto s = vpn::tunnel_status(OsKind::MacOs, "vorna-vpn", "10.8.0.2/32", run, {"/nonexistent", &ifconfig});
        const bool asked = ifconfig.lines == std::vector<Line>{{"ifconfig"}};
        // Without an address there is nothing to look for in the listing: the tunnel counts as up,
        // its interface stays unknown, and the count of one line shows that ifconfig was not run a
        // second time.
        auto bare = vpn::tunnel_status(OsKind::MacOs, "vorna-vpn", std::nullopt, run, {"/nonexistent", &ifconfig});
        const bool ok = s.up && s.interface == "utun4" && asked && bare.up && !bare.interface &&
                        ifconfig.lines.size() == 1;
        // The result leaves the child as its exit code, since a failed expectation in there would
        // not reach the parent's report. _Exit also skips the exit handlers copied from the test
        // process.
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(VpnProbe, IfconfigBlocksAndAddresses) {
    // Mixes the shapes a listing can take: CRLF and plain line ends, a blank line between blocks,
    // an inet6 line before the inet one, and a header without a colon over an address with a
    // prefix length.
    const std::string listing =
        "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\r\n"
        "\tinet 127.0.0.1 netmask 0xff000000\r\n"
        "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
        "\tinet 10.8.0.20 --> 10.8.0.20 netmask 0xffffffff\n"
        "\n"
        "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n"
        "\tinet6 fe80::1%utun4 prefixlen 64\n"
        "\tinet 10.8.0.2 --> 10.8.0.2 netmask 0xffffffff\n"
        "en0\n"
        "  inet 192.168.1.5/24 brd 192.168.1.255\n";
    EXPECT_EQ(vpn::ifconfig_inet(listing, "10.8.0.2"), "utun4");  // not utun3's 10.8.0.20
    EXPECT_EQ(vpn::ifconfig_inet(listing, "10.8.0.20"), "utun3");
    EXPECT_EQ(vpn::ifconfig_inet(listing, "10.8.0.2/32, fd00::2/128"), "utun4");
    EXPECT_EQ(vpn::ifconfig_inet(listing, "127.0.0.1"), "lo0");
    EXPECT_EQ(vpn::ifconfig_inet(listing, "192.168.1.5"), "en0");  // a header without a colon
    EXPECT_EQ(vpn::ifconfig_inet(listing, "10.9.9.9"), std::nullopt);
    EXPECT_EQ(vpn::ifconfig_inet("\tinet 10.8.0.2 netmask 0\n", "10.8.0.2"), std::nullopt);  // no block yet
}

TEST(VpnConfigFile, ValuesByKeyInAnyCase) {
    const std::string text =
        "# Address = 10.0.0.99/32\n"
        "[Interface]\r\n"
        "  address\t=  10.200.0.2/32 \r\n"
        "A.B = dotted\n"
        "AxB = not-dotted\n"
        "DNS =\n"
        "[Peer]\n"
        "Address = 10.1.1.1/32\n"
        "  AllowedIPs  =  10.8.0.0/24, 10.9.0.0/16 ,,\n";
    // The key is matched without regard to case or to blanks and tabs around it, and the carriage
    // return is trimmed from the value. The later Address under [Peer] does not replace the first.
    EXPECT_EQ(vpn::config_value(text, "Address"), "10.200.0.2/32");  // first, not the comment
    EXPECT_EQ(vpn::config_value(text, "A.B"), "dotted");
    // A key with nothing after "=" gives the same result as a key that is not there.
    EXPECT_EQ(vpn::config_value(text, "DNS"), std::nullopt);
    EXPECT_EQ(vpn::config_value(text, "PrivateKey"), std::nullopt);
    // Split at commas, trimmed, and empty pieces dropped: the trailing " ,," adds no entries,
    // which leaves two networks. A configuration without the key gives an empty list, not an
    // error.
    EXPECT_EQ(vpn::allowed_ips(VpnConfig{text, "x", "conf"}), (Line{"10.8.0.0/24", "10.9.0.0/16"}));
    EXPECT_EQ(vpn::allowed_ips(VpnConfig{"[Interface]\nAddress = 1\n", "x", "conf"}), Line{});
}

TEST(VpnConfigFile, HooksThatWgQuickWouldRunAsRootAreRefused) {
    // The texts are std::string and use the s suffix where they hold NUL bytes, as a plain C
    // string would end at the first one. The [Peer] row shows that a hook is refused in whichever
    // section it stands.
    const std::pair<std::string, const char*> refused[] = {
        {"[Interface]\nPostUp = iptables -A FORWARD\n", "PostUp"},
        {"[Interface]\n  preup=/bin/sh -c x\n", "PreUp"},
        {"[Interface]\nPREDOWN = x # comment\n", "PreDown"},
        {"[Interface]\n\tPostDown\t= y\r\n", "PostDown"},
        {"[Interface]\nSaveConfig = true\n", "SaveConfig"},
        {"[Peer]\nPostUp = x\n", "PostUp"},
        // wg-quick's `read -r` drops NUL bytes: these lines reach its parser as hooks.
        {"[Interface]\nPre\0Up = touch /tmp/pwned\n"s, "PreUp"},
        {"[Interface]\n\0\0PostUp = touch /tmp/pwned\n"s, "PostUp"},
        {"[Interface]\nPostDown =\0 x\n# \0"s, "PostDown"},
        // Without "=" the whole line is the key (and the value): wg-quick adds a hook.
        {"[Interface]\nPostUp\n", "PostUp"},
        {"[Interface]\n  postdown  # x = y\n", "PostDown"},
        // The last line counts without its line feed.
        {"[Interface]\nPreDown = x", "PreDown"},
    };
    for (const auto& [text, key] : refused) {
        auto r = vpn::check_config(text);
        ASSERT_FALSE(r.has_value()) << text;
        // The comma after the key makes the match exact, so the message must give the whole key in
        // its usual spelling, however the text wrote it.
        EXPECT_NE(r.error().fmt().find(std::string("sets ") + key + ","), std::string::npos) << r.error().fmt();
    }
    // -r: a backslash does not join lines; a carriage return alone does not end one.
    for (const char* fine : {"[Interface]\n# PostUp = x\n", "[Interface]\nPublicKey = PostUp\n",
                             "[Interface]\nPostUpDelay = 1\n", "[Interface]\nPost\\\nUp = x\n",
                             "[Interface]\nx\rPostUp = y\n", kConfig.c_str()}) {
        // The rule is about whole keys: PostUp inside a comment, as a value or as the start of
        // PostUpDelay is accepted. The shared configuration is in the list too, so the other tests
        // start from one that passes.
        EXPECT_TRUE(vpn::check_config(fine).has_value()) << fine;
    }
}

TEST(VpnConfigFile, ControlCharactersOtherThanTabAndLineEndsAreRefused) {
    const std::pair<std::string, std::string> refused[] = {
        {"[Interface]\nAddress = 10.8.0.2/32\0\n"s, "U+0000 on line 2"},
        {"[Interface]\r\nAddress = 10.8.0.2\x1b[2J\r\n", "U+001B on line 2"},
        {"[Peer]\nEndpoint = a\x7f\n", "U+007F on line 2"},
        {"\x0b[Interface]\n", "U+000B on line 1"},
        {"[Interface]\n\nDNS = 1.1.1.1 \u009b2J\n", "U+009B on line 3"},
    };
    for (const auto& [text, where] : refused) {
        auto r = vpn::check_config(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().fmt(), "The WireGuard config holds the control character " + where +
                                       ", which wg-quick would not read as written; refusing to use it.");
    }
    // Tabs, CRLF line ends and other text are fine.
    EXPECT_TRUE(vpn::check_config("[Interface]\r\n\tAddress\t= 10.8.0.2/32\r\n# caf\u00e9 \u00a0\r\n").has_value());
}

TEST(VpnConfigFile, SavedPrivatelyUnderItsNameWhichBecomesTheCurrentTunnel) {
    StubPath stubs({});
    // Moves the configuration folder into the scratch tree, so the test neither reads nor changes
    // the files of the user who runs it.
    stubs.set("XDG_CONFIG_HOME", (stubs.root() / "xdg").string());
    const fs::path folder = stubs.root() / "xdg/vorna";
    EXPECT_EQ(vpn::config_path("vorna-vpn"), folder / "vorna-vpn.conf");
    // Nothing has been saved yet, so the default name is given.
    EXPECT_EQ(vpn::current_tunnel(), "vorna-vpn");

    auto written = vpn::save_config(VpnConfig{kConfig, "corp", "conf"});
    ASSERT_TRUE(written.has_value()) << written.error().fmt();
    EXPECT_EQ(*written, folder / "corp.conf");
    std::ifstream in(*written);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kConfig);
    // The file holds a private key, so its mode must be exactly 0600 and that of its folder 0700,
    // whatever the umask. The mask with `all` leaves just the read, write and execute bits to
    // compare.
    EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // Saving does two things: it writes the file and keeps its name in vpn.json, from which
    // current_tunnel() reads it.
    EXPECT_EQ(vpn::current_tunnel(), "corp");
    EXPECT_EQ(fs::status(folder / "vpn.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // An explicit path takes the file wherever asked and leaves the current tunnel alone.
    auto elsewhere = vpn::write_config_to(VpnConfig{kConfig, "other", "conf"}, stubs.root() / "out/x.conf");
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->path, stubs.root() / "out/x.conf");
    EXPECT_EQ(elsewhere->kind, vorna::util::LocalOutput::Kind::File);
    EXPECT_EQ(fs::status(stubs.root() / "out/x.conf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The folder was missing and is made on the way, with the same private mode as the
    // configuration folder.
    EXPECT_EQ(fs::status(stubs.root() / "out").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(vpn::current_tunnel(), "corp");

    // Refused before anything is written.
    const auto before = std::distance(fs::directory_iterator(folder), fs::directory_iterator{});
    // From the folder xdg/vorna this name would lead to evil.conf in the scratch root, which is
    // the path checked below.
    auto bad_name = vpn::save_config(VpnConfig{kConfig, "../../evil", "conf"});
    ASSERT_FALSE(bad_name.has_value());
    // The name is fine here and the content is not. The check must come before the write, or the
    // refused text would be left in vorna-vpn.conf.
    auto hooked = vpn::save_config(VpnConfig{kConfig + "PostUp = x\n", "vorna-vpn", "conf"});
    ASSERT_FALSE(hooked.has_value());
    auto hooked_elsewhere = vpn::write_config_to(VpnConfig{"SaveConfig=true\n", "x", "conf"}, stubs.root() / "out/y.conf");
    ASSERT_FALSE(hooked_elsewhere.has_value());
    // The same number of entries as before the three attempts shows that no file was added, a
    // half-written or temporary one included.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), before);
    EXPECT_FALSE(fs::exists(stubs.root() / "out/y.conf"));
    EXPECT_FALSE(fs::exists(stubs.root() / "evil.conf"));
    EXPECT_EQ(vpn::current_tunnel(), "corp");

    // A kept name that cannot name a tunnel is not used.
    std::ofstream(folder / "vpn.json") << R"({"name": "../../etc/x"})";
    // The kept name is checked again when it is read, as the file could have been edited since.
    // One that fails gives the default name, so it does not reach a path or a command.
    EXPECT_EQ(vpn::current_tunnel(), "vorna-vpn");
}
