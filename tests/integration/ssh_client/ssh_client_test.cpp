// The embedded SSH client against a real OpenSSH sshd on loopback: shells through
// a pipe and through a pty, window changes, exit codes, host keys, keys and
// authentication, connection failures.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "env_override.hpp"
#include "ssh_client/ssh_client.hpp"
#include "sshd_fixture.hpp"
#include "util/descriptors.hpp"

namespace vorna {
namespace {

using ssh_client::SessionOptions;
using test::Sshd;
using test::EnvOverride;
using test::TempDir;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct PipedRun {
    Result<int> result;
    std::string output;
};

// One session whose standard input is `input_fd` and whose output goes to a file:
// no terminal on either side.
PipedRun run_with_input(const Sshd& sshd, const std::string& key, int input_fd, const std::string& known_hosts,
                        const TempDir& scratch) {
    const std::string out_path = scratch.path() + "/output";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SessionOptions options;
    options.input_fd = input_fd;
    options.output_fd = out;
    options.known_hosts = known_hosts;
    auto result = ssh_client::interactive_shell(sshd.host(), sshd.port(), sshd.user(), key, options);
    close(out);
    return {std::move(result), read_file(out_path)};
}

// A session whose standard input is `input` through a pipe (already at its end).
PipedRun run_piped(const Sshd& sshd, const std::string& key, const std::string& input, const std::string& known_hosts,
                   const TempDir& scratch) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    auto run = run_with_input(sshd, key, in[0], known_hosts, scratch);
    close(in[0]);
    return run;
}

std::string error_text(const Result<int>& r) { return r ? std::string("(exit ") + std::to_string(*r) + ")" : r.error().fmt(); }

std::string connect_prefix(const Sshd& sshd) {
    return "ssh connect to " + sshd.host() + ":" + std::to_string(sshd.port()) + " failed: ";
}

// The length of the longest run of `c` in the text.
std::size_t longest_run(const std::string& text, char c) {
    std::size_t best = 0, run = 0;
    for (char x : text) {
        run = x == c ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

TEST(SshClientSession, PipedInputRunsInADefaultPtyAndReturnsTheExitStatus) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    EnvOverride term("TERM", "vt220");
    const auto run = run_piped(*sshd, key, "stty size\necho \"term=$TERM\"\nexit 3\n", keys.path() + "/known_hosts",
                               keys);
    ASSERT_TRUE(run.result) << error_text(run.result) << sshd->log();
    EXPECT_EQ(*run.result, 3);
    // Output that is not a terminal gives the pty 24 rows by 80 columns.
    EXPECT_NE(run.output.find("24 80"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("term=vt220"), std::string::npos) << run.output;
}

// The connection's socket, which libssh opens, is the library's own for as long as
// the session lasts: a host thread that names /dev/fd/N for it meanwhile is refused
// instead of writing into the connection. No assertion stops the test while the
// session runs: the session ends only once its input does.
TEST(SshClientSession, TheConnectionsSocketIsTheLibrarysWhileTheSessionLasts) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    const auto sockets = [] {
        std::vector<int> out;
        for (const int fd : util::open_descriptors()) {
            std::error_code ec;
            const auto link = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            if (!ec && link.native().starts_with("socket:")) out.push_back(fd);
        }
        return out;
    };
    const std::vector<int> before = sockets();
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const std::string started = "echo $((20 + 22)) started\n";
    ASSERT_EQ(write(in[1], started.data(), started.size()), static_cast<ssize_t>(started.size()));

    auto session = std::async(std::launch::async,
                              [&] { return run_with_input(*sshd, key, in[0], keys.path() + "/known_hosts", keys); });
    bool answered = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !answered && std::chrono::steady_clock::now() < deadline &&
         session.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;) {
        answered = read_file(keys.path() + "/output").find("42 started") != std::string::npos;
    }
    std::vector<int> opened;
    for (const int fd : sockets()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) opened.push_back(fd);
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(opened.empty());
    for (const int fd : opened) {
        EXPECT_TRUE(util::own_descriptor(fd)) << fd;
        EXPECT_FALSE(util::caller_descriptor(fd)) << fd;
    }
    const std::string leave = "exit 5\n";
    EXPECT_EQ(write(in[1], leave.data(), leave.size()), static_cast<ssize_t>(leave.size()));
    close(in[1]);
    const auto run = session.get();
    close(in[0]);
    ASSERT_TRUE(run.result) << error_text(run.result);
    EXPECT_EQ(*run.result, 5);

    // The sockets seen were the session's: they went with it.
    for (const int fd : opened) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
}

TEST(SshClientSession, OutputLargerThanTheChannelWindowArrivesWhole) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    const auto run = run_piped(*sshd, key, "head -c 3000000 /dev/zero | tr '\\000' Q; exit 0\n",
                               keys.path() + "/known_hosts", keys);
    ASSERT_TRUE(run.result) << error_text(run.result);
    EXPECT_EQ(*run.result, 0);
    EXPECT_EQ(longest_run(run.output, 'Q'), 3000000u);
}

// A session on its own thread, bounded: a session that has not ended after two
// minutes (a busy machine is slow; one that works never takes that long) is reported
// as hung, and `release` is called to undo what holds it (the guest's wait, the
// reader's) so that it can end.
template <class Run>
auto bounded_session(Run run, const std::function<void()>& release) -> std::optional<decltype(run())> {
    auto session = std::async(std::launch::async, run);
    if (session.wait_for(std::chrono::seconds(120)) == std::future_status::ready) return session.get();
    release();
    session.wait();
    return std::nullopt;
}

TEST(SshClientSession, OutputReachesANonBlockingPipeWholeWhenItsReaderIsLate) {
    // The output is a pipe in non-blocking mode (shared that way with another
    // program) whose reader starts only once the pipe is full: every write that finds
    // it full has to wait for the reader, not lose its bytes.
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string input = "head -c 1000000 /dev/zero | tr '\\000' Q; exit 4\n";
    ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    ASSERT_GT(fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK), 0);

    std::string received;
    std::atomic<bool> session_over{false};
    std::thread reader([&] {
        // Full: the pipe holds bytes and takes no more.
        for (pollfd p{out[1], POLLOUT, 0}; !session_over; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            int queued = 0;
            ASSERT_EQ(ioctl(out[0], FIONREAD, &queued), 0);
            if (queued > 0 && poll(&p, 1, 0) == 0) break;
        }
        char buf[65536];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    auto ended = bounded_session(
        [&] {
            SessionOptions options;
            options.input_fd = in[0];
            options.output_fd = out[1];
            options.known_hosts = keys.path() + "/known_hosts";
            return ssh_client::interactive_shell(sshd->host(), sshd->port(), sshd->user(), key, options);
        },
        [&] { session_over = true; });
    session_over = true;  // a session that failed before the pipe filled leaves it not full
    close(out[1]);
    reader.join();
    close(out[0]);
    close(in[0]);
    ASSERT_TRUE(ended) << "the session hung";
    ASSERT_TRUE(*ended) << error_text(*ended);
    EXPECT_EQ(**ended, 4);
    EXPECT_EQ(longest_run(received, 'Q'), 1000000u);
}

TEST(SshClientSession, AGuestThatReadsLateGetsEveryByteAndIsHeardMeanwhile) {
    // The guest reads nothing at first: the input fills the channel's window, and the
    // rest waits for the window to open again. Meanwhile the guest says it is ready
    // and waits to be answered (as a prompt waits for its user): only once its words
    // have reached the output does the answer come, so a client that stops writing
    // output while it waits to send hangs here. The guest then takes exactly the
    // bytes sent, writes them to a file and reports their count; its exit status
    // ends the session. The input is lines of printable text, which the terminal's
    // line editing leaves alone until `stty` turns it (and the echo) off. A client
    // that blocks while the window is full hangs in the first run. Five runs: once
    // the guest reads, the window fills and opens again every hundred kilobytes or
    // so, some thirty times a run, each met in its own order with the guest's
    // output and the reading of the input, so a fault that only some orders of
    // events meet has some hundred and fifty chances to show.
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    std::string data;
    for (int line = 0; data.size() < 3'000'000; ++line) data += fmt::format("{:08} {:064x}\n", line, line * 7919u);
    const std::string received = keys.path() + "/received";
    const std::string answer = keys.path() + "/answer";
    const std::string output = keys.path() + "/output";  // where run_with_input puts the output
    const std::string shell_pid = keys.path() + "/shell.pid";
    const std::string input_path = keys.path() + "/input";
    write_file(input_path,
               fmt::format("echo $$ > {}; stty raw -echo; sleep 0.2; echo \"$((6 * 7)) ready\"; "
                           "while [ ! -e {} ]; do sleep 0.05; done; head -c {} > {}; wc -c < {}; exit 7\n",
                           shell_pid, answer, data.size(), received, received) +
                   data);
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run));
        for (const auto& path : {received, answer, output, shell_pid}) std::filesystem::remove(path);
        std::atomic<bool> session_over{false};
        std::thread answering([&] {
            while (!session_over && read_file(output).find("42 ready\n") == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            write_file(answer, "");
        });
        const int in = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        // A hung session ends with the guest's shell, which waits for input that never
        // comes once a client has dropped it.
        auto ended = bounded_session([&] { return run_with_input(*sshd, key, in, keys.path() + "/known_hosts", keys); },
                                     [&] {
                                         session_over = true;
                                         if (const int pid = std::atoi(read_file(shell_pid).c_str()); pid > 1)
                                             kill(pid, SIGKILL);
                                     });
        session_over = true;
        answering.join();
        close(in);
        ASSERT_TRUE(ended) << "the session hung";
        ASSERT_TRUE(ended->result) << error_text(ended->result);
        EXPECT_EQ(*ended->result, 7);
        EXPECT_NE(ended->output.find(std::to_string(data.size()) + "\n"), std::string::npos) << ended->output;
        const std::string got = read_file(received);
        ASSERT_EQ(got.size(), data.size());
        ASSERT_TRUE(got == data) << "the bytes differ";
    }
}

TEST(SshClientSession, InputLargerThanTheChannelWindowKeepsTheExitStatusOfAGuestThatEndsFirst) {
    // The guest takes none of the input while busy and then ends: the window fills,
    // the rest of the input waits for it until the channel closes, and the exit
    // status that came before the close is the session's.
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    std::string input = "sleep 3; exit 6\n";
    while (input.size() < (4u << 20)) input += "echo one of many lines that the guest never reads\n";
    const std::string input_path = keys.path() + "/input";
    write_file(input_path, input);
    const int in = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    const auto run = run_with_input(*sshd, key, in, keys.path() + "/known_hosts", keys);
    close(in);
    ASSERT_TRUE(run.result) << error_text(run.result);
    EXPECT_EQ(*run.result, 6);
}

TEST(SshClientSession, AnEndWithoutExitStatusIsNeverSuccess) {
    struct Case {
        const char* input;
        int code;
    } cases[] = {
        {"kill -9 $PPID\n", 255},                  // the server's session process dies: the connection drops
        {"exec sh -c 'kill -TERM $$'\n", 128 + 15},  // the shell dies by a signal
        {"exec sh -c 'kill -KILL $$'\n", 128 + 9},
    };
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    for (const auto& c : cases) {
        const auto run = run_piped(*sshd, key, c.input, keys.path() + "/known_hosts", keys);
        ASSERT_TRUE(run.result) << c.input << error_text(run.result);
        EXPECT_EQ(*run.result, c.code) << c.input;
    }
}

// Reads the pty's master side until `needle` shows up (or two minutes pass: a busy
// machine is slow, and a test that passes never waits that long).
bool read_until(int master, std::string& seen, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (seen.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

void type(int master, const std::string& text) {
    ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(SshClientSession, PtyTakesTheTerminalSizeFollowsItsChangesAndRestoresRawMode) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);

    int master = -1, slave = -1;
    winsize size{33, 101, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);

    SessionOptions options;
    options.input_fd = slave;
    options.output_fd = slave;
    options.known_hosts = keys.path() + "/known_hosts";
    std::optional<Result<int>> result;
    std::thread session([&] {
        result = ssh_client::interactive_shell(sshd->host(), sshd->port(), sshd->user(), key, options);
    });

    std::string seen;
    type(master, "stty size\r");
    EXPECT_TRUE(read_until(master, seen, "33 101")) << seen;
    // While the session runs the local terminal is raw: no echo, no line editing.
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);

    // The guest's loop ends by itself (exit 9) should the size change never reach
    // it, so that a failure ends the session instead of leaving it waiting.
    type(master, "exec sh -c 'trap \"stty size; exit 7\" WINCH; echo ready; n=0; "
                 "while [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done; exit 9'\r");
    EXPECT_TRUE(read_until(master, seen, "ready\r\n")) << seen;
    winsize bigger{40, 120, 0, 0};
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &bigger), 0);
    EXPECT_TRUE(read_until(master, seen, "40 120")) << seen;

    session.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << error_text(*result);
    EXPECT_EQ(**result, 7);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(master);
    close(slave);
}

TEST(SshClientHostKeys, FirstUseRecordsTheKeyWhereSshFindsItAndLaterUseChecksIt) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    // The folder does not exist yet; a file's last line without a line break must
    // stay a line of its own.
    const std::string folder = keys.path() + "/dot-ssh";
    const std::string known_hosts = folder + "/known_hosts";
    const std::string other = "other.example " + sshd->host_key();
    std::filesystem::create_directory(folder);
    write_file(known_hosts, other);

    auto first = run_piped(*sshd, key, "exit 0\n", known_hosts, keys);
    ASSERT_TRUE(first.result) << error_text(first.result);
    const std::string recorded = read_file(known_hosts);
    const std::string label = "[" + sshd->host() + "]:" + std::to_string(sshd->port());
    EXPECT_EQ(recorded.substr(0, other.size() + 1), other + "\n");
    EXPECT_NE(recorded.find(label + " ssh-ed25519 "), std::string::npos) << recorded;
    const auto found = testing::run_program({"ssh-keygen", "-F", label, "-f", known_hosts});
    EXPECT_EQ(found.code, 0) << recorded;

    auto second = run_piped(*sshd, key, "exit 5\n", known_hosts, keys);
    ASSERT_TRUE(second.result) << error_text(second.result);
    EXPECT_EQ(*second.result, 5);
    EXPECT_EQ(read_file(known_hosts), recorded);

    // A folder made for the file is private, and so is the file.
    TempDir fresh;
    const std::string made = fresh.path() + "/a/b/known_hosts";
    auto third = run_piped(*sshd, key, "exit 0\n", made, keys);
    ASSERT_TRUE(third.result) << error_text(third.result);
    struct stat st {};
    ASSERT_EQ(stat((fresh.path() + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SshClientHostKeys, AChangedKeyIsRefusedBeforeAuthentication) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    const std::string impostor = test::make_ssh_key(keys.path(), "impostor", "ed25519");
    auto sshd = Sshd::start({test::read_first_line(key + ".pub")});
    ASSERT_TRUE(sshd);
    const std::string known_hosts = keys.path() + "/known_hosts";
    const std::string recorded = "[" + sshd->host() + "]:" + std::to_string(sshd->port()) + " " +
                                 test::read_first_line(impostor + ".pub") + "\n";
    write_file(known_hosts, recorded);

    const auto run = run_piped(*sshd, key, "exit 0\n", known_hosts, keys);
    ASSERT_FALSE(run.result);
    const std::string text = run.result.error().fmt();
    EXPECT_TRUE(text.starts_with(connect_prefix(*sshd))) << text;
    EXPECT_NE(text.find("differs from the one recorded in " + known_hosts), std::string::npos) << text;
    EXPECT_FALSE(ssh_client::is_auth_failure(run.result.error()));
    EXPECT_EQ(read_file(known_hosts), recorded);
    EXPECT_TRUE(run.output.empty());
}

TEST(SshClientAuth, ARefusedOrPartlyAcceptedKeyGivesTheRejectionMessage) {
    struct Case {
        const char* what;
        bool authorize;
        std::vector<std::string> config;
    } cases[] = {
        {"key not authorized", false, {}},
        {"partial success, a second method asked for", true, {"AuthenticationMethods publickey,publickey"}},
    };
    for (const auto& c : cases) {
        TempDir keys;
        const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
        const std::string stranger = test::make_ssh_key(keys.path(), "stranger", "ed25519");
        auto sshd = Sshd::start({test::read_first_line((c.authorize ? key : stranger) + ".pub")}, c.config);
        ASSERT_TRUE(sshd) << c.what;
        const auto run = run_piped(*sshd, key, "exit 0\n", keys.path() + "/known_hosts", keys);
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error().fmt(), ssh_client::AUTH_REJECTED) << c.what;
        EXPECT_TRUE(ssh_client::is_auth_failure(run.result.error())) << c.what;
    }
}

TEST(SshClientAuth, RsaKeysSignWithAHashTheServerAccepts) {
    // OpenSSH announces rsa-sha2-512 in server-sig-algs even when it accepts only
    // rsa-sha2-256.
    TempDir keys;
    const std::string openssh = test::make_ssh_key(keys.path(), "id_rsa", "rsa");
    const std::string pem = test::make_ssh_key(keys.path(), "id_rsa_pem", "rsa", "", true);
    const struct {
        const char* accepted;
        std::string key;
    } cases[] = {{"rsa-sha2-256", openssh}, {"rsa-sha2-512", openssh}, {"rsa-sha2-256", pem}};
    for (const auto& c : cases) {
        auto sshd = Sshd::start({test::read_first_line(c.key + ".pub")},
                                {std::string("PubkeyAcceptedAlgorithms ") + c.accepted});
        ASSERT_TRUE(sshd);
        const auto run = run_piped(*sshd, c.key, "exit 4\n", keys.path() + "/known_hosts", keys);
        ASSERT_TRUE(run.result) << c.accepted << " " << c.key << ": " << error_text(run.result);
        EXPECT_EQ(*run.result, 4) << c.accepted << " " << c.key;
    }
}

TEST(SshClientKeys, KeysThatCannotBeUsedGiveTheirMessage) {
    TempDir keys;
    const std::string encrypted = test::make_ssh_key(keys.path(), "encrypted", "ed25519", "secret words");
    const std::string encrypted_pem = test::make_ssh_key(keys.path(), "encrypted_pem", "rsa", "secret words", true);
    const std::string binary = keys.path() + "/binary";
    write_file(binary, std::string("\x00\xff\xfe key", 7));
    const std::string passphrase_message =
        " is passphrase-protected; the embedded client cannot prompt for it. Install OpenSSH or use an unencrypted key.";
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {encrypted, "SSH key " + encrypted + passphrase_message},
        {encrypted_pem, "SSH key " + encrypted_pem + passphrase_message},
        {keys.path() + "/missing", "load SSH key " + keys.path() + "/missing: No such file or directory"},
        {encrypted + ".pub", "load SSH key " + encrypted + ".pub: not a private key the embedded client can read"},
        {binary, "load SSH key " + binary + ": the file is not text"},
    };
    for (const auto& c : cases) {
        auto key = ssh_client::load_private_key(c.path);
        ASSERT_FALSE(key) << c.path;
        EXPECT_EQ(key.error().fmt(), c.message);
        EXPECT_TRUE(key.error().is(Error::Kind::Other));
    }
}

TEST(SshClientKeys, AnEncryptedKeyOpensNoConnection) {
    TempDir keys;
    const std::string encrypted = test::make_ssh_key(keys.path(), "encrypted", "ed25519", "secret words");
    test::SilentListener listener;
    SessionOptions options;
    options.known_hosts = keys.path() + "/known_hosts";
    const auto result = ssh_client::interactive_shell(test::kSshdAddress, listener.port(), "someone", encrypted, options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().fmt().starts_with("SSH key " + encrypted + " is passphrase-protected"));
    EXPECT_FALSE(listener.pending());
}

TEST(SshClientConnect, APeerThatNeverAnswersTimesOut) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    test::SilentListener listener;
    SessionOptions options;
    options.known_hosts = keys.path() + "/known_hosts";
    options.connect_timeout = std::chrono::milliseconds(300);
    const auto result = ssh_client::interactive_shell(test::kSshdAddress, listener.port(), "someone", key, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fmt(),
              std::string("ssh connect to ") + test::kSshdAddress + ":" + std::to_string(listener.port()) +
                  " failed: timed out");
    EXPECT_TRUE(listener.pending());  // the TCP connection was made; the server never spoke
    EXPECT_FALSE(std::filesystem::exists(options.known_hosts));
}

TEST(SshClientConnect, ARefusedConnectionGivesTheConnectMessage) {
    TempDir keys;
    const std::string key = test::make_ssh_key(keys.path(), "id_ed25519", "ed25519");
    const test::ClosedPort closed;
    const std::uint16_t port = closed.port();
    SessionOptions options;
    options.known_hosts = keys.path() + "/known_hosts";
    const auto result = ssh_client::interactive_shell(test::kSshdAddress, port, "someone", key, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fmt(),
              std::string("ssh connect to ") + test::kSshdAddress + ":" + std::to_string(port) +
                  " failed: Connection refused");
}

TEST(SshClientExitCode, StatusSignalOrNeither) {
    using ssh_client::RemoteEnd;
    struct Case {
        RemoteEnd end;
        int code;
    } cases[] = {
        {{3u, std::nullopt}, 3},
        {{0u, std::nullopt}, 0},
        {{300u, std::nullopt}, 44},
        {{256u, std::nullopt}, 0},
        {{2u, "KILL"}, 2},  // a reported status counts over a signal
        {{std::nullopt, "TERM"}, 143},
        {{std::nullopt, "HUP"}, 129},
        {{std::nullopt, "SEGV"}, 139},
        {{std::nullopt, "SIG@example.org"}, 255},
        {{std::nullopt, std::nullopt}, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ssh_client::exit_code(c.end), c.code)
            << c.end.status.value_or(9999) << " " << c.end.signal.value_or("-");
    }
}

TEST(SshClientTerminalType, TermWhenValidTextElseXterm) {
    struct Case {
        std::optional<std::string> term;
        std::string type;
    } cases[] = {
        {std::nullopt, "xterm-256color"},
        {"", ""},
        {"screen-256color", "screen-256color"},
        {std::string("bad\xff"), "xterm-256color"},
    };
    for (const auto& c : cases) {
        EnvOverride term("TERM", c.term ? c.term->c_str() : nullptr);
        EXPECT_EQ(ssh_client::terminal_type(), c.type);
    }
}

TEST(SshClientKnownHosts, DefaultIsKnownHostsInTheHomeSshFolder) {
    EnvOverride home("HOME", "/home/someone");
    EXPECT_EQ(ssh_client::default_known_hosts(), std::filesystem::path("/home/someone/.ssh/known_hosts"));
}

TEST(SshClientAuthFailure, TellsTheBastionsRefusalByItsWords) {
    struct Case {
        std::string text;
        bool auth;
    } cases[] = {
        {std::string(ssh_client::AUTH_REJECTED), true},
        {"ssh connect to h:443 failed: Access denied: authentication failed", true},
        {"the public key was rejected", true},
        {"ssh connect to h:443 failed: Authentication Failed", false},
        {"Public key was rejected", false},
        {"ssh connect to h:443 failed: timed out", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ssh_client::is_auth_failure(Error::other(c.text)), c.auth) << c.text;
}

}  // namespace
}  // namespace vorna
