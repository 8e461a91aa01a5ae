/*
 * Turns a level, a target and a message into one line and writes it to standard error under a
 * mutex. One atomic integer serves as both threshold and installed flag, so write drops each
 * record while it is zero. The URL helper shares none of this state; callers apply it to their
 * text before logging.
 */
#include "util/log.hpp"
#include "util/console.hpp"
#include "util/fork.hpp"
#include "util/unicode.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

namespace vorna::log {

namespace {
std::atomic<int> g_level{0};  // 0: no logger installed
std::mutex g_write;
// Keeps lines whole only: the child of a fork makes it anew rather than wait for it.
const bool g_fork_hooks =
    (util::on_fork(util::ForkStep::Log, {nullptr, nullptr, [] { new (&g_write) std::mutex; }}), true);

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warning: return "WARNING";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}
}  // namespace

void install(Level level) {
    int expected = 0;
    // The exchange succeeds only from 0: after install(Info), install(Trace) leaves the level at
    // 3.
    g_level.compare_exchange_strong(expected, static_cast<int>(level));
}
bool installed() { return g_level.load() != 0; }
void set_level(Level level) { g_level.store(static_cast<int>(level)); }
bool enabled(Level level) {
    int cur = g_level.load(std::memory_order_relaxed);
    // Larger numbers are more verbose: at Warning (2), Error (1) passes and Info (3) does not.
    return cur != 0 && static_cast<int>(level) <= cur;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
    std::string t;
    t.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Only a pair becomes a dot, and the extra increment skips its second colon: "a::b" gives
        // "a.b", "a:b" stays.
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            t.push_back('.');
            ++i;
        } else {
            t.push_back(target[i]);
        }
    }
    // Messages carry outside text (names, URLs, page texts): one record, one line.
    return fmt::format("{} {}: {}\n", level_name(level), t, util::printable_text(message));
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::string line = format_line(level, target, message);
    // Taken after formatting, so other threads wait only for the write itself.
    std::lock_guard lock(g_write);
    (void)util::write_stream(STDERR_FILENO, line);
}

std::string redact_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    // "user:password@" in front of the host goes too.
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto host = scheme + 3;
    const auto authority_end = std::min(url.find('/', host), url.size());
    const auto at = url.substr(host, authority_end - host).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

}  // namespace vorna::log
