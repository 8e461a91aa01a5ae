// Child processes with a deadline: exit statuses, fed input, drained outputs,
// the kill at the deadline, and a grandchild that keeps a pipe open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "env_override.hpp"
#include "stub_programs.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

using namespace std::chrono_literals;
using vorna::util::ChildSpec;
using vorna::util::ChildStream;
using vorna::util::run_child;

namespace {

ChildSpec captured(std::vector<std::string> argv, std::chrono::nanoseconds timeout = 20s) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.out = ChildStream::Pipe;
    spec.err = ChildStream::Pipe;
    spec.timeout = timeout;
    return spec;
}

ChildSpec shell(const std::string& script, std::chrono::nanoseconds timeout = 20s) {
    return captured({"sh", "-c", script}, timeout);
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

TEST(Process, ExitStatusesAndStreams) {
    struct Case {
        const char* script;
        std::optional<int> code;
        const char* out;
        const char* err;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"exit 0", 0, "", ""},
        {"printf x; exit 255", 255, "x", ""},
        {"kill -9 $$", std::nullopt, "", ""},
        {"kill -TERM $$", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto r = run_child(shell(c.script));
        ASSERT_TRUE(r) << c.script;
        EXPECT_FALSE(r->timed_out) << c.script;
        EXPECT_EQ(r->exit_code(), c.code) << c.script;
        EXPECT_EQ(r->out, c.out) << c.script;
        EXPECT_EQ(r->err, c.err) << c.script;
        EXPECT_TRUE(r->drained) << c.script;
    }
}

TEST(Process, StartFailures) {
    ChildSpec empty;
    auto r = run_child(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::invalid_argument);

    r = run_child(captured({"vorna-no-such-program-here"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, InputIsFedThenClosed) {
    auto spec = captured({"cat"});
    spec.input = std::string("line one\nline two");
    auto r = run_child(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "line one\nline two");

    // Present but empty: a pipe that ends at once. Absent: the null device.
    for (bool present : {true, false}) {
        auto s = shell("cat; test -p /dev/stdin && echo pipe || echo other");
        if (present) s.input = std::string();
        auto q = run_child(s);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->out, present ? "pipe\n" : "other\n");
    }
}

TEST(Process, LargeStreamsAreDrainedWhileTheChildRuns) {
    // More than any pipe holds, on both streams and on the input at once.
    auto spec = shell("cat >/dev/null; head -c 3000000 /dev/zero; head -c 2500000 /dev/zero >&2");
    spec.input = std::string(4 << 20, 'x');
    std::size_t dropped = 0;
    spec.out_sink = [&](std::string_view chunk) { dropped += chunk.size(); };
    auto r = run_child(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code(), 0);
    EXPECT_EQ(dropped, 3000000u);
    EXPECT_TRUE(r->out.empty());  // handed to the sink, not kept
    EXPECT_EQ(r->err.size(), 2500000u);
}

TEST(Process, InputTheChildNeverReadsIsDroppedWithoutSigpipe) {
    // With SIGPIPE's default action a broken pipe would end this process (earlier
    // tests in the same process may have set it otherwise).
    auto previous = signal(SIGPIPE, SIG_DFL);
    auto spec = shell("exit 5");
    spec.input = std::string(8 << 20, 'y');
    auto r = run_child(spec);
    signal(SIGPIPE, previous);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code(), 5);
}

TEST(Process, ChildStartsWithSigpipeAtItsDefault) {
    // The command line ignores SIGPIPE; its children must not inherit that.
    auto previous = signal(SIGPIPE, SIG_IGN);
    auto r = run_child(shell("grep SigIgn /proc/self/status"));
    signal(SIGPIPE, previous);
    ASSERT_TRUE(r);
    auto hex = r->out.substr(r->out.find(':') + 1);
    const unsigned long long ignored = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Process, KilledAndReapedAtTheDeadline) {
    for (auto timeout : {std::chrono::nanoseconds(150ms), std::chrono::nanoseconds(0)}) {
        std::string pid_text;
        auto spec = shell("echo $$ >&2; exec sleep 30", timeout);
        spec.err_sink = [&](std::string_view chunk) { pid_text.append(chunk); };
        const auto start = std::chrono::steady_clock::now();
        auto r = run_child(spec);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->timed_out);
        EXPECT_EQ(r->exit_code(), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far from the child's 30 s
        if (!pid_text.empty()) EXPECT_FALSE(process_exists(std::stoi(pid_text))) << "not reaped";
    }
}

// The caller's stop check ends the wait for a child long before its deadline: the
// child is killed and reaped; asked before the start, no child starts at all.
TEST(Process, StopCheckKillsTheChildOrNeverStartsIt) {
    std::string pid_text;
    auto spec = shell("echo $$ >&2; exec sleep 30", 60s);
    spec.err_sink = [&](std::string_view chunk) { pid_text.append(chunk); };
    int asked = 0;
    spec.should_stop = [&] { return ++asked > 1 && !pid_text.empty(); };
    auto r = run_child(spec);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status_or_signal(), -SIGKILL);
    ASSERT_FALSE(pid_text.empty());
    EXPECT_FALSE(process_exists(std::stoi(pid_text))) << "not reaped";

    const auto marker = std::filesystem::temp_directory_path() / ("vorna-stop-" + std::to_string(::getpid()));
    spec = shell("touch '" + marker.string() + "'");
    spec.should_stop = [] { return true; };
    r = run_child(spec);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the child ran";
}

TEST(Process, AGrandchildHoldingAPipeDoesNotHoldTheCaller) {
    auto spec = shell("sleep 30 >&2 & echo $! >&2; exit 4", 20s);
    spec.drain_grace = 100ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_child(spec);
    ASSERT_TRUE(r);
    const pid_t grandchild = std::stoi(r->err);
    ::kill(grandchild, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code(), 4);
    EXPECT_FALSE(r->drained);

    // The deadline bounds the drain as well, whatever the grace.
    spec = shell("sleep 30 >&2 & echo $! >&2; exit 6", 300ms);
    spec.drain_grace = std::chrono::milliseconds(60000);
    r = run_child(spec);
    ASSERT_TRUE(r);
    ::kill(std::stoi(r->err), SIGKILL);
    EXPECT_EQ(r->exit_code(), 6);
    EXPECT_FALSE(r->drained);
}

TEST(Process, StandardInputIsSharedOnlyWhenAsked) {
    // Standard input of this process becomes a pipe holding one line for the test's length.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
    ::close(fds[1]);
    const int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ChildSpec spec = shell("read line; echo \"got:$line\"");
    auto by_default = run_child(spec);  // the null device: nothing to read
    spec.in = ChildStream::Inherit;
    auto shared = run_child(spec);
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(by_default.has_value());
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(by_default->out, "got:\n");
    EXPECT_EQ(shared->out, "got:hello\n");
}

TEST(Process, StartedChildRunsInItsOwnGroupWhenAsked) {
    ChildSpec spec;
    spec.argv = {"sleep", "30"};
    spec.out = ChildStream::Pipe;  // nobody would read it: the null device instead
    spec.own_process_group = true;
    auto pid = vorna::util::start_child(spec);
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(::getpgid(*pid), *pid);
    ::kill(*pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFSIGNALED(status));

    spec.argv = {"no-such-program-at-all"};
    auto missing = vorna::util::start_child(spec);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, FindProgramSkipsWhatCannotRun) {
    namespace fs = std::filesystem;
    vorna::testing::StubPath stubs({"wg-quick"});
    const fs::path other = stubs.root() / "other";
    fs::create_directory(other);
    std::ofstream(other / "tool") << "#!/bin/sh\n";
    ::chmod((other / "tool").c_str(), 0644);  // not executable
    fs::create_directory(other / "wg");       // a folder, not a program
    stubs.set("PATH", other.string() + "::" + stubs.bin().string());
    using vorna::util::find_program;
    EXPECT_EQ(find_program("wg-quick"), stubs.bin() / "wg-quick");
    EXPECT_EQ(find_program("tool"), std::nullopt);
    EXPECT_EQ(find_program("wg"), std::nullopt);
    EXPECT_EQ(find_program(""), std::nullopt);
    EXPECT_EQ(find_program((stubs.bin() / "wg-quick").string()), stubs.bin() / "wg-quick");
    EXPECT_EQ(find_program((other / "tool").string()), std::nullopt);
}
TEST(Process, StatusOrSignalGivesNegatedSignalNumbers) {
    struct Case {
        const char* script;
        std::chrono::nanoseconds timeout;
        int code;
    } cases[] = {
        {"exit 3", 20s, 3},
        {"kill -TERM $$", 20s, -SIGTERM},
        {"exec sleep 30", 100ms, -SIGKILL},
    };
    for (const auto& c : cases) {
        auto r = run_child(shell(c.script, c.timeout));
        ASSERT_TRUE(r) << c.script;
        EXPECT_EQ(r->status_or_signal(), c.code) << c.script;
    }
}

TEST(Process, OutputCanGoToOurStandardErrorAndInputCanBeOurs) {
    // Our standard input for the length of the test: a pipe holding one line.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "fed\n", 4), 4);
    ::close(fds[1]);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);

    ChildSpec spec;
    spec.argv = {"sh", "-c", "cat; echo to-our-stderr"};
    spec.out = ChildStream::Stderr;
    spec.in = ChildStream::Inherit;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = run_child(spec);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code(), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "fed\nto-our-stderr\n");
}

// Output sent to our standard error finds it closed when the caller closed it, and
// when its number is one of this library's own (where a host closed it): never that
// descriptor of ours in its place, and the child still starts.
TEST(Process, OutputForAStandardErrorThatIsNotTheCallersFindsItClosed) {
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    for (const bool held_by_us : {false, true}) {
        SCOPED_TRACE(held_by_us ? "the library's own descriptor on 2" : "2 closed");
        ::close(STDERR_FILENO);
        vorna::util::UniqueFd ours;
        if (held_by_us) {
            ours.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(ours.get(), STDERR_FILENO);
        }
        ChildSpec spec;
        spec.argv = {"sh", "-c", "if [ -e /proc/self/fd/1 ]; then exit 3; fi; exit 4"};
        spec.out = ChildStream::Stderr;
        auto r = run_child(spec);
        ours.reset();
        ::dup2(saved, STDERR_FILENO);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->exit_code(), 4);
    }
    ::close(saved);
}

// The API key and the passwords stay in this process: no child, whether run to its
// end or started and left, finds them in its environment; other variables reach it.
TEST(Process, ChildrenGetTheEnvironmentWithoutThisProcesssSecrets) {
    using vorna::test::EnvOverride;
    EnvOverride key("VORNA_API_KEY", "secret-key");
    EnvOverride password("NORDEL_PASSWORD", "secret-password");
    EnvOverride guest("VORNA_GUEST_PASSWORD", "secret-guest");
    EnvOverride user("NORDEL_USERNAME", "anna");
    EnvOverride other("VORNA_T_PASSED_ON", "kept");

    auto check = [](const std::string& listing, const char* how) {
        for (const char* secret : {"VORNA_API_KEY", "NORDEL_PASSWORD", "VORNA_GUEST_PASSWORD", "secret-"}) {
            EXPECT_EQ(listing.find(secret), std::string::npos) << how << ": " << secret;
        }
        EXPECT_NE(listing.find("\nVORNA_T_PASSED_ON=kept\n"), std::string::npos) << how << ": " << listing;
        EXPECT_NE(listing.find("\nNORDEL_USERNAME=anna\n"), std::string::npos) << how;
    };
    auto ran = run_child(shell("echo; env"));
    ASSERT_TRUE(ran);
    check(ran->out, "run_child");

    char folder[] = "/tmp/vorna-env-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path listing = std::filesystem::path(folder) / "env.txt";
    ChildSpec spec;
    spec.argv = {"sh", "-c", "{ echo; env; } > \"$0\"", listing.string()};
    auto started = vorna::util::start_child(spec);
    ASSERT_TRUE(started);
    int status = 0;
    ASSERT_EQ(::waitpid(*started, &status, 0), *started);
    std::ifstream in(listing);
    check(std::string(std::istreambuf_iterator<char>(in), {}), "start_child");
    std::filesystem::remove_all(folder);
}

// A child can be given variables of its own, set or removed, without this
// process's environment changing: what ssh-add is pointed at an agent with.
TEST(Process, AChildsOwnVariablesReplaceOrRemoveThisProcesssOnes) {
    using vorna::test::EnvOverride;
    EnvOverride replaced("VORNA_T_REPLACED", "ours");
    EnvOverride removed("VORNA_T_REMOVED", "ours too");
    EnvOverride kept("VORNA_T_KEPT", "kept");
    EnvOverride secret("NORDEL_PASSWORD", "secret-password");
    EnvOverride unset("VORNA_T_ADDED", nullptr);

    ChildSpec spec = shell("echo; env");
    spec.env = {{"VORNA_T_REPLACED", "the child's"},
                {"VORNA_T_REMOVED", std::nullopt},
                {"VORNA_T_ADDED", "new=with an equals sign"}};
    auto ran = run_child(spec);
    ASSERT_TRUE(ran);
    const std::string& listing = ran->out;
    EXPECT_NE(listing.find("\nVORNA_T_REPLACED=the child's\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("VORNA_T_REPLACED=ours"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("VORNA_T_REMOVED"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nVORNA_T_ADDED=new=with an equals sign\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nVORNA_T_KEPT=kept\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("secret-password"), std::string::npos) << listing;
    // This process's own are as they were.
    EXPECT_STREQ(std::getenv("VORNA_T_REPLACED"), "ours");
    EXPECT_STREQ(std::getenv("VORNA_T_REMOVED"), "ours too");
    EXPECT_EQ(std::getenv("VORNA_T_ADDED"), nullptr);
}
