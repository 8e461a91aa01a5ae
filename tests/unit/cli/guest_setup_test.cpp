// The local runner with its deadline, and the guest set-up steps over ssh as they
// reach the runner: argument vectors, standard input, deadlines, outcomes, the
// waiting loop on a fake clock and the provisioning script's text.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "child_process.hpp"
#include "cli/build/guest_setup.hpp"
#include "cli/build/runner.hpp"
#include "standin.hpp"

using namespace vorna;
using namespace vorna::cli::build;
using namespace std::chrono_literals;

namespace {

// What a guest that ran the step prints last: the word after the command's final
// "echo", or the provisioning script's last line; nothing for the probe, whose
// word goes to standard error.
std::string word_of(const Argv& argv) {
    // The last argument alone tells most steps apart, so argv must not be empty here. The probe
    // ends in ">&2" and matches none of the forms below, which leaves it with an empty word.
    const std::string& last = argv.back();
    // The sudo check and the password step pass "echo" and their word as separate arguments, so
    // the word is the last argument itself.
    if (argv.size() >= 2 && argv[argv.size() - 2] == "echo") return last;
    // The provisioning step runs `sudo bash -s` and has no echo in its arguments: the word comes
    // from the script it reads on standard input.
    if (last == "-s") return "==> provisioning complete";
    const auto at = last.rfind("&& echo ");
    if (at == std::string::npos) return "";
    // The 8 is the length of "&& echo ", so what is left starts at the word. rfind takes the last
    // such echo, the one that runs after everything before it has succeeded.
    std::string word = last.substr(at + 8);
    // The grant sends its remote command as one single-quoted argument, so its tail reads
    // `vorna-sudo-granted'` and the closing quote has to go.
    if (word.ends_with('\'')) word.pop_back();
    return word;
}

// Records every run and answers from a queue (once it is empty: exit status 0 and
// the step's word, as a guest that ran it would).
class RecordingRunner : public ProcessRunner {
public:
    // One recorded run. The arguments and the input are held by value, so a test can look at them
    // after the step has returned and its own vectors are gone.
    struct Call {
        Argv argv;
        std::optional<std::string> input;
        bool capture;
        std::chrono::nanoseconds timeout;
    };
    // The interface makes run() const, which is why the two members it changes, calls and answers,
    // are mutable.
    ProcessOutcome run(const Argv& argv, const std::optional<std::string>& input, bool capture,
                       std::chrono::nanoseconds timeout) const override {
        // Recorded before the answer is chosen, so a run that is answered with a failure or a
        // timeout still counts in calls.size().
        calls.push_back({argv, input, capture, timeout});
        // The fields are standard error, exit status and the end of standard output. Tests that
        // queue nothing therefore see each step succeed, because the word is there as well as the
        // status 0.
        if (answers.empty()) return ProcessResult{"", 0, word_of(argv)};
        // Copied out before pop_front destroys the element. Answers are used first in, first out,
        // so a test queues them in the order in which the step makes its runs.
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    void answer(ProcessOutcome a) { answers.push_back(std::move(a)); }
    mutable std::vector<Call> calls;
    mutable std::deque<ProcessOutcome> answers;
};

// Leaves the end of standard output empty. exited(0) thus stands for a session that ended well but
// brought no word back, which the steps must not take for success.
ProcessOutcome exited(int code, std::string err = "") { return ProcessResult{std::move(err), code}; }
ProcessOutcome said(std::string out) { return ProcessResult{"", 0, std::move(out)}; }
// No exit status at all is how a child ended by a signal is reported; it is still a result and not
// a ProcessError.
ProcessOutcome signalled() { return ProcessResult{"", std::nullopt}; }
// A timeout and an I/O error are the unexpected side of the outcome: there is no exit status or
// output to look at, only the kind and a message.
ProcessOutcome timed_out() { return std::unexpected(ProcessError{ProcessError::Kind::TimedOut, {}}); }
ProcessOutcome io_error() { return std::unexpected(ProcessError{ProcessError::Kind::Io, "No such file or directory"}); }

// The bastion's argument vector as the build command makes it.
const Argv kBase = {"ssh", "-o", "StrictHostKeyChecking=accept-new", "t-42@bastion.example", "-p", "443",
                    "-i", "/home/u/.ssh/id"};

// What a step runs: its options after the program, no connection master, the batch
// form with the destination last, then the remote words.
Argv expected_argv(std::vector<std::string> options, std::vector<std::string> words) {
    // The order matters to the comparisons, which are on whole vectors: the connection options
    // first, then the step's own, then those of kBase. The destination moves from the middle of
    // kBase to the end, since ssh takes what follows it as the remote command.
    Argv out = {"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=none"};
    out.insert(out.end(), options.begin(), options.end());
    out.insert(out.end(), {"-o", "StrictHostKeyChecking=accept-new", "-p", "443", "-i", "/home/u/.ssh/id", "-o",
                           "BatchMode=yes", "t-42@bastion.example"});
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

// Success becomes the empty string, so a table row can compare the complete error text and a row
// that unexpectedly succeeds fails the same comparison.
std::string message(const Status& s) { return s ? "" : s.error().fmt(); }

// Time zone, locale, keymap, files, packages and commands are left at the profile's defaults, so
// the minimal script below also pins down what those defaults render to.
profile::BuildProfile ubuntu_profile() {
    profile::BuildProfile p;
    p.distro = profile::Distro::Ubuntu;
    p.template_name = "dev-box";
    p.user_name = "dev";
    p.password = "correct-horse";
    p.ssh_key = "ssh-ed25519 AAAAC3Nza dev@example";
    p.hostname = "dev-box";
    return p;
}

}  // namespace

// ---- the system runner ---------------------------------------------------------

TEST(LocalRunner, OutcomesOfChildren) {
    // An empty vector has no program to start. It is reported as an I/O error with its own
    // message, and the deadline plays no part.
    auto r = run_with_timeout({}, std::nullopt, true, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Io);
    EXPECT_EQ(r.error().message, "empty command line");

    // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8. It comes back as
    // U+FFFD, the three bytes EF BF BD, so stderr_text can be put into messages as it is. The line
    // on standard output must not leak into that text.
    r = run_with_timeout({"sh", "-c", "echo dropped; printf 'bad \\377 byte' >&2; exit 3"}, std::nullopt, true, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 3);
    EXPECT_EQ(r->stderr_text, "bad \xEF\xBF\xBD byte");

    // `$$` is the shell's own process id, so the child kills itself and there is no exit code to
    // report.
    r = run_with_timeout({"sh", "-c", "kill -KILL $$"}, std::nullopt, true, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, std::nullopt);

    // A program that cannot be found is an error of the run itself, unlike a shell that starts and
    // then exits with a status.
    r = run_with_timeout({"vorna-no-such-ssh"}, std::nullopt, true, 20s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Io);
    // The second argument of ssh_failure is the text for a timeout. For an I/O error the system's
    // message is used and "unused" must not show up.
    EXPECT_EQ(ssh_failure(r.error(), "unused").fmt(), "could not run ssh: No such file or directory");
    EXPECT_TRUE(ssh_failure(r.error(), "unused").is(Error::Kind::Other));
}

TEST(LocalRunner, StreamsAndInput) {
    // Megabytes on both streams: of standard output only the end is kept, standard
    // error whole.
    auto r = run_with_timeout({"sh", "-c", "head -c 3000000 /dev/zero; echo; echo last >&2; echo the-word; "
                                           "head -c 2000000 /dev/zero | tr '\\0' e >&2"},
                              std::nullopt, true, 20s);
    // The child fills standard output, then standard error, far beyond what a pipe holds. A runner
    // that read one stream to its end before the other would leave the child blocked in a write
    // until the deadline, and this assertion would fail.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    // Five bytes of "last\n" and then two million letters: nothing of standard error may be cut,
    // at either end.
    EXPECT_EQ(r->stderr_text, "last\n" + std::string(2000000, 'e'));
    // The kept tail is 4096 bytes. "\nthe-word\n" takes 10 of them (1 + 8 + 1), so the other 4086
    // are the last of the zero bytes written before it.
    EXPECT_EQ(r->stdout_end, std::string(4096 - 10, '\0') + "\nthe-word\n");

    // The input reaches the child; more input than it reads is no failure.
    r = run_with_timeout({"sh", "-c", "read line; echo \"got $line\" >&2"}, std::string("one\n") + std::string(4 << 20, 'x'),
                         true, 20s);
    // The shell takes one line and exits while about 4 MiB are still waiting to be written. The
    // write to the closed pipe must neither kill this process nor turn the child's result into an
    // error.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stderr_text, "got one\n");

    // Without capture the child writes to this process's own streams; the end of its
    // standard output is kept all the same.
    r = run_with_timeout({"sh", "-c", "echo to-the-terminal >&2; echo passed-on"}, std::nullopt, false, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    // With capture off, standard error goes straight through, so the text in the result stays
    // empty although the child did write some.
    EXPECT_EQ(r->stderr_text, "");
    EXPECT_EQ(r->stdout_end, "passed-on\n");
}

TEST(LocalRunner, KillsTheChildAtItsDeadline) {
    test::TempDir dir;
    // The shell writes its process id here, which lets the test check afterwards that this very
    // process is gone.
    const std::string pid_file = dir.path() + "/pid";
    // 200ms normally lets the child get going; 0 has the deadline pass at once, possibly before
    // the shell has written anything.
    for (auto timeout : {std::chrono::nanoseconds(200ms), std::chrono::nanoseconds(0)}) {
        // Without this the second pass could read the id left by the first and check the wrong
        // process.
        std::filesystem::remove(pid_file);
        const auto start = std::chrono::steady_clock::now();
        // exec replaces the shell with sleep under the same process id, so the id in the file is
        // that of the process still running at the deadline, and no second process is left behind.
        auto r = run_with_timeout({"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 60"}, std::nullopt, true, timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProcessError::Kind::TimedOut);
        // Far below the 60 seconds of the sleep, so the test cannot pass by waiting for the child
        // to end by itself, yet loose enough for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(ssh_failure(r.error(), "the step's text").fmt(), "timeout: the step's text");
        std::ifstream in(pid_file);
        pid_t pid = 0;
        // Signal 0 sends nothing and only asks whether the process exists. A killed child that has
        // not been waited for would still be found, so this also demands that the runner reaps it.
        // With no id in the file there is nothing to check.
        if (in >> pid) EXPECT_NE(::kill(pid, 0), 0) << "the child is still there";
    }
}

TEST(LocalRunner, AGrandchildKeepingStderrOpenDoesNotHoldTheRun) {
    test::TempDir dir;
    const std::string pid_file = dir.path() + "/pid";
    const auto start = std::chrono::steady_clock::now();
    // The background sleep has both its output streams on the child's standard error, so that pipe
    // stays open for 60 seconds after the shell has exited. The run has to end on the child's
    // exit: waiting for end of file would last until the 30 second deadline.
    auto r = run_with_timeout({"sh", "-c", "sleep 60 >&2 & echo $! > " + pid_file + "; echo done >&2; exit 0"},
                              std::nullopt, true, 30s);
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    // Cleared away before the first ASSERT, which would leave the test and the sleep running. The
    // guard matters: a process id of 0 would send the signal to the test's own process group.
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->stderr_text, "done\n");
    // This bound is below the 30 second deadline, so a run that ended only because its time was up
    // would show here too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// ---- the steps, as they reach the runner ---------------------------------------

TEST(GuestSetup, Probe) {
    // The last line is where the path of the known_hosts file comes from. Its ":3" is the line
    // number in that file and is not part of the expected path.
    const std::string banner =
        "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
        "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
        "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
        "Offending ED25519 key in /home/u/.ssh/known_hosts:3\n";
    // A probe counts as answered when the marker is on standard error and the exit status is 0;
    // rows with just one of the two expect false. A changed host key is expected only with status
    // 255, which ssh uses for its own failures.
    struct Case {
        const char* name;
        ProcessOutcome outcome;
        bool answered;
        const char* changed_host;  // nullptr: no host key change
        const char* known_hosts;
    } cases[] = {
        {"marker on stderr", exited(0, "Welcome\nvorna-probe-ok\n"), true, nullptr, nullptr},
        {"exit 0 without the marker", exited(0, ""), false, nullptr, nullptr},
        {"marker but a failure", exited(255, "vorna-probe-ok"), false, nullptr, nullptr},
        {"killed", signalled(), false, nullptr, nullptr},
        {"timed out", timed_out(), false, nullptr, nullptr},
        {"no ssh", io_error(), false, nullptr, nullptr},
        {"connection refused", exited(255, "ssh: connect to host bastion.example port 443: Connection refused\n"),
         false, nullptr, nullptr},
        // ssh's own words name the host; without them, the base vector's host and port.
        {"host key changed",
         exited(255, banner + "Host key for [bastion.example]:443 has changed and you have requested strict "
                              "checking.\nHost key verification failed.\n"),
         false, "[bastion.example]:443", "/home/u/.ssh/known_hosts"},
        {"host key changed, host unnamed", exited(255, banner + "Host key verification failed.\n"), false,
         "[bastion.example]:443", "/home/u/.ssh/known_hosts"},
        // An unknown host is no change; the same words from a command that ran are not ssh's.
        {"unknown host", exited(255, "No ED25519 host key is known for [bastion.example]:443 and you have requested "
                                     "strict checking.\nHost key verification failed.\n"),
         false, nullptr, nullptr},
        {"the words from the guest", exited(1, banner), false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.answer(c.outcome);
        Argv base = kBase;
        base.front() = "/usr/bin/ssh";  // the probe always runs "ssh"
        // 30.9 is chosen to show two roundings: ConnectTimeout takes whole seconds and gets 30,
        // while the runner's deadline keeps the fraction and adds ten seconds, which makes 40.9.
        const Probe probe = probe_ssh(runner, base, 30.9);
        EXPECT_EQ(probe.answered, c.answered) << c.name;
        // An ASSERT and not an EXPECT, since the lines below dereference the optional.
        ASSERT_EQ(probe.changed_host_key.has_value(), c.changed_host != nullptr) << c.name;
        if (c.changed_host != nullptr) {
            EXPECT_EQ(probe.changed_host_key->host, c.changed_host) << c.name;
            EXPECT_EQ(probe.changed_host_key->known_hosts, c.known_hosts) << c.name;
        }
        ASSERT_EQ(runner.calls.size(), 1u);
        const auto& call = runner.calls[0];
        // The marker is sent to standard error by the remote shell: ">&2" travels as an ordinary
        // argument and takes effect on the guest, not here.
        EXPECT_EQ(call.argv, expected_argv({"-o", "ConnectTimeout=30"}, {"echo", "vorna-probe-ok", ">&2"}));
        EXPECT_EQ(call.input, std::nullopt);
        EXPECT_TRUE(call.capture);
        EXPECT_EQ(call.timeout, std::chrono::duration_cast<std::chrono::nanoseconds>(40.9s));
    }
}

TEST(GuestSetup, WaitingLoopOnAFakeClock) {
    using Clock = std::chrono::steady_clock;
    // One scenario of the loop with everything it touches faked. Time moves only when a probe or a
    // sleep adds to t, so a wait of 900 seconds takes no real time and the numbers of probes and
    // sleeps are exact.
    struct Run {
        // The clock starts at one hour and not at zero, so the limits have to be counted from the
        // time the loop starts.
        Clock::time_point t{std::chrono::hours(1)};
        std::vector<std::uint32_t> attempts;
        std::vector<std::chrono::nanoseconds> sleeps;
        std::chrono::nanoseconds probe_cost{0};
        std::uint32_t answers_at = 0;  // 0: never
        std::uint32_t key_changes_at = 0;  // 0: never

        std::expected<void, NoAnswer> go(double total, double interval) {
            return poll_until(
                kBase, [&](std::uint32_t n) { attempts.push_back(n); },
                [&](const Argv& argv) {
                    EXPECT_EQ(argv, kBase);
                    t += probe_cost;
                    // This relies on the loop announcing an attempt before it probes:
                    // attempts.back() is then the number of the probe under way. Attempts count
                    // from 1, so a target of 0 is never met.
                    Probe p{.answered = attempts.back() == answers_at, .changed_host_key = std::nullopt};
                    if (attempts.back() == key_changes_at) p.changed_host_key = remote::HostKeyChange{"[b]:443", ""};
                    return p;
                },
                [&](std::chrono::nanoseconds d) {
                    // Records the length asked for and moves the clock by just that much, as a
                    // sleep that is never late would.
                    sleeps.push_back(d);
                    t += d;
                },
                total, interval, [&] { return t; });
        }
    };

    Run answers;
    answers.answers_at = 3;
    EXPECT_TRUE(answers.go(900, 15));
    EXPECT_EQ(answers.attempts, (std::vector<std::uint32_t>{1, 2, 3}));
    // Three probes have two sleeps between them: nothing is slept after the probe that got an
    // answer.
    EXPECT_EQ(answers.sleeps, (std::vector<std::chrono::nanoseconds>{15s, 15s}));

    Run never;
    auto s = never.go(900, 15);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().error.is(Error::Kind::Timeout));
    EXPECT_FALSE(s.error().changed_host_key);
    EXPECT_EQ(s.error().error.fmt(),
              "timeout: the guest never answered SSH within 900s. Open it in the viewer to see where it stopped.");
    // The probes cost nothing, so they fall at 0, 15, 30 and so on up to 900 seconds. That is 900
    // / 15 = 60 sleeps and 61 probes, the last one exactly at the deadline.
    EXPECT_EQ(never.attempts.size(), 61u);
    EXPECT_EQ(never.sleeps.size(), 60u);

    // A slow probe: the last sleep is cut to the deadline, and one more probe follows it.
    Run slow;
    // Traced: the first probe ends at 40, a sleep of 15 leads to 55, the second probe ends at 95.
    // Only 5 seconds remain, so the sleep is 5 and not 15. The third probe starts at 100 and ends
    // at 140, past the deadline, and the loop gives up.
    slow.probe_cost = 40s;
    s = slow.go(100, 15);
    ASSERT_FALSE(s);
    EXPECT_EQ(slow.attempts, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(slow.sleeps, (std::vector<std::chrono::nanoseconds>{15s, 5s}));

    Run none;
    // A negative total is treated as 0, also in the message. Even then the guest is probed once
    // before the wait is given up.
    s = none.go(-5, 15);
    ASSERT_FALSE(s);
    EXPECT_EQ(none.attempts, std::vector<std::uint32_t>{1});
    EXPECT_NE(s.error().error.fmt().find("within 0s"), std::string::npos);

    // A changed host key ends the wait at once, with no further probe or sleep; the
    // same change on the first probe likewise.
    for (std::uint32_t at : {1u, 3u}) {
        Run changed;
        changed.key_changes_at = at;
        s = changed.go(900, 15);
        ASSERT_FALSE(s);
        ASSERT_TRUE(s.error().changed_host_key);
        EXPECT_EQ(s.error().changed_host_key->host, "[b]:443");
        EXPECT_EQ(changed.attempts.size(), at);
        // A change on probe 3 comes after two sleeps, one on probe 1 after none.
        EXPECT_EQ(changed.sleeps.size(), at - 1);
    }
}

TEST(GuestSetup, SudoGrant) {
    // The line for sudoers goes over standard input. It ends in a line feed because it is the
    // complete content of the file.
    const std::string line = "admin ALL=(ALL) NOPASSWD:ALL\n";
    const Argv check = expected_argv({}, {"sudo", "-n", "true", "&&", "echo", "vorna-sudo-ok"});
    // The account's name becomes part of a path that root writes to, which is why names such as
    // "../x" are refused in the table below.
    const std::string file = "/etc/sudoers.d/90-admin-template";

    {  // sudo already passwordless: no password is sent
        // With nothing queued the recorder answers the check with its word, and that is what makes
        // sudo count as passwordless here.
        RecordingRunner runner;
        EXPECT_TRUE(grant_passwordless_sudo(runner, kBase, "admin", "pass word"));
        ASSERT_EQ(runner.calls.size(), 2u);
        EXPECT_EQ(runner.calls[0].argv, check);
        EXPECT_EQ(runner.calls[0].timeout, 60s);
        EXPECT_EQ(runner.calls[0].input, std::nullopt);
        // ssh joins its remote words with blanks and the guest's shell splits them again, so the
        // command for `sh -c` needs quotes of its own to stay one argument. tee runs under sudo
        // because a plain `>` would open the file with the login user's rights.
        EXPECT_EQ(runner.calls[1].argv,
                  expected_argv({}, {"sh", "-c", "'sudo -n tee " + file + " >/dev/null && sudo -n chmod 0440 " + file +
                                                     " && echo vorna-sudo-granted'"}));
        EXPECT_EQ(runner.calls[1].input, line);
        EXPECT_TRUE(runner.calls[1].capture);
        EXPECT_EQ(runner.calls[1].timeout, 120s);
    }
    // sudo wants the password, or the check never reached the guest (exit 0 without its
    // word): the password goes first on standard input, never into an argument.
    for (const ProcessOutcome& check_answer : {exited(1, "sudo: a password is required"), exited(0)}) {
        RecordingRunner runner;
        runner.answer(check_answer);
        EXPECT_TRUE(grant_passwordless_sudo(runner, kBase, "admin", "pass word"));
        ASSERT_EQ(runner.calls.size(), 2u);
        // Inside a single-quoted string '"'"' closes the quote, adds one quote character and opens
        // it again. Twice in a row gives '' on the guest, so sudo runs with `-p ''`, an empty
        // prompt, and -S makes it read the password from standard input.
        EXPECT_EQ(runner.calls[1].argv,
                  expected_argv({}, {"sh", "-c",
                                     "'sudo -S -p '\"'\"''\"'\"' tee " + file + " >/dev/null && sudo -n chmod 0440 " +
                                         file + " && echo vorna-sudo-granted'"}));
        // sudo takes the first line as the password and tee gets the rest. The order is therefore
        // fixed, and a password with a line feed would push its second half into the sudoers file.
        EXPECT_EQ(runner.calls[1].input, "pass word\n" + line);
        for (const auto& call : runner.calls) {
            // Arguments can be seen in the process list of the machine, both here and on the
            // guest, so the check covers each argument of both runs.
            for (const auto& arg : call.argv) EXPECT_EQ(arg.find("pass word"), std::string::npos);
        }
    }
    // runs is the number of calls expected at the runner: 0 where the name or the password is
    // refused before anything is sent, 2 where the check and the grant both ran.
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        ProcessOutcome grant;
        std::size_t runs;
        std::string message;
    } cases[] = {
        {"refused", "admin", "pw", exited(1, "  sudo: 1 incorrect password attempt\n"), 2,
         "could not grant passwordless sudo to admin: sudo: 1 incorrect password attempt\nThe usual cause is that the "
         "password given during the OS install does not match the one the build is using. Re-run with "
         "--login-user/--login-password naming the account you actually made."},
        {"refused silently", "admin", "pw", signalled(), 2,
         "could not grant passwordless sudo to admin\nThe usual cause is that the password given during the OS "
         "install does not match the one the build is using. Re-run with --login-user/--login-password naming the "
         "account you actually made."},
        {"timed out", "admin", "pw", timed_out(), 2, "timeout: granting passwordless sudo timed out"},
        {"no ssh", "admin", "pw", io_error(), 2, "could not run ssh: No such file or directory"},
        {"newline in the password", "admin", "two\nlines", exited(0), 0, "guest password must not contain a newline"},
        {"odd user name", "adm in", "pw", exited(0), 0,
         "guest username 'adm in' must be letters, digits, '.', '_' and '-' only"},
        {"user name as a path", "../x", "pw", exited(0), 0,
         "guest username '../x' must be letters, digits, '.', '_' and '-' only"},
        // Exit 0 without the step's word: the session may never have reached the guest.
        {"never confirmed", "admin", "pw", exited(0), 2,
         "granting passwordless sudo to admin: the guest never confirmed it (exit 0, but no word came back); the "
         "session may not have reached the guest"},
        {"another last line", "admin", "pw", said("vorna-sudo-granted\nsomething else"), 2,
         "granting passwordless sudo to admin: the guest never confirmed it (exit 0, but no word came back); the "
         "session may not have reached the guest"},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        // Queued first because the check is the first run; c.grant then answers the second. In the
        // rows with 0 runs both stay in the queue.
        runner.answer(said("vorna-sudo-ok\n"));  // the check: passwordless already
        runner.answer(c.grant);
        // The whole text is compared. sudo's words lose the blanks and the line feed around them,
        // and when there are none the colon before them goes as well, as in "refused silently".
        EXPECT_EQ(message(grant_passwordless_sudo(runner, kBase, c.user, c.password)), c.message) << c.name;
        EXPECT_EQ(runner.calls.size(), c.runs) << c.name;
    }
}

TEST(GuestSetup, ProvisioningRunAndPassword) {
    {
        RecordingRunner runner;
        EXPECT_TRUE(run_provisioning(runner, kBase, "#!/usr/bin/env bash\necho hi\n", 3600));
        ASSERT_EQ(runner.calls.size(), 1u);
        EXPECT_EQ(runner.calls[0].argv, expected_argv({}, {"sudo", "bash", "-s"}));
        // The script is the standard input of `bash -s`, so it reaches the guest unchanged, with
        // no quoting and no file to copy there first.
        EXPECT_EQ(runner.calls[0].input, "#!/usr/bin/env bash\necho hi\n");
        // Capture is off so that the output of a long run shows as it happens. The failure message
        // depends on this when it says that the output is above.
        EXPECT_FALSE(runner.calls[0].capture);
        EXPECT_EQ(runner.calls[0].timeout, 3600s);
    }
    // Status 0 is not enough: the last two rows exit with 0 and still fail, because the script's
    // closing line is not the last thing on standard output.
    struct Case {
        ProcessOutcome outcome;
        std::string message;
    } runs[] = {
        {exited(2), "provisioning failed (ssh exited 2). The failing command's output is above; fix the profile and re-run."},
        {signalled(), "provisioning failed (ssh exited a signal). The failing command's output is above; fix the profile and re-run."},
        {timed_out(), "timeout: provisioning did not finish within 3600s"},
        {io_error(), "could not run ssh: No such file or directory"},
        {exited(0), "provisioning: the guest never confirmed it (exit 0, but no word came back); the session may "
                    "not have reached the guest"},
        {said("==> installing 2 package(s)\n"), "provisioning: the guest never confirmed it (exit 0, but no word "
                                                 "came back); the session may not have reached the guest"},
    };
    for (const auto& c : runs) {
        RecordingRunner runner;
        runner.answer(c.outcome);
        // The fraction in 3600.7 must not reach the message, which names whole seconds.
        EXPECT_EQ(message(run_provisioning(runner, kBase, "x", 3600.7)), c.message);
    }

    {
        RecordingRunner runner;
        EXPECT_TRUE(set_guest_password(runner, kBase, "dev", "s3cret: pass"));
        ASSERT_EQ(runner.calls.size(), 1u);
        EXPECT_EQ(runner.calls[0].argv, expected_argv({}, {"sudo", "chpasswd", "&&", "echo", "vorna-password-set"}));
        // chpasswd splits its line at the first colon. The colon inside this password is therefore
        // harmless, while one in the user name would move the split, and the table below has it
        // refused.
        EXPECT_EQ(runner.calls[0].input, "dev:s3cret: pass\n");
        EXPECT_TRUE(runner.calls[0].capture);
        EXPECT_EQ(runner.calls[0].timeout, 120s);
    }
    // The rows with 0 runs are refused before the runner is called. chpasswd reads one account per
    // line, so a line feed in either field could start a second entry.
    struct PasswordCase {
        const char* user;
        const char* password;
        ProcessOutcome outcome;
        std::size_t runs;
        std::string message;
    } passwords[] = {
        {"dev", "a\nb", exited(0), 0, "guest username and password must not contain a newline"},
        {"de\nv", "ab", exited(0), 0, "guest username and password must not contain a newline"},
        {"de:v", "ab", exited(0), 0, "guest username must not contain a colon"},
        {"dev", "pw", exited(1, " chpasswd: (user dev) pam_chauthtok() failed \n"), 1,
         "could not set the guest password: chpasswd: (user dev) pam_chauthtok() failed"},
        {"dev", "pw", exited(1, "\n"), 1, "could not set the guest password"},
        {"dev", "pw", timed_out(), 1, "timeout: setting the guest password timed out"},
        {"dev", "pw", exited(0), 1,
         "setting the guest password: the guest never confirmed it (exit 0, but no word came back); the session may "
         "not have reached the guest"},
    };
    for (const auto& c : passwords) {
        RecordingRunner runner;
        runner.answer(c.outcome);
        // Standard error is trimmed before it is added: " chpasswd: ... failed \n" loses its outer
        // blanks, and a lone "\n" becomes empty and leaves the message without a colon.
        EXPECT_EQ(message(set_guest_password(runner, kBase, c.user, c.password)), c.message) << c.user;
        EXPECT_EQ(runner.calls.size(), c.runs) << c.user;
    }
}

// The word a step ends with may share its line with output that came before it
// without a final line feed (`printf done` as the profile's last command, a motd
// printed by the guest's shell): the last line ends with it, and the step is done.
// Only the last line counts, and only its end.
TEST(GuestSetup, AWordAtTheEndOfTheLastLineCounts) {
    using Step = std::function<Status(const ProcessRunner&)>;
    // The three steps take different arguments, so each is wrapped to need nothing but a runner
    // and can stand in one table. The word is the only thing that varies between the rows.
    const Step grant = [](const ProcessRunner& r) { return grant_passwordless_sudo(r, kBase, "admin", "pw"); };
    const Step provision = [](const ProcessRunner& r) { return run_provisioning(r, kBase, "x", 60); };
    const Step password = [](const ProcessRunner& r) { return set_guest_password(r, kBase, "dev", "pw"); };
    struct Case {
        const char* name;
        Step step;
        // In the order of the runs: the grant needs two answers, the check's and its own, the
        // other steps one. An answer left out would be replaced by the recorder's success and
        // could hide a failure.
        std::vector<ProcessOutcome> answers;
        bool done;
    } cases[] = {
        {"provisioning after printf", provision, {said("==> printf done\ndone==> provisioning complete\n")}, true},
        {"provisioning, no line feed anywhere", provision, {said("xdone==> provisioning complete")}, true},
        {"provisioning, blanks after the word", provision, {said("done==> provisioning complete \r\n\n")}, true},
        {"provisioning, the word on an earlier line", provision,
         {said("echo '==> provisioning complete'\n==> provisioning complete\ndone")}, false},
        {"provisioning, the word not at the end", provision, {said("==> provisioning complete!\n")}, false},
        {"grant", grant, {said("vorna-sudo-ok\n"), said("Welcome!vorna-sudo-granted\n")}, true},
        {"grant, the word not at the end", grant, {said("vorna-sudo-ok\n"), said("vorna-sudo-granted.\n")}, false},
        {"password", password, {said("chpasswd: fine vorna-password-set")}, true},
        {"password, the word on an earlier line", password, {said("vorna-password-set\nbye\n")}, false},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        for (const auto& a : c.answers) runner.answer(a);
        EXPECT_EQ(static_cast<bool>(c.step(runner)), c.done) << c.name;
    }

    // The sudo check's word after a greeting: sudo counts as passwordless, and the
    // grant sends no password.
    RecordingRunner runner;
    // The word follows a terminal escape sequence with no blank between them, as a coloured
    // greeting may leave it. It still ends the last line, so it counts.
    runner.answer(said("Last login: today\x1b[0mvorna-sudo-ok\n"));
    EXPECT_TRUE(grant(runner));
    ASSERT_EQ(runner.calls.size(), 2u);
    // The input is the sudoers line alone. Had the check not been believed, "pw" would come before
    // it.
    EXPECT_EQ(runner.calls[1].input, "admin ALL=(ALL) NOPASSWD:ALL\n");
}

// ---- the provisioning script ---------------------------------------------------

TEST(ProvisioningScript, MinimalUbuntu) {
    // Compared whole, as the order carries meaning. `set -e` ends the script at the first failure,
    // so the closing line proves that all before it went through; `|| true` exempts the locale and
    // keymap settings. A missing group does not end it either, because a failure on the left of
    // `&&` is exempt. The account comes before the key, which is written to its home directory and
    // then handed over with chown. The key's heredoc is numbered 900, apart from the files, which
    // count from 0.
    EXPECT_EQ(provisioning_script(ubuntu_profile()),
              "#!/usr/bin/env bash\n"
              "# Rendered by `vorna build`. Applies the profile's post-install sections.\n"
              "set -euo pipefail\n"
              "\n"
              "export DEBIAN_FRONTEND=noninteractive\n"
              "\n"
              "echo '==> hostname dev-box'\n"
              "hostnamectl set-hostname dev-box\n"
              "echo '==> timezone Europe/Madrid'\n"
              "timedatectl set-timezone Europe/Madrid\n"
              "localectl set-locale LANG=en_US.UTF-8 || true\n"
              "localectl set-keymap us || true\n"
              "\n"
              "echo '==> account dev'\n"
              "id -u dev >/dev/null 2>&1 || useradd --create-home --shell /bin/bash dev\n"
              "getent group sudo >/dev/null 2>&1 && usermod -aG sudo dev\n"
              "printf '%s ALL=(ALL) NOPASSWD:ALL\\n' dev > /etc/sudoers.d/90-dev-template\n"
              "chmod 0440 /etc/sudoers.d/90-dev-template\n"
              "echo '==> authorising the SSH key for dev'\n"
              "home=\"$(getent passwd dev | cut -d: -f6)\"\n"
              "install -d -m 0700 \"$home/.ssh\"\n"
              "install -m 0600 /dev/stdin \"$home/.ssh/authorized_keys\" <<'VORNA_EOF_900'\n"
              "ssh-ed25519 AAAAC3Nza dev@example\n"
              "VORNA_EOF_900\n"
              "chown -R dev: \"$home/.ssh\"\n"
              "\n"
              "echo '==> provisioning complete'\n");
}

TEST(ProvisioningScript, FedoraWithFilesPackagesAndCommands) {
    auto p = ubuntu_profile();
    // The distribution changes three things in the text: no DEBIAN_FRONTEND line, the group wheel
    // in place of sudo, and dnf in place of apt-get.
    p.distro = profile::Distro::Fedora;
    // Without a key the whole block goes, including the lookup of the home directory.
    p.ssh_key.clear();
    p.timezone = "America/Argentina/Buenos_Aires";
    p.locale = "de_DE.UTF-8";
    // A file's position is the number in its marker. The second file has position 1 and contains
    // both VORNA_EOF_1 and VORNA_EOF_1_, so its marker grows to VORNA_EOF_1__. The first shows
    // three final line feeds reduced to one, the last an empty content that becomes a single line
    // feed.
    p.files = {{"/etc/motd", "Hello\n\n\n"}, {"/etc/my app/it's.conf", "VORNA_EOF_1 and VORNA_EOF_1_"}, {"/empty", ""}};
    // Just the name with a blank gets quotes; the plain ones are written as they are.
    p.packages = {"git", "vim-enhanced", "weird name"};
    // Commands go into the script unchanged, since they are shell code. The line that announces
    // each one is quoted, so that `> /root/x` is printed there and not carried out.
    p.run = {"systemctl enable --now sshd", "echo 'it''s done' > /root/x"};
    EXPECT_EQ(provisioning_script(p),
              "#!/usr/bin/env bash\n"
              "# Rendered by `vorna build`. Applies the profile's post-install sections.\n"
              "set -euo pipefail\n"
              "\n"
              "echo '==> hostname dev-box'\n"
              "hostnamectl set-hostname dev-box\n"
              "echo '==> timezone America/Argentina/Buenos_Aires'\n"
              "timedatectl set-timezone America/Argentina/Buenos_Aires\n"
              "localectl set-locale LANG=de_DE.UTF-8 || true\n"
              "localectl set-keymap us || true\n"
              "\n"
              "echo '==> account dev'\n"
              "id -u dev >/dev/null 2>&1 || useradd --create-home --shell /bin/bash dev\n"
              "getent group wheel >/dev/null 2>&1 && usermod -aG wheel dev\n"
              "printf '%s ALL=(ALL) NOPASSWD:ALL\\n' dev > /etc/sudoers.d/90-dev-template\n"
              "chmod 0440 /etc/sudoers.d/90-dev-template\n"
              "\n"
              "echo '==> writing /etc/motd'\n"
              "install -D -m 0644 /dev/stdin /etc/motd <<'VORNA_EOF_0'\n"
              "Hello\n"
              "VORNA_EOF_0\n"
              "\n"
              "echo '==> writing /etc/my app/it'\"'\"'s.conf'\n"
              "install -D -m 0644 /dev/stdin '/etc/my app/it'\"'\"'s.conf' <<'VORNA_EOF_1__'\n"
              "VORNA_EOF_1 and VORNA_EOF_1_\n"
              "VORNA_EOF_1__\n"
              "\n"
              "echo '==> writing /empty'\n"
              "install -D -m 0644 /dev/stdin /empty <<'VORNA_EOF_2'\n"
              "\n"
              "VORNA_EOF_2\n"
              "\n"
              "echo '==> installing 3 package(s)'\n"
              "dnf install -y --setopt=install_weak_deps=False git vim-enhanced 'weird name'\n"
              "\n"
              "echo '==> systemctl enable --now sshd'\n"
              "systemctl enable --now sshd\n"
              "\n"
              "echo '==> echo '\"'\"'it'\"'\"''\"'\"'s done'\"'\"' > /root/x'\n"
              "echo 'it''s done' > /root/x\n"
              "\n"
              "echo '==> provisioning complete'\n");
}

TEST(ProvisioningScript, UbuntuPackagesUpdateFirst) {
    auto p = ubuntu_profile();
    p.packages = {"git"};
    const std::string script = provisioning_script(p);
    // The search text runs on from the announcement to the blank line after the install, so
    // nothing may come between the two apt-get lines. The update comes first because a fresh guest
    // may have no package lists or old ones.
    EXPECT_NE(script.find("echo '==> installing 1 package(s)'\napt-get update -qq\n"
                          "apt-get install -y --no-install-recommends git\n\n"),
              std::string::npos)
        << script;
}

TEST(ProvisioningScript, HeredocMarkers) {
    // marker is the word that ends the heredoc and text the body to put before it. The body has to
    // end in a line feed, otherwise the marker would not stand on a line of its own.
    struct Case {
        const char* content;
        std::uint64_t n;
        const char* marker;
        const char* text;
    } cases[] = {
        {"plain", 0, "VORNA_EOF_0", "plain\n"},
        {"x VORNA_EOF_0 y\n", 0, "VORNA_EOF_0_", "x VORNA_EOF_0 y\n"},
        {"VORNA_EOF_0_\nVORNA_EOF_0__", 0, "VORNA_EOF_0___", "VORNA_EOF_0_\nVORNA_EOF_0__\n"},
        {"VORNA_EOF_7", 900, "VORNA_EOF_900", "VORNA_EOF_7\n"},
        {"", 3, "VORNA_EOF_3", "\n"},
    };
    for (const auto& c : cases) {
        // The marker gains an underscore for as long as the content contains it anywhere, even in
        // the middle of a line. In the third row VORNA_EOF_0, VORNA_EOF_0_ and VORNA_EOF_0__ are
        // all found, so three underscores are needed. With number 900 the text VORNA_EOF_7 is no
        // clash.
        auto [marker, text] = heredoc_marker(c.content, c.n);
        EXPECT_EQ(marker, c.marker) << c.content;
        EXPECT_EQ(text, c.text) << c.content;
    }
}

TEST(ProvisioningScript, BashReadsItAndTheHeredocsCarryTheContent) {
    // Every file content comes out byte for byte (final line feeds reduced to one)
    // when bash runs the heredocs; the rest of the script is only checked for syntax.
    auto p = ubuntu_profile();
    // The first content has what an unquoted heredoc would change: a variable, a command in
    // backquotes and a backslash. It also holds the plain marker on a line of its own, which would
    // end the heredoc early if the marker were not lengthened.
    p.files = {{"/a", "line 1\n$HOME `id` \\n 'q' \"d\"\nVORNA_EOF_0\n\n"}, {"/b", "no newline"}};
    // A loop and a case with its unpaired bracket check that commands are pasted in without
    // upsetting the syntax around them.
    p.run = {"for i in 1 2; do echo \"$i\"; done", "case x in x) echo y;; esac"};
    const std::string script = provisioning_script(p);
    // With -n bash reads the script without running it. Running it would change the host name, the
    // accounts and the packages of the machine the test is on.
    auto syntax = vorna::testing::run_program({"bash", "-n", "/dev/stdin"}, script);
    EXPECT_EQ(syntax.code, 0) << script;

    test::TempDir dir;
    std::string extract;
    for (std::size_t i = 0; i < p.files.size(); ++i) {
        // Final line feeds are cut off first. For a content with nothing else find_last_not_of
        // gives npos, and npos + 1 wraps to 0, so all of it is erased. The number i must match the
        // file's position in the script, or another marker would be looked up.
        auto [marker, text] = heredoc_marker(std::string(p.files[i].second).erase(p.files[i].second.find_last_not_of('\n') + 1), i);
        // Starts at the redirection and so leaves out the `install` command before it, which would
        // write to the real path.
        const auto start = script.find("<<'" + marker + "'\n");
        ASSERT_NE(start, std::string::npos);
        // The line feeds on both sides demand a marker alone on its line, as bash does, and the
        // search from start skips the opening one.
        const auto end = script.find("\n" + marker + "\n", start);
        // `cat` into the temporary directory takes the place of `install`. end is at the line feed
        // before the marker, so the length adds the marker and 2 more characters, the line feeds
        // before and after it; the next `cat` then starts on a new line.
        extract += "cat > " + dir.path() + "/" + std::to_string(i) + " " + script.substr(start, end + marker.size() + 2 - start);
    }
    EXPECT_EQ(vorna::testing::run_program({"bash", "-c", extract}).code, 0) << extract;
    auto read = [&](int i) {
        // Binary mode and stream iterators keep each byte, blanks and line feeds included, which
        // formatted reading would skip.
        std::ifstream in(dir.path() + "/" + std::to_string(i), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // $HOME and the backquotes come out as written, which proves that the quoted marker stops bash
    // from expanding them. Of the two final line feeds one is left.
    EXPECT_EQ(read(0), "line 1\n$HOME `id` \\n 'q' \"d\"\nVORNA_EOF_0\n");
    // The line feed was not in the profile: a heredoc cannot end without one, so it is added to
    // the file.
    EXPECT_EQ(read(1), "no newline\n");
}
