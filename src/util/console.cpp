#include "util/console.hpp"

#include <cstdio>
#include <new>
#include <string>

#include "util/fork.hpp"
#include "util/unicode.hpp"

namespace vorna::util {

namespace {

void put_locked(std::FILE* f, std::string_view bytes) {
    std::lock_guard lock(console_mutex());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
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

void write_stderr(std::string_view bytes) { put_locked(stderr, bytes); }

void write_stdout(std::string_view bytes) { put_locked(stdout, bytes); }

void write_text_line(ConsoleStream to, std::string_view line) {
    std::string bytes = printable_text(line);
    bytes += '\n';
    put_locked(to == ConsoleStream::Out ? stdout : stderr, bytes);
}

}  // namespace vorna::util
