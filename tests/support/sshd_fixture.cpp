/*
 * Runs a real sshd as a child process for tests, and holds loopback ports that stay silent or
 * refuse connections. Sshd::start puts the keys into a temporary folder, picks a port and calls
 * launch, which writes the configuration, spawns sshd and polls until a connection succeeds or the
 * child ends. The result of launch tells start whether to try another port. The log file separates
 * a taken port from other failures, and the stored pid lets the destructor stop the child.
 */
#include "sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"

extern char** environ;

namespace vorna::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kSshdAddress, &a.sin_addr);
    return a;
}

// A socket bound to the tests' address on a port the system picked.
int bound_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Binding to port 0 makes the system choose, so getsockname has to read the choice back into
    // `a` before the port is known.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A completed TCP handshake is the whole test: no data is exchanged and the connection is closed
// at once. A refused connection and a failed socket call both give false.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Uses the effective uid, which the spawned sshd also runs under. A uid without an account entry
// gives an empty name.
std::string current_user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw == nullptr ? std::string() : std::string(pw->pw_name);
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

std::string make_ssh_key(const std::string& dir, const std::string& name, const std::string& type,
                         const std::string& passphrase, bool pem) {
    const std::string path = dir + "/" + name;
    // -N is passed even for an empty passphrase; without it ssh-keygen would stop and prompt for
    // one.
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", path};
    if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    if (pem) argv.insert(argv.end(), {"-m", "PEM"});
    const auto made = testing::run_program(argv);
    // A failure is recorded but does not stop the caller, which still gets the path of a key that
    // may not exist.
    EXPECT_EQ(made.code, 0) << "ssh-keygen failed for " << path;
    return path;
}

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::unique_ptr<Sshd> Sshd::start(const std::vector<std::string>& authorized,
                                  const std::vector<std::string>& extra_config) {
    std::unique_ptr<Sshd> d(new Sshd());
    d->user_ = current_user();
    const std::string& dir = d->dir_.path();
    ::chmod(dir.c_str(), 0755);
    // The result is ignored because the folder may already exist.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder

    const std::string host_key = make_ssh_key(dir, "host_key", "ed25519");
    d->host_key_ = read_first_line(host_key + ".pub");
    std::string keys;
    for (const auto& k : authorized) keys += k + "\n";
    write_text(dir + "/authorized_keys", keys);

    // The port is free when it is picked, but another test may take it before sshd
    // binds it: then sshd ends at once, saying so, and another port is tried.
    for (int attempt = 1;; ++attempt) {
        std::uint16_t port = 0;
        const int probe = bound_socket(port);
        if (probe < 0) {
            ADD_FAILURE() << "no free port on " << kSshdAddress;
            return nullptr;
        }
        ::close(probe);
        d->port_ = port;
        switch (d->launch(extra_config)) {
            case Launch::Listening:
                return d;
            case Launch::PortTaken:
                // `continue` acts on the for loop, not the switch. Attempts 1 to 19 go round again
                // with a new port; the 20th reports the failure.
                if (attempt < 20) continue;
                ADD_FAILURE() << "sshd found every port taken: " << d->log();
                return nullptr;
            case Launch::Failed:
                return nullptr;
        }
    }
}

Sshd::Launch Sshd::launch(const std::vector<std::string>& extra_config) {
    const std::string& dir = dir_.path();
    const std::string host_key = dir + "/host_key";
    std::ostringstream config;
    config << "ListenAddress " << kSshdAddress << ":" << port_ << "\n"
           << "HostKey " << host_key << "\n"
           << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
           << "PidFile " << dir << "/sshd.pid\n"
           << "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nPrintMotd no\nPrintLastLog no\n"
           << "UseDNS no\nLogLevel ERROR\n";
    // sshd keeps the first value it reads for most keywords, so a line added here can set
    // something new but does not replace, say, the PasswordAuthentication above.
    for (const auto& line : extra_config) config << line << "\n";
    write_text(dir + "/sshd_config", config.str());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties the log at each attempt. Otherwise an "Address already in use" from an
    // earlier port would be read as the reason for a later exit.
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so sshd would inherit that from a test process
    // ignoring SIGPIPE. This restores the default action in the child.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const std::string config_path = dir + "/sshd_config";
    // -D keeps sshd in the foreground, so pid_ stays the pid of the listening server; -e sends its
    // messages to standard error, which goes to sshd.log.
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config_path.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start sshd";
        return Launch::Failed;
    }
    // A generous deadline: a busy machine starts sshd slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Each round tries to connect, then checks without blocking whether the child has ended, then
    // sleeps 20 ms. An early exit is thus noticed within a round instead of at the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts_connections(port_)) return Launch::Listening;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its pid may be reused; forgetting it keeps the
            // destructor from signalling another process.
            pid_ = -1;
            const std::string said = log();
            if (said.find("Address already in use") != std::string::npos) return Launch::PortTaken;
            ADD_FAILURE() << "sshd exited: " << said;
            return Launch::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is still set here, so the destructor stops the child when start drops the object.
    ADD_FAILURE() << "sshd never listened: " << log();
    return Launch::Failed;
}

// The wait is repeated when a signal interrupts it. It ends before the members are destroyed, so
// sshd is gone by the time dir_ removes its folder.
Sshd::~Sshd() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Reads the file afresh at each call; a missing log gives an empty string.
std::string Sshd::log() const {
    std::ifstream in(dir_.path() + "/sshd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The kernel completes handshakes for a listening socket by itself, so a client connects here
// although nothing calls accept.
SilentListener::SilentListener() {
    fd_ = bound_socket(port_);
    if (fd_ < 0 || ::listen(fd_, 4) != 0) ADD_FAILURE() << "cannot listen on " << kSshdAddress;
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
}

// A listening socket polls as readable when a connection waits to be accepted. The zero timeout
// returns at once, and poll skips a negative descriptor, so a failed constructor leads to false.
bool SilentListener::pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Connecting to a TCP port that is bound but not listening is refused, just as on an unused port.
ClosedPort::ClosedPort() {
    fd_ = bound_socket(port_);
    if (fd_ < 0) ADD_FAILURE() << "no free port on " << kSshdAddress;
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vorna::test
