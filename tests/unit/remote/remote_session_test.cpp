// RemoteSession through injected runners: the argument vectors, output cleaning,
// the retries of exec, the probe's verdicts and the guest family, and the
// command texts for Windows guests (there is no Windows guest here).
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "env_override.hpp"
#include "fake_guest.hpp"
#include "remote/session.hpp"
#include "ssh_client/ssh_client.hpp"
#include "standin.hpp"

namespace remote = vorna::remote;
namespace fs = std::filesystem;
using remote::Argv;
using vorna::test::EnvOverride;
using vorna::test::FakeGuest;
using vorna::test::a_route;

namespace {

// Routes are stored by the family probe: keep them out of the real configuration folder.
class GuestSession : public ::testing::Test {
protected:
    vorna::test::TempDir dir;
    EnvOverride xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    // Plays the runners: a test queues answers in captured (for run, probe and is_windows) and in
    // streamed (for exec), then reads what the session did from calls, sleeps and lines.
    FakeGuest guest;
};

TEST(SessionArgs, SshAndScpArgumentVectors) {
    FakeGuest g;
    auto s = g.session(a_route());
    // These options are common to ssh and scp, in a fixed order. BatchMode=yes makes ssh fail
    // where it would ask for a password, and ControlPath=none keeps it from sharing a connection.
    const Argv options = {"-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                          "-o", "ConnectTimeout=30", "-o", "ServerAliveInterval=30", "-o", "ControlMaster=no",
                          "-o", "ControlPath=none"};
    Argv ssh = {"ssh"};
    ssh.insert(ssh.end(), options.begin(), options.end());
    ssh.insert(ssh.end(), {"-p", "443", "-i", "/keys/id_ed25519", "bt-d1@vdi.example"});
    EXPECT_EQ(s.ssh_args(), ssh);
    // The command is one argument however many words it has, so its two blanks in a row arrive
    // unchanged.
    ssh.push_back("echo a b  c");
    EXPECT_EQ(s.ssh_args("echo a b  c"), ssh);

    Argv scp = {"scp"};
    scp.insert(scp.end(), options.begin(), options.end());
    // scp takes the port with -P, as its -p preserves file times. User and host are absent,
    // because for scp they belong to the path, as scp_target writes it.
    scp.insert(scp.end(), {"-P", "443", "-i", "/keys/id_ed25519"});
    EXPECT_EQ(s.scp_args(false), scp);
    // -O makes scp use the old SCP protocol instead of SFTP.
    scp.push_back("-O");
    EXPECT_EQ(s.scp_args(true), scp);

    EXPECT_EQ(g.session(a_route("windows")).scp_target("C:\\work\\jobs\\a.log"),
              "bt-d1@vdi.example:C:/work/jobs/a.log");
    EXPECT_EQ(s.scp_target("/srv/x"), "bt-d1@vdi.example:/srv/x");
}

TEST_F(GuestSession, RunDecodesCleansStandardOutputAndKeepsStandardError) {
    // The byte 82 is not valid UTF-8 here, so standard output is read as code page 850, where it
    // is é. The greeting is cut off up to and including the line "Enjoy.". Standard error is
    // judged separately: it is valid UTF-8 and keeps its CRs.
    guest.captured.push_back({"Welcome\r\nEnjoy.\r\nline1\r\ncaf\x82\r\n", "warn\r\n\xc3\xa9", 2, false});
    auto s = guest.session(a_route("posix"));
    auto out = s.run("ls", true, 5.0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 2);
    EXPECT_EQ(out->out, "line1\ncaf\xc3\xa9\n");   // CP850, CRs gone, greeting gone
    EXPECT_EQ(out->err, "warn\r\n\xc3\xa9");       // UTF-8, CRs kept
    EXPECT_EQ(guest.calls.at(0).argv, s.ssh_args("ls"));
    EXPECT_EQ(guest.calls.at(0).timeout, 5.0);

    guest.captured.push_back({"x", "y", 0, false});
    // With false as the second argument both texts are dropped, although the runner returned them.
    auto quiet = s.run("ls", false, std::nullopt);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->out, "");
    EXPECT_EQ(quiet->err, "");
}

TEST_F(GuestSession, RunnerFailureIsAnIoError) {
    guest.fail_to_start = true;
    auto s = guest.session(a_route("posix"));
    auto out = s.run("ls", true, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().fmt(), "I/O error: could not run ssh: No such file or directory");
    auto ex = s.exec("ls", std::nullopt, 1);
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().fmt(), "I/O error: could not run ssh: No such file or directory");
}

TEST_F(GuestSession, ARouteWhoseUserOrHostIsNotAPlainNameRunsNothing) {
    auto r = a_route("posix");
    r.host = "-oProxyCommand=touch /tmp/owned";
    // Building the session does not fail. run and exec refuse, and the empty call list shows that
    // they do so before a runner is asked.
    auto s = guest.session(r);
    auto out = s.run("id", true, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().fmt(),
              "Refusing to run ssh for desktop \"d1\": the bastion user or host is not a plain name");
    EXPECT_FALSE(s.exec("id", std::nullopt, 1));
    EXPECT_TRUE(guest.calls.empty());
}

TEST_F(GuestSession, ExecWrapsTheCommandForTheFamilyAndReturnsAtOnceWhenTheGuestWasReached) {
    // Four tries are allowed, yet one is used in each case: a marker, a code other than 0 or a
    // timeout is an answer. Exit 0 without the marker is what leads to a new try, as the next test
    // shows.
    struct Case {
        const char* what;
        remote::StreamedOutput answer;
    } cases[] = {
        {"exit 0 with the marker", {0, false, true}},
        {"a failing command", {3, false, true}},
        {"ssh failure", {255, false, false}},
        {"timeout", {-9, true, false}},
    };
    for (const auto& c : cases) {
        FakeGuest g;
        g.streamed.push_back(c.answer);
        auto s = g.session(a_route("posix"));
        auto out = s.exec("make test", 7.5, 4);
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(out->code, c.answer.code) << c.what;
        EXPECT_EQ(out->timed_out, c.answer.timed_out) << c.what;
        EXPECT_EQ(out->out, "");
        ASSERT_EQ(g.calls.size(), 1u) << c.what;
        // The marker goes out on standard error ahead of the command. With ; the command runs
        // whatever became of the echo, and the exit status is that of the command.
        EXPECT_EQ(g.command(0), "echo vorna-exec-started >&2; make test");
        EXPECT_EQ(g.calls[0].marker, "vorna-exec-started");
        EXPECT_EQ(g.calls[0].timeout, 7.5);
        EXPECT_TRUE(g.sleeps.empty());
    }
    guest.streamed.push_back({0, false, true});
    // The route already names the family, so no question is sent and the first call is the command
    // itself.
    auto win = guest.session(a_route("windows"));
    ASSERT_TRUE(win.exec("Get-Date", std::nullopt, 1));
    EXPECT_EQ(guest.command(0), "[Console]::Error.WriteLine('vorna-exec-started'); Get-Date");
}

TEST_F(GuestSession, ExecRetriesASessionThatNeverReachedTheGuest) {
    // Two sessions end with 0 but without the marker, then one reaches the guest. The pause
    // doubles from 2 seconds to 4.
    guest.streamed = {{0, false, false}, {0, false, false}, {0, false, true}};
    auto s = guest.session(a_route("posix"));
    auto out = s.exec("true", std::nullopt, 4);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 0);
    EXPECT_EQ(guest.calls.size(), 3u);
    EXPECT_EQ(guest.sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    EXPECT_EQ(guest.lines, (std::vector<std::string>{"  the session never reached the guest; retrying in 2s",
                                                     "  the session never reached the guest; retrying in 4s"}));
}

TEST_F(GuestSession, ExecGivesUpWith255AfterTheLastTry) {
    for (int tries : {4, 1, 0}) {
        // No answer is queued, so each run gets the fake guest's default, exit 0 without the
        // marker.
        FakeGuest g;
        auto s = g.session(a_route("posix"));
        auto out = s.exec("true", std::nullopt, tries);
        ASSERT_TRUE(out);
        // 255 is the code ssh itself uses for a failure; passing on the 0 of the last run would
        // look like success.
        EXPECT_EQ(out->code, 255);
        EXPECT_FALSE(out->timed_out);
        // Less than one try counts as one. Four tries have three pauses, of 2, 4 and 8 seconds; a
        // single try has none, since no pause follows the last one.
        const int expected = std::max(tries, 1);
        EXPECT_EQ(g.calls.size(), static_cast<std::size_t>(expected));
        std::vector<std::chrono::nanoseconds> pauses;
        for (int i = 1; i < expected; ++i) pauses.push_back(std::chrono::seconds(1 << i));
        EXPECT_EQ(g.sleeps, pauses);
        ASSERT_FALSE(g.lines.empty());
        EXPECT_EQ(g.lines.back(),
                  "  the session never reached the guest (" + std::to_string(expected) + " tries, exit 0, no output)");
    }
}

TEST_F(GuestSession, ProbeVerdicts) {
    std::string flood;
    while (flood.size() < (1u << 20)) flood += "line of a flood\r\n";
    // ok needs the marker in the output after the greeting. Without it, exit 0 means that only the
    // bastion answered. With another code the detail is the trimmed standard error, or standard
    // output if that is blank, or else the bare code, where -15 is shown as signal 15.
    struct Case {
        const char* what;
        remote::CapturedOutput answer;
        bool ok;
        std::string detail;
    } cases[] = {
        {"answered", {"vorna-probe-ok\n", "", 0, false}, true, "vorna-probe-ok"},
        {"timed out", {"", "", -9, true}, false, "timed out after 90s"},
        {"silent", {"", "", 0, false}, false, "the bastion answered but never reached the guest (exit 0, no output)"},
        {"refused", {"", "  ssh: connect to host 10.0.0.5 port 22: Connection refused\r\n", 255, false}, false,
         "ssh: connect to host 10.0.0.5 port 22: Connection refused"},
        {"failed without error text", {" no route \n", "", 1, false}, false, "no route"},
        // A session cut right after the login: no words on either stream.
        {"cut without a word", {"", "", 255, false}, false, "the session ended without an answer (exit 255)"},
        {"cut with blank lines only", {" \r\n", "\n", 1, false}, false, "the session ended without an answer (exit 1)"},
        {"ended by a signal", {"", "", -15, false}, false, "the session ended without an answer (signal 15)"},
        {"greeting only", {"Hello\nEnjoy.\n", "", 0, false}, false,
         "the bastion answered but never reached the guest (exit 0, no output)"},
        // ssh's lines may end in CR LF; the CRs are no part of the detail.
        {"lines ended by CR LF", {"", "Warning: x\r\nbt: Permission denied (publickey).\r\n", 255, false}, false,
         "Warning: x\nbt: Permission denied (publickey)."},
        {"output lines ended by CR LF", {"no\r\nroute\r\n", "", 1, false}, false, "no\nroute"},
        // A guest that prints much before the marker: the verdict holds, and the
        // detail of a failure is the end of what it printed.
        {"marker after a flood", {flood + "vorna-probe-ok\r\n", "", 0, false}, true, "vorna-probe-ok"},
        {"flood without the marker", {flood, "", 0, false}, false,
         "the bastion answered but never reached the guest (exit 0, no output)"},
        {"marker in the greeting of a flood", {"Hi vorna-probe-ok\nEnjoy.\n" + flood, "", 0, false}, false,
         "the bastion answered but never reached the guest (exit 0, no output)"},
        {"failure after a flood", {flood + "the end\r\n", "", 1, false}, false, "line of a flood\nthe end"},
    };
    for (const auto& c : cases) {
        FakeGuest g;
        g.captured.push_back(c.answer);
        auto s = g.session(a_route("posix"));
        auto p = s.probe();
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->ok, c.ok) << c.what;
        // Answers that hold the flood are at least 1 MiB long. Their detail may be cut at the
        // front, so only its end and an upper limit are checked.
        if (c.answer.out.size() < flood.size()) {
            EXPECT_EQ(p->detail, c.detail) << c.what;
        } else {
            EXPECT_TRUE(p->detail.ends_with(c.detail)) << c.what << ": " << p->detail.substr(0, 200);
            EXPECT_LT(p->detail.size(), 200u * 1024) << c.what;  // the end, not all of it
        }
        EXPECT_EQ(g.command(0), "echo vorna-probe-ok");
        EXPECT_EQ(g.calls[0].timeout, 90.0);
    }
}

TEST_F(GuestSession, FamilyIsLearnedOnceFromADefiniteAnswerAndCached) {
    // Digits alone with exit 0 mean Windows; a shell that complains about an unknown command means
    // POSIX, whether it ends with 127 or 1. The other cases are no definite answer: is_windows
    // then says false, but nothing is learned.
    struct Case {
        const char* what;
        remote::CapturedOutput answer;
        bool windows;
        std::string cached;  // the os stored in the route cache; empty: nothing stored
    } cases[] = {
        {"PowerShell 5", {"5\r\n", "", 0, false}, true, "windows"},
        {"PowerShell after a greeting", {"Hi\nEnjoy.\n\n 7 \n", "", 0, false}, true, "windows"},
        {"sh: not found", {"", "sh: 1: .PSVersion.Major: not found\n", 127, false}, false, "posix"},
        {"bash: command not found", {"", "bash: line 1: .PSVersion.Major: command not found\n", 1, false}, false,
         "posix"},
        {"a dotted version", {"5.1\n", "", 0, false}, false, ""},
        {"exit 0 without output", {"", "", 0, false}, false, ""},
        {"ssh could not connect", {"", "ssh: connect to host h port 443: Connection refused\n", 255, false}, false,
         ""},
        {"digits but exit 1", {"5\n", "", 1, false}, false, ""},
        {"killed", {"", "", -9, false}, false, ""},
    };
    for (const auto& c : cases) {
        // Each case has its own folder, so that a family stored by one is not found by the next.
        // The override is declared after cfg and so is destroyed before it.
        vorna::test::TempDir cfg;
        EnvOverride here("XDG_CONFIG_HOME", cfg.path().c_str());
        FakeGuest g;
        g.captured.push_back(c.answer);
        auto s = g.session(a_route());
        auto w = s.is_windows();
        ASSERT_TRUE(w) << c.what;
        EXPECT_EQ(*w, c.windows) << c.what;
        // PowerShell prints its major version for this. A POSIX shell expands the unset variable
        // to nothing and tries to run .PSVersion.Major, which gives the complaints in the cases.
        EXPECT_EQ(g.command(0), "$PSVersionTable.PSVersion.Major");
        EXPECT_EQ(g.calls[0].timeout, std::nullopt);
        auto stored = remote::load_route("lab");
        if (c.cached.empty()) {
            // os has to stay empty in the session as well, or a passing network failure would mark
            // the guest as POSIX for good.
            EXPECT_FALSE(stored) << c.what;
            EXPECT_EQ(s.route.os, "") << c.what;
        } else {
            ASSERT_TRUE(stored) << c.what;
            EXPECT_EQ(stored->os, c.cached) << c.what;
            EXPECT_EQ(s.route.os, c.cached) << c.what;
            // Learned: asking again runs nothing.
            ASSERT_TRUE(s.is_windows());
            EXPECT_EQ(g.calls.size(), 1u) << c.what;
        }
    }
}

// An os that is not empty is taken as the answer, with case respected: "Windows" differs from
// "windows", so it gives false, and still no question is sent.
TEST_F(GuestSession, AKnownFamilyRunsNothingAndOnlyExactlyWindowsCounts) {
    for (const auto& [os, windows] : std::vector<std::pair<std::string, bool>>{
             {"windows", true}, {"posix", false}, {"Windows", false}}) {
        FakeGuest g;
        auto s = g.session(a_route(os));
        auto w = s.is_windows();
        ASSERT_TRUE(w);
        EXPECT_EQ(*w, windows) << os;
        EXPECT_TRUE(g.calls.empty());
    }
}

TEST_F(GuestSession, JoinPathFollowsTheFamily) {
    // Slashes inside a part follow the family too: jobs/a.ps1 becomes jobs\a.ps1.
    auto win = guest.session(a_route("windows"));
    EXPECT_EQ(*win.join_path({"C:\\work", "jobs/a.ps1"}), "C:\\work\\jobs\\a.ps1");
    auto posix = guest.session(a_route("posix"));
    EXPECT_EQ(*posix.join_path({"/srv", "jobs/a.sh"}), "/srv/jobs/a.sh");
}

TEST(BatchModeArgs, TheDestinationMovesBehindTheOptionsAfterBatchMode) {
    const std::string D = "bt-d1@vdi", K = "/k", C = "uptime";
    // The destination is the first word after the program name that holds an @. It moves behind
    // the other words of base, -o BatchMode=yes goes in front of it, and extra follows it. So -p
    // 443 D -i K becomes -p 443 -i K -o BatchMode=yes D. Without a destination nothing is moved
    // and no option is added; extra is just appended.
    struct Case {
        Argv base, extra, out;
    } cases[] = {
        {{}, {C}, {C}},
        {{"ssh"}, {C}, {"ssh", C}},
        {{"ssh", "-p", "443"}, {C}, {"ssh", "-p", "443", C}},
        {{"ssh", D}, {}, {"ssh", "-o", "BatchMode=yes", D}},
        {{"ssh", "-p", "443", D, "-i", K}, {C}, {"ssh", "-p", "443", "-i", K, "-o", "BatchMode=yes", D, C}},
        {{"ssh", "-p", "443", "-i", K, D}, {C, C}, {"ssh", "-p", "443", "-i", K, "-o", "BatchMode=yes", D, C, C}},
        {{"ssh", "-o", "x@y", D}, {}, {"ssh", "-o", D, "-o", "BatchMode=yes", "x@y"}},
        {{"a@b", "-v"}, {C}, {"a@b", "-v", C}},
    };
    for (const auto& c : cases) EXPECT_EQ(vorna::ssh_client::batch_mode_args(c.base, c.extra), c.out);
}

}  // namespace
