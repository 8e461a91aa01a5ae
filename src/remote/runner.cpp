#include "remote/runner.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

// How often the waiting thread asks whether the child has ended.
constexpr std::chrono::milliseconds kPollInterval{20};
// Far beyond any wait; the process runner treats longer spans alike.
constexpr double kLongestSeconds = 1e9;

RunError could_not_run(const Argv& argv, const std::error_code& ec) {
    const std::string program = argv.empty() ? std::string() : argv.front();
    return RunError{ec, fmt::format("could not run {}: {}", program, ec.message())};
}

util::ChildSpec spec_for(const Argv& argv, std::optional<double> timeout) {
    util::ChildSpec spec;
    spec.argv = argv;
    spec.poll_interval = kPollInterval;
    if (timeout) {
        double seconds = std::isnan(*timeout) ? 0.0 : std::clamp(*timeout, 0.0, kLongestSeconds);
        spec.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    }
    return spec;
}

}  // namespace

std::expected<CapturedOutput, RunError> run_captured(const Argv& argv, bool capture, std::optional<double> timeout) {
    util::ChildSpec spec = spec_for(argv, timeout);
    spec.out = capture ? util::ChildStream::Pipe : util::ChildStream::Inherit;
    spec.err = capture ? util::ChildStream::Pipe : util::ChildStream::Inherit;
    auto ran = util::run_child(spec);
    if (!ran) return std::unexpected(could_not_run(argv, ran.error()));
    return CapturedOutput{std::move(ran->out), std::move(ran->err), ran->status_or_signal(), ran->timed_out};
}

std::expected<StreamedOutput, RunError> run_streamed(const Argv& argv, std::string_view marker,
                                                     std::optional<double> timeout) {
    StderrPump pump{std::string(marker), [](std::string_view line) { util::write_stderr(line); }};
    util::ChildSpec spec = spec_for(argv, timeout);
    spec.out = util::ChildStream::Inherit;
    spec.err = util::ChildStream::Pipe;
    spec.err_sink = [&pump](std::string_view chunk) { pump.feed(chunk); };
    auto ran = util::run_child(spec);
    pump.finish();
    if (!ran) return std::unexpected(could_not_run(argv, ran.error()));
    return StreamedOutput{ran->status_or_signal(), ran->timed_out, pump.marker_seen()};
}

StderrPump::StderrPump(std::string marker, std::function<void(std::string_view)> write_line)
    : marker_(std::move(marker)), write_line_(std::move(write_line)) {}

void StderrPump::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
            partial_.append(chunk);
            return;
        }
        if (partial_.empty()) {
            line(chunk.substr(0, nl + 1));
        } else {
            partial_.append(chunk.substr(0, nl + 1));
            line(partial_);
            partial_.clear();
        }
        chunk.remove_prefix(nl + 1);
    }
}

void StderrPump::finish() {
    if (partial_.empty()) return;
    line(partial_);
    partial_.clear();
}

void StderrPump::line(std::string_view bytes) {
    // The marker is ASCII, so comparing the raw bytes after trimming is the same
    // as comparing their replacement-decoded text.
    if (!seen_ && util::trim_unicode_space(bytes) == marker_) {
        seen_ = true;
        return;
    }
    write_line_(bytes);
}

void log_line(std::string_view line) { util::write_text_line(util::ConsoleStream::Err, line); }

void sleep_for(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }

}  // namespace vorna::remote
