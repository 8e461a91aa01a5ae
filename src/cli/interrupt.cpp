// The SIGINT watcher. The signal handler itself only writes one byte to a pipe
// (all it may safely do); a watcher thread waits on the pipe and does the rest
// as ordinary code, whichever thread the signal was delivered to.
#include "cli/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <cerrno>
#include <mutex>
#include <thread>

#include "util/console.hpp"
#include "util/descriptors.hpp"
#include "util/temp_file.hpp"

namespace vorna::cli::ui {

namespace {

constexpr std::string_view kDefaultMessage = "\nAborted.";
constexpr std::string_view kShowCursor = "\x1b[?25h";

struct Shared {
    std::mutex m;
    std::optional<std::string> message;
    bool tty_saved = false;
    int tty_fd = -1;
    termios tty_settings{};
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: the watcher may use it while the process ends
    return *s;
}

std::atomic<bool> g_installed{false};
int g_pipe[2] = {-1, -1};
// The process the watcher thread runs in. A child made by fork() inherits the
// handler but not the thread: there the signal must end the child itself.
std::atomic<pid_t> g_owner{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// What a terminating signal must put back while a prompt has echo off. Written
// before the handlers are installed and read only by them.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
int g_ending_tty_fd = -1;
termios g_ending_tty_settings{};
struct sigaction g_previous_actions[std::size(kEndingSignals)];
bool g_replaced[std::size(kEndingSignals)] = {};

void restore_default_action(int sig) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
}

// The default action back, and the signal raised again to be delivered as soon as
// the handler returns.
void reraise_by_default(int sig) {
    restore_default_action(sig);
    ::raise(sig);
}

// Puts the terminal back, then lets the signal do what it would have done.
extern "C" void restore_tty_and_reraise(int sig) {
    int saved = errno;
    ::tcsetattr(g_ending_tty_fd, TCSANOW, &g_ending_tty_settings);
    reraise_by_default(sig);
    errno = saved;
}

extern "C" void sigint_to_pipe(int sig) {
    int saved = errno;
    if (::getpid() != g_owner.load()) {
        // A forked child, before its fork handler below has run: the pipe leads to
        // the parent's watcher, which must not hear of this signal.
        reraise_by_default(sig);
    } else {
        char b = 1;
        [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
    }
    errno = saved;
}

// In a forked child: the watcher thread stayed behind in the parent, so Ctrl-C
// gets its default action here (it ends the child alone) unless the host has put
// a handler of its own in place meanwhile, and the parent's pipe is let go. A
// command line run later in the child installs a handler of its own. Only
// async-signal-safe calls: the child of a threaded process may make no others.
extern "C" void forget_handler_in_child() {
    struct sigaction current{};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == sigint_to_pipe) {
        restore_default_action(SIGINT);
    }
    for (int& fd : g_pipe) {
        if (fd >= 0) {
            ::close(fd);
            util::forget_own_descriptor(fd);
        }
        fd = -1;
    }
    g_installed.store(false);
}

// Set by the watcher once it runs: until then its thread may be setting itself up
// (and the memory allocator in use, a sanitizer's say, may hold a lock for it that a
// fork made meanwhile would leave held in the child for ever).
std::atomic<bool> g_watcher_running{false};

void watch() {
    g_watcher_running.store(true);
    g_watcher_running.notify_all();
    char b;
    for (;;) {
        auto n = ::read(g_pipe[0], &b, 1);
        if (n == 1) on_interrupt();
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

void install_interrupt_handler() {
    if (g_installed.exchange(true)) return;  // the first handler stays
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { ::pthread_atfork(nullptr, nullptr, forget_handler_in_child); });
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    for (int& fd : g_pipe) {
        // Never the number of a closed standard stream: what the program prints
        // there would reach the watcher as a Ctrl-C. The `vorna` command holds its
        // closed standard streams from the start, so this is for a host process
        // (the Python module's main), whose standard streams are the host's.
        if (fd <= STDERR_FILENO) {
            if (const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); moved >= 0) {
                ::close(fd);
                fd = moved;
            }
        }
        util::note_own_descriptor(fd);
    }
    g_watcher_running.store(false);
    try {
        std::thread(watch).detach();
    } catch (...) {
        return;
    }
    g_watcher_running.wait(false);
    g_owner.store(::getpid());
    struct sigaction sa{};
    sa.sa_handler = sigint_to_pipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
}

void on_interrupt() {
    std::string message;
    {
        Shared& s = shared();
        std::lock_guard lock(s.m);
        message = s.message ? *s.message : std::string(kDefaultMessage);
        if (s.tty_saved) ::tcsetattr(s.tty_fd, TCSANOW, &s.tty_settings);
    }
    util::remove_held_temporaries();
    // Standard error that is not the caller's takes nothing (util::write_stream).
    if (::isatty(STDERR_FILENO) == 1) (void)util::write_stream(STDERR_FILENO, kShowCursor);
    message += '\n';
    (void)util::write_stream(STDERR_FILENO, message);
    ::_exit(130);
}

std::string interrupt_message() {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    return s.message ? *s.message : std::string(kDefaultMessage);
}

std::optional<std::string> set_interrupt_message(std::string text) {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    std::optional<std::string> previous = std::move(s.message);
    s.message = std::move(text);
    return previous;
}

void restore_interrupt_message(std::optional<std::string> previous) {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    s.message = std::move(previous);
}

TerminalSettingsScope::TerminalSettingsScope(int fd, const termios& saved) {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    s.tty_saved = true;
    s.tty_fd = fd;
    s.tty_settings = saved;
    // SIGTERM, SIGHUP and SIGQUIT would end the process with echo still off. Only
    // signals left at their default action are taken over: one that is ignored
    // stays ignored, and one that a host program handles stays its business.
    g_ending_tty_fd = fd;
    g_ending_tty_settings = saved;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        g_replaced[i] = false;
        if (::sigaction(kEndingSignals[i], nullptr, &g_previous_actions[i]) != 0) continue;
        if (g_previous_actions[i].sa_handler != SIG_DFL || (g_previous_actions[i].sa_flags & SA_SIGINFO) != 0) continue;
        struct sigaction sa{};
        sa.sa_handler = restore_tty_and_reraise;
        sigemptyset(&sa.sa_mask);
        g_replaced[i] = ::sigaction(kEndingSignals[i], &sa, nullptr) == 0;
    }
}

TerminalSettingsScope::~TerminalSettingsScope() {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    s.tty_saved = false;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (g_replaced[i]) ::sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
        g_replaced[i] = false;
    }
}

}  // namespace vorna::cli::ui
