#include "cli/build/runner.hpp"

#include <cmath>

#include <fmt/format.h>

#include "util/unicode.hpp"
#include "util/process.hpp"

namespace vorna::cli::build {

ProcessOutcome run_with_timeout(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_bytes,
                                bool capture, std::chrono::nanoseconds timeout) {
    if (argv.empty()) return std::unexpected(ProcessError{ProcessError::Kind::Io, "empty command line"});
    util::ChildSpec spec;
    spec.argv = argv;
    spec.input = stdin_bytes;
    spec.in = util::ChildStream::Null;
    spec.out = capture ? util::ChildStream::Pipe : util::ChildStream::Inherit;
    spec.err = capture ? util::ChildStream::Pipe : util::ChildStream::Inherit;
    if (capture) spec.out_sink = [](std::string_view) {};  // read to the end, never kept
    spec.timeout = timeout;
    spec.poll_interval = std::chrono::milliseconds(50);
    auto outcome = util::run_child(spec);
    if (!outcome) return std::unexpected(ProcessError{ProcessError::Kind::Io, outcome.error().message()});
    if (outcome->timed_out) return std::unexpected(ProcessError{ProcessError::Kind::TimedOut, {}});
    return ProcessResult{capture ? util::utf8_lossy(outcome->err) : std::string(), outcome->exit_code()};
}

Error ssh_failure(const ProcessError& failure, std::string_view timeout_text) {
    if (failure.kind == ProcessError::Kind::TimedOut) return Error::timeout(std::string(timeout_text));
    return Error::other(fmt::format("could not run ssh: {}", failure.message));
}

std::chrono::nanoseconds seconds(double value) {
    constexpr double kMax = 100.0 * 365 * 24 * 3600;
    if (!(value > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(value, kMax)));
}

}  // namespace vorna::cli::build
