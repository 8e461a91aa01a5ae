/*
 * Runs one child process until it ends or its deadline passes, and turns what happened into a
 * ProcessOutcome. Standard output goes through a sink that keeps its tail and, when not capturing,
 * echoes it. The helpers word a failed run as an Error and turn seconds into a deadline.
 */
#include "cli/build/runner.hpp"

#include <cmath>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::build {

namespace {

constexpr std::size_t kStdoutEnd = 4096;

}  // namespace

ProcessOutcome run_with_timeout(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_bytes,
                                bool capture, std::chrono::nanoseconds timeout) {
    if (argv.empty()) return std::unexpected(ProcessError{ProcessError::Kind::Io, "empty command line"});
    util::ChildSpec spec;
    spec.argv = argv;
    spec.input = stdin_bytes;
    spec.in = util::ChildStream::Null;
    spec.out = util::ChildStream::Pipe;
    spec.err = capture ? util::ChildStream::Pipe : util::ChildStream::Inherit;
    std::string end;
    spec.out_sink = [&end, capture](std::string_view chunk) {
        if (!capture) util::write_stdout(chunk);
        end.append(chunk);
        // Trims in bulk rather than on each chunk: 8,000 bytes plus 300 pass 8,192, so the oldest
        // 4,204 go and 4,096 stay.
        if (end.size() > 2 * kStdoutEnd) end.erase(0, end.size() - kStdoutEnd);
    };
    spec.timeout = timeout;
    spec.poll_interval = std::chrono::milliseconds(50);
    auto outcome = util::run_child(spec);
    if (!outcome) return std::unexpected(ProcessError{ProcessError::Kind::Io, outcome.error().message()});
    if (outcome->timed_out) return std::unexpected(ProcessError{ProcessError::Kind::TimedOut, {}});
    // The sink may leave up to 8,192 bytes; 5,000 would lose their first 904 here.
    if (end.size() > kStdoutEnd) end.erase(0, end.size() - kStdoutEnd);
    return ProcessResult{capture ? util::utf8_lossy(outcome->err) : std::string(), outcome->exit_code(),
                         util::utf8_lossy(end)};
}

Error ssh_failure(const ProcessError& failure, std::string_view timeout_text) {
    if (failure.kind == ProcessError::Kind::TimedOut) return Error::timeout(std::string(timeout_text));
    return Error::other(fmt::format("could not run ssh: {}", failure.message));
}

std::chrono::nanoseconds seconds(double value) {
    // A hundred years is about 3.15e18 ns, below the 9.22e18 that a signed 64-bit count holds.
    constexpr double kMax = 100.0 * 365 * 24 * 3600;
    // Negated so that NaN, for which `>` is false, also gives zero.
    if (!(value > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(value, kMax)));
}

}  // namespace vorna::cli::build
