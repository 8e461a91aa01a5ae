// The viewer installer against stand-in programs on a test PATH: distribution
// detection under a replaceable root, the command runner, the sudo check, the
// viewer's version and options, the installation steps and the launch.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stub_programs.hpp"
#include "util/temp_file.hpp"
#include "viewer/cleanup.hpp"
#include "viewer/viewer.hpp"

namespace viewer = vorna::viewer;
namespace fs = std::filesystem;
using vorna::Error;
using vorna::testing::StubPath;
using namespace std::chrono_literals;

namespace {

// A host whose distribution files are written under a scratch root.
struct FakeHost {
    // Takes the place of / when the distribution files are looked up.
    fs::path root;
    viewer::Host host;
    // root_user fixes what is_root answers, whoever runs the tests, so both the direct and the
    // sudo commands can be exercised. etc/ starts empty: until file() is called the host has no
    // recognisable distribution.
    explicit FakeHost(const fs::path& scratch, bool root_user = true) : root(scratch / "root") {
        fs::create_directories(root / "etc");
        host.root = root;
        host.is_root = [root_user] { return root_user; };
        host.viewer_file_lifetime = 2s;  // long enough for a loaded machine to start the stand-in viewer
    }
    // Replaces the whole file, so a loop can switch the distribution between cases. rel has to be
    // relative, because joining an absolute path would discard root and name the real file; its
    // folder must exist already.
    FakeHost& file(const std::string& rel, const std::string& text) {
        std::ofstream(root / rel) << text;
        return *this;
    }
};

// The capture works on the descriptor, so it also holds what child processes write to an inherited
// standard output. Captures can't be nested. A failed ASSERT in body leaves only body, so the
// capture is still ended here.
std::string captured(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // Skips entries of /proc that are not processes, and processes that went away during the
        // walk.
        if (!std::getline(stat, text)) continue;
        // The command name stands in parentheses and may itself contain spaces or parentheses, so
        // the fields are read from after the last one. In "42 (a) b) Z 7 0" that leaves " Z 7 0":
        // state Z, parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // The parent check keeps zombies that belong to other processes out of the count.
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
            ++count;
        }
    }
    return count;
}

}  // namespace

TEST(DetectDistro, ReadsOsReleaseThenTheFallbackFiles) {
    struct Case {
        const char* os_release;  // nullptr: no such file
        const char* extra;       // another file present under etc/, or nullptr
        std::optional<std::string> expected;
    };
    // The Debian family is reported as "ubuntu", Debian itself included. Names count in either
    // letter case. ID=arch names neither family, so the marker file under etc/ decides, and
    // without one there is no answer.
    const Case cases[] = {
        {"ID=fedora\nNAME=\"Fedora Linux\"\n", nullptr, "fedora"},
        {"ID=ubuntu\nID_LIKE=debian\n", nullptr, "ubuntu"},
        {"NAME=\"Debian GNU/Linux\"\n", nullptr, "ubuntu"},
        {"NAME=\"DEBIAN remix of FEDORA\"\n", nullptr, "fedora"},  // both families: Fedora wins
        {"ID=arch\n", "debian_version", "ubuntu"},
        {"ID=arch\n", "fedora-release", "fedora"},
        {nullptr, "debian_version", "ubuntu"},
        {"ID=arch\n", nullptr, std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    StubPath stubs({});
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets a root of its own, 0/root, 1/root and so on, so a marker file from one
        // case can't decide the next.
        FakeHost fake(stubs.root() / std::to_string(i++));
        if (c.os_release) fake.file("etc/os-release", c.os_release);
        if (c.extra) fake.file(std::string("etc/") + c.extra, "12\n");
        EXPECT_EQ(viewer::detect_distro(fake.host), c.expected) << (c.os_release ? c.os_release : "(none)");
    }
}

TEST(AutoResize, ModesAndViewerArguments) {
    EXPECT_EQ(viewer::parse_auto_resize("auto"), viewer::AutoResize::Always);
    EXPECT_EQ(viewer::parse_auto_resize("always"), viewer::AutoResize::Always);
    EXPECT_EQ(viewer::parse_auto_resize("never"), viewer::AutoResize::Never);
    // The match is exact: other letter case, a leading space and the empty string are refused, and
    // the message quotes the input unchanged.
    for (const char* bad : {"Auto", "NEVER", "", " always"}) {
        auto r = viewer::parse_auto_resize(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error().is(Error::Kind::Installer));
        EXPECT_EQ(r.error().fmt(),
                  fmt::format("Invalid auto-resize mode '{}': expected 'auto', 'always' or 'never'.", bad));
    }
    using V = std::vector<std::string>;
    // The third argument tells whether the viewer knows the option. When it is false the option is
    // left out whatever the mode, and the connection file stays the last argument.
    EXPECT_EQ(viewer::viewer_args("remote-viewer", viewer::AutoResize::Always, true, "/tmp/x.vv"),
              (V{"remote-viewer", "--auto-resize=always", "/tmp/x.vv"}));
    EXPECT_EQ(viewer::viewer_args("remote-viewer", viewer::AutoResize::Never, true, "/tmp/x.vv"),
              (V{"remote-viewer", "--auto-resize=never", "/tmp/x.vv"}));
    EXPECT_EQ(viewer::viewer_args("remote-viewer", viewer::AutoResize::Always, false, "/tmp/x.vv"),
              (V{"remote-viewer", "/tmp/x.vv"}));
}

TEST(InstallerRun, PrintsTheLineAndReportsEachWayOfFailing) {
    StubPath stubs({"apt"});
    stubs.set("STUB_FAIL", "apt update");
    std::string out = captured([] { EXPECT_TRUE(viewer::run({"apt", "install", "-y", "x"}).has_value()); });
    EXPECT_EQ(out, "Running: apt install -y x\n");

    // Declared outside the lambdas because captured() returns just the printed text; each run
    // stores its status here.
    vorna::Status r;
    out = captured([&] { r = viewer::run({"apt", "update"}); });
    EXPECT_EQ(out, "Running: apt update\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Error::Kind::Installer));
    EXPECT_EQ(r.error().fmt(), "Command failed: apt update");

    captured([&] { r = viewer::run({"no-such-program-here", "--flag"}); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), "Command not found: no-such-program-here");  // the program alone

    // Death by a signal is reported like a non-zero exit. The message joins the arguments with
    // spaces and adds no quotes.
    captured([&] { r = viewer::run({"/bin/sh", "-c", "kill -TERM $$"}); });  // ended by a signal
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), "Command failed: /bin/sh -c kill -TERM $$");

    // The file is created without an execute bit, so starting it is refused even for root. The
    // program exists, so the message says failed, not "not found", and carries the system's
    // reason.
    const fs::path not_executable = stubs.root() / "plain-file";
    std::ofstream(not_executable) << "data\n";
    captured([&] { r = viewer::run({not_executable.string()}); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), fmt::format("Command failed: {} (Permission denied)", not_executable.string()));
    EXPECT_EQ(stubs.lines(), (std::vector<std::string>{"apt install -y x", "apt update"}));
}

TEST(SudoAvailable, OnlyWhenSudoRunsWithoutAPassword) {
    StubPath stubs({"sudo"});
    // With -n sudo fails where it would otherwise prompt, so the check can't hang waiting for a
    // password.
    EXPECT_TRUE(viewer::sudo_available());
    stubs.set("STUB_SUDO_PASSWORD", "1");
    EXPECT_FALSE(viewer::sudo_available());
    stubs.remove("sudo");
    EXPECT_FALSE(viewer::sudo_available());
    EXPECT_EQ(stubs.lines(), (std::vector<std::string>{"sudo -n true", "sudo -n true"}));
}

TEST(RemoteViewer, VersionAndAutoResizeSupport) {
    StubPath stubs({"remote-viewer"});
    EXPECT_EQ(viewer::remote_viewer_version(), "11.0");
    stubs.set("STUB_VIEWER_VERSION", "  remote-viewer, build 2024-05 ");
    EXPECT_EQ(viewer::remote_viewer_version(), "remote-viewer, build 2024-05");  // no digits.digits: the whole answer
    stubs.set("STUB_VIEWER_VERSION", "remote-viewer version 7.12.3");
    // The first pair of numbers joined by a dot is taken, so 7.12.3 gives 7.12.
    EXPECT_EQ(viewer::remote_viewer_version(), "7.12");
    stubs.set("STUB_VIEWER_VERSION", "");
    EXPECT_EQ(viewer::remote_viewer_version(), std::nullopt);  // silent
    // A good answer is put back first, so that the exit status alone can be why the next check
    // finds no version.
    stubs.set("STUB_VIEWER_VERSION", "remote-viewer version 11.0");
    stubs.set("STUB_FAIL", "remote-viewer --version");
    EXPECT_EQ(viewer::remote_viewer_version(), std::nullopt);  // not 0

    // The failing --version is still in force here and must not make the option look unsupported.
    EXPECT_TRUE(viewer::viewer_supports_auto_resize("remote-viewer"));
    stubs.set("STUB_VIEWER_NO_AUTO_RESIZE", "1");
    EXPECT_FALSE(viewer::viewer_supports_auto_resize("remote-viewer"));
    stubs.remove("remote-viewer");
    EXPECT_EQ(viewer::remote_viewer_version(), std::nullopt);
    EXPECT_FALSE(viewer::viewer_supports_auto_resize("remote-viewer"));
}

TEST(ViewerStatus, UnsupportedHostOrWhetherTheViewerAnswers) {
    StubPath stubs({"remote-viewer"});
    FakeHost none(stubs.root() / "none");
    auto s = viewer::viewer_status(none.host);
    EXPECT_FALSE(s.remote_viewer_found);
    EXPECT_EQ(s.error, "Unsupported Linux distribution: None");

    FakeHost debian(stubs.root() / "debian");
    debian.file("etc/debian_version", "12.5\n");
    s = viewer::viewer_status(debian.host);
    EXPECT_TRUE(s.remote_viewer_found);
    EXPECT_EQ(s.error, std::nullopt);
    // On a supported host a missing viewer is an ordinary result, so the error stays empty.
    stubs.remove("remote-viewer");
    s = viewer::viewer_status(debian.host);
    EXPECT_FALSE(s.remote_viewer_found);
    EXPECT_EQ(s.error, std::nullopt);
}

TEST(InstallVirtViewer, CommandsPerFamilyAndUser) {
    struct Case {
        const char* name;
        const char* os_release;
        bool root_user;
        const char* fail;      // STUB_FAIL
        bool sudo_password;    // sudo wants a password
        std::vector<std::string> calls;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"debian as root", "ID=debian\n", true, "", false,
         {"apt update", "apt install -y virt-viewer"}, std::nullopt},
        {"fedora as a user", "ID=fedora\n", false, "", false,
         {"sudo -n true", "sudo dnf install -y virt-viewer", "dnf install -y virt-viewer"}, std::nullopt},
        {"ubuntu as a user", "ID=ubuntu\n", false, "", false,
         {"sudo -n true", "sudo apt update", "apt update", "sudo apt install -y virt-viewer",
          "apt install -y virt-viewer"},
         std::nullopt},
        {"sudo wants a password", "ID=ubuntu\n", false, "", true, {"sudo -n true"},
         "This installation requires sudo privileges. Please ensure you can run sudo commands."},
        {"update fails", "ID=ubuntu\n", true, "apt update", false, {"apt update"}, "Command failed: apt update"},
        {"install fails", "ID=fedora\n", true, "dnf install*", false, {"dnf install -y virt-viewer"},
         "Command failed: dnf install -y virt-viewer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each case starts with an empty log. remote-viewer is left out on purpose,
        // because a working one would end an unforced installation before any of these commands.
        StubPath stubs({"sudo", "apt", "dnf"});
        stubs.set("STUB_FAIL", c.fail);
        if (c.sudo_password) stubs.set("STUB_SUDO_PASSWORD", "1");
        FakeHost fake(stubs.root(), c.root_user);
        fake.file("etc/os-release", c.os_release);
        vorna::Status r;
        const std::string out = captured([&] { r = viewer::install_virt_viewer(false, fake.host); });
        EXPECT_EQ(stubs.lines(), c.calls);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is(Error::Kind::Installer));
            EXPECT_EQ(r.error().fmt(), *c.error);
            // A failed installation must not also announce success.
            EXPECT_EQ(out.find("installation completed"), std::string::npos);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().fmt();
            const bool fedora = std::string(c.os_release) == "ID=fedora\n";
            std::string expected = fmt::format("Installing virt-viewer on {}...\n", fedora ? "fedora" : "ubuntu");
            expected += fedora ? "Installing virt-viewer on Fedora...\n" : "Installing virt-viewer on Ubuntu/Debian...\n";
            // Only the opening is compared exactly, since the "Running:" lines come after it; the
            // closing message is searched for separately.
            EXPECT_EQ(out.substr(0, expected.size()), expected);
            EXPECT_NE(out.find("virt-viewer installation completed!\n"
                               "You can now use 'virt-viewer' and 'remote-viewer' commands.\n"),
                      std::string::npos);
        }
    }
}

TEST(InstallVirtViewer, AWorkingViewerIsKeptUnlessForcedAndAnUnknownHostIsRefused) {
    StubPath stubs({"apt", "remote-viewer"});
    FakeHost fake(stubs.root());
    // No distribution file has been written yet, so this call is refused as an unsupported
    // platform, a different kind from a failed command.
    auto r = viewer::install_virt_viewer(false, fake.host);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Error::Kind::UnsupportedPlatform));
    EXPECT_EQ(r.error().fmt(), "Linux distribution None is not supported. Supported: Fedora, Ubuntu/Debian");

    fake.file("etc/debian_version", "12\n");
    const std::string out = captured([&] { EXPECT_TRUE(viewer::install_virt_viewer(false, fake.host)); });
    EXPECT_EQ(out, "Installing virt-viewer on ubuntu...\n");
    // This is the log of both calls so far. Its single line belongs to the second one, which shows
    // that the refused call started nothing and that a viewer that answers stops the installation
    // before apt.
    EXPECT_EQ(stubs.lines(), std::vector<std::string>{"remote-viewer --version"});

    captured([&] { EXPECT_TRUE(viewer::install_virt_viewer(true, fake.host)); });
    // The log keeps growing through the test, so the forced installation is recognised by its last
    // line. The host counts as root, hence no sudo.
    EXPECT_EQ(stubs.lines().back(), "apt install -y virt-viewer");
}

class LaunchViewer : public ::testing::Test {
protected:
    // Must stay the first member: fake and tmp are built from its root, and members are
    // initialised in the order they are declared.
    StubPath stubs{{"remote-viewer"}};
    FakeHost fake{stubs.root()};
    fs::path tmp = stubs.root() / "tmp";

    void SetUp() override {
        fake.file("etc/os-release", "ID=ubuntu\n");
        fs::create_directory(tmp);
        // Private files go to this folder, which starts empty, so the tests can find a leftover by
        // checking that it is empty again.
        stubs.set("TMPDIR", tmp.string());
    }
    void TearDown() override { viewer::wait_for_viewers(); }

    // The viewer's logged launch (not its --version or --help), once it is there
    // (within two minutes: a busy machine starts the stand-in slowly).
    std::optional<nlohmann::json> launch_call() {
        // Polls because the viewer runs on its own after launch_viewer has returned. 6000 pauses
        // of 20 ms make up the two minutes.
        for (int i = 0; i < 6000; ++i) {
            for (const auto& c : stubs.calls()) {
                // The size is checked first, as back() needs a non-empty array. The earliest match
                // wins, so a test with two launches has to clear the log between them.
                if (c["args"].size() > 0 && c["args"].back().get<std::string>().ends_with(".vv")) return c;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
};

TEST_F(LaunchViewer, WritesAPrivateFileStartsTheViewerAndRemovesTheFileLater) {
    const std::string content = "[virt-viewer]\ntype=spice\npassword=secret\n";
    std::string out = captured([&] { EXPECT_TRUE(viewer::launch_viewer(content, "", false, "auto", fake.host)); });
    // An empty desktop name is shown as "Unknown".
    EXPECT_EQ(out, "Launching remote-viewer for desktop: Unknown\nremote-viewer launched successfully\n");
    auto call = launch_call();
    ASSERT_TRUE(call.has_value());
    ASSERT_EQ(call->at("args").size(), 2u);
    EXPECT_EQ(call->at("args")[0], "--auto-resize=always");
    const fs::path file = call->at("args")[1].get<std::string>();
    EXPECT_EQ(file.parent_path(), tmp);
    const std::string name = file.filename().string();
    // Four characters of ".tmp", six that vary and three of ".vv": 13 in all.
    EXPECT_TRUE(name.starts_with(".tmp") && name.size() == 4 + 6 + 3) << name;
    EXPECT_EQ(call->at("file"), content);
    EXPECT_EQ(call->at("mode"), "0o600");
    // Comes after the launch has been logged, because once this returns the file is gone and only
    // the log can tell about it.
    viewer::wait_for_viewers();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(tmp));
    // The viewer has ended by now; it was reaped, not left as a zombie.
    int zombies = 1;
    // The viewer may be reaped a little later than its file is removed, so the count is repeated
    // until it reaches zero or two minutes have passed. zombies keeps the last count for the check
    // below.
    for (int i = 0; i < 6000 && (zombies = zombie_children()) > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(zombies, 0);
}

TEST_F(LaunchViewer, ViewerOutputReachesTheTerminalOnlyWithDebug) {
    stubs.set("STUB_VIEWER_NO_AUTO_RESIZE", "1");
    std::string out = captured([&] {
        EXPECT_TRUE(viewer::launch_viewer("x", "win11", false, "never", fake.host));
        // Waiting inside the capture gives the viewer time to write; checking right after the
        // launch could miss output that should not be there.
        ASSERT_TRUE(launch_call().has_value());
    });
    EXPECT_EQ(out, "Launching remote-viewer for desktop: win11\nremote-viewer launched successfully\n");
    auto call = launch_call();
    EXPECT_EQ(call->at("args").size(), 1u);  // no --auto-resize without support
    viewer::wait_for_viewers();
    // launch_call() returns the first launch in the log, so without this the second wait would be
    // satisfied at once by the old entry.
    fs::remove(stubs.root() / "calls.jsonl");

    out = captured([&] {
        EXPECT_TRUE(viewer::launch_viewer("x", "win11", true, "never", fake.host));
        ASSERT_TRUE(launch_call().has_value());
    });
    // The viewer writes on its own schedule, so its line may fall anywhere among the launcher's;
    // the text is searched for, not compared whole.
    EXPECT_NE(out.find("remote-viewer stand-in: connected"), std::string::npos) << out;
}

TEST_F(LaunchViewer, TheDesktopNameIsShownPrintable) {
    // A name from the platform that would set the window title, clear the screen
    // and forge a line of its own reaches the terminal as text.
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    // Each control character becomes one U+FFFD and the printable rest of a sequence stays: ESC
    // ]0;owned BEL turns into a mark, "]0;owned" and a mark. CR and LF give two marks. U+009B
    // takes two bytes in UTF-8 but gives one mark, so characters are replaced, not bytes.
    std::string out = captured([&] {
        EXPECT_TRUE(viewer::launch_viewer("x", "lab\x1b]0;owned\x07\x1b[2J\r\nerror: fake\u009b", false, "auto",
                                             fake.host));
        ASSERT_TRUE(launch_call().has_value());
    });
    EXPECT_EQ(out, "Launching remote-viewer for desktop: lab" + R + "]0;owned" + R + R + "[2J" + R + R +
                       "error: fake" + R + "\nremote-viewer launched successfully\n");
}

TEST_F(LaunchViewer, FailuresLeaveNoFileAndStartNothing) {
    struct Case {
        const char* name;
        const char* mode;
        const char* os_release;
        std::function<void()> arrange;
        Error::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"bad mode", "Auto", "ID=ubuntu\n", [] {}, Error::Kind::Installer,
         "Invalid auto-resize mode 'Auto': expected 'auto', 'always' or 'never'."},
        {"unknown distribution", "auto", "ID=arch\n", [] {}, Error::Kind::UnsupportedPlatform,
         "Linux distribution None is not supported for remote-viewer launch"},
        {"silent viewer", "auto", "ID=ubuntu\n", [&] { stubs.set("STUB_VIEWER_VERSION", ""); },
         Error::Kind::Installer, "remote-viewer is not installed. Install virt-viewer."},
        {"no viewer", "auto", "ID=ubuntu\n", [&] { stubs.remove("remote-viewer"); }, Error::Kind::Installer,
         "remote-viewer is not installed. Install virt-viewer."},
        {"no temporary folder", "auto", "ID=ubuntu\n",
         [&] {
             // Undoes the two cases before: the viewer is back and answers again, which leaves the
             // missing folder as the only reason to fail.
             stubs.add("remote-viewer");
             stubs.set("STUB_VIEWER_VERSION", "remote-viewer version 11.0");
             stubs.set("TMPDIR", (tmp / "missing").string());
         },
         Error::Kind::Installer, "tempfile: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, so the unknown distribution does not carry over to the next.
        fake.file("etc/os-release", c.os_release);
        c.arrange();
        auto r = viewer::launch_viewer("x", "d", false, c.mode, fake.host);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is(c.kind));
        EXPECT_EQ(r.error().fmt(), c.message);
        EXPECT_TRUE(fs::is_empty(tmp));
        // Version checks may be in the log; a line with .vv would mean that a viewer was started
        // on a connection file.
        for (const auto& line : stubs.lines()) EXPECT_EQ(line.find(".vv"), std::string::npos) << line;
    }
}

TEST(ViewerCleanup, CtrlCRemovesAFileHeldBeforeTheViewerStarted) {
    StubPath stubs({});
    const fs::path file = stubs.root() / "held.vv";
    std::ofstream(file) << "x";
    viewer::hold_viewer_file(file);
    // Called directly, in place of an actual Ctrl-C: it removes the files on the held list.
    vorna::util::remove_held_temporaries();
    EXPECT_FALSE(fs::exists(file));

    std::ofstream(file) << "x";
    viewer::hold_viewer_file(file);
    // Has to do two things, delete the file and take its name off the held list. The new file of
    // the same name below tests the second.
    viewer::discard_viewer_file(file);  // a failed launch removes it at once
    EXPECT_FALSE(fs::exists(file));
    std::ofstream(file) << "y";  // the name taken again: no longer Ctrl-C's to remove
    vorna::util::remove_held_temporaries();
    EXPECT_TRUE(fs::exists(file));
}

TEST(ViewerCleanup, CtrlCInAForkedChildRemovesOnlyTheChildsFiles) {
    StubPath stubs({});
    const fs::path parents = stubs.root() / "parent.vv";
    const fs::path childs = stubs.root() / "child.vv";
    std::ofstream(parents) << "x";
    // Held before the fork, so that the child's copy of the list contains it.
    viewer::hold_viewer_file(parents);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends through _exit, so it runs neither the rest of the test nor the destructor of
    // stubs, whose folder the parent still uses. Its result travels as the exit status, because a
    // failed expectation recorded in the child would be lost with it.
    if (pid == 0) {
        // The child's Ctrl-C clean-up: the parent's file is on the list it inherited.
        std::ofstream(childs) << "y";
        viewer::hold_viewer_file(childs);
        vorna::util::remove_held_temporaries();
        ::_exit(fs::exists(childs) ? 1 : 0);
    }
    int status = 0;
    // The child must have finished its clean-up before the parent's file is looked at, or the
    // check could pass too early.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's own file stayed";
    EXPECT_TRUE(fs::exists(parents)) << "the child removed its parent's file";
    // The child worked on its own copy of the list, so the parent's entry is still there and this
    // call removes the file.
    vorna::util::remove_held_temporaries();  // still the parent's to remove
    EXPECT_FALSE(fs::exists(parents));
}
