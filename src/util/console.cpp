#include "util/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "util/descriptors.hpp"
#include "util/fork.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::util {

namespace {

constinit std::atomic<std::uint64_t> g_stdout_failures{0};
constinit std::atomic<int> g_last_stdout_failure{0};

void put_locked(int fd, std::string_view bytes) {
    std::lock_guard lock(console_mutex());
    (void)write_stream(fd, bytes);
}

}  // namespace

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

namespace {

// It only keeps lines whole, and a thread may hold it for long (a write to a full
// pipe): a fork does not wait for it, and the child, which has no other thread, makes
// it anew.
const bool g_fork_hooks =
    (on_fork(ForkStep::Output, {nullptr, nullptr, [] { new (&console_mutex()) std::mutex; }}), true);

}  // namespace

std::expected<void, int> write_stream(int fd, std::string_view bytes) {
    if (bytes.empty()) return {};
    const bool standard = fd >= STDIN_FILENO && fd <= STDERR_FILENO;
    std::expected<void, int> done =
        standard && !caller_descriptor(fd) ? std::unexpected(EBADF) : write_all(fd, bytes);
    if (!done && fd == STDOUT_FILENO && done.error() != EPIPE) {
        g_last_stdout_failure.store(done.error());
        g_stdout_failures.fetch_add(1);
    }
    return done;
}

std::uint64_t stdout_failures() { return g_stdout_failures.load(); }
int last_stdout_failure() { return g_last_stdout_failure.load(); }

void write_stderr(std::string_view bytes) { put_locked(STDERR_FILENO, bytes); }

void write_stdout(std::string_view bytes) { put_locked(STDOUT_FILENO, bytes); }

void write_text_line(ConsoleStream to, std::string_view line) {
    std::string bytes = printable_text(line);
    bytes += '\n';
    put_locked(to == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO, bytes);
}

}  // namespace vorna::util
