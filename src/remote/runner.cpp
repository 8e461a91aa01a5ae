/*
 * Runs a child program through util::run_child and turns its outcome into a result or a RunError.
 * Both runners build their settings with spec_for, and fail a run that the stop check ended before
 * they read its exit status. The capturing runner collects output or hands it to sinks, which
 * share the time of the last movement with a check that can end the child. The streaming runner
 * feeds standard error to a StderrPump, which cuts it into lines and holds back the first marker
 * line.
 */
#include "remote/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/fd.hpp"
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

util::ChildSpec spec_for(const Argv& argv, std::optional<double> timeout, const util::StopCheck& stop) {
    util::ChildSpec spec;
    spec.argv = argv;
    spec.poll_interval = kPollInterval;
    spec.should_stop = stop;
    if (timeout) {
        // NaN is caught first because clamp would pass it through, and its conversion to whole
        // nanoseconds is undefined. The upper limit keeps the conversion in range: 1e9 seconds are
        // 1e18 ns, below the 9.2e18 that 64 signed bits hold. A negative limit counts as 0.
        double seconds = std::isnan(*timeout) ? 0.0 : std::clamp(*timeout, 0.0, kLongestSeconds);
        spec.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    }
    return spec;
}

// A run that the stop check ended fails: what it gave is not the program's answer.
std::expected<void, RunError> finished(const Argv& argv, const util::ChildOutcome& outcome) {
    if (outcome.stopped) return std::unexpected(could_not_run(argv, std::make_error_code(std::errc::operation_canceled)));
    return {};
}

// The bytes a process has read and written so far (any file or pipe), from
// /proc; nothing where that cannot be read.
std::optional<std::uint64_t> process_io_bytes(pid_t pid) {
    const std::string path = fmt::format("/proc/{}/io", pid);
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    fd.close();
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    std::uint64_t total = 0;
    int found = 0;
    // With "rchar: 1200" and "wchar: 300" the total is 1500; a child that only reads or only
    // writes still changes it.
    for (std::string_view key : {"rchar:", "wchar:"}) {
        const auto at = text.find(key);
        if (at == std::string_view::npos) continue;
        std::size_t i = at + key.size();
        while (i < text.size() && text[i] == ' ') ++i;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (ec != std::errc()) continue;
        total += value;
        ++found;
    }
    // One count alone, set beside a sum of both at another poll, would look like movement, so both
    // are needed.
    if (found != 2) return std::nullopt;
    return total;
}

}  // namespace

std::expected<CapturedOutput, RunError> run_captured(const Argv& argv, bool capture, std::optional<double> timeout,
                                                     const RunWatch& watch) {
    using Clock = std::chrono::steady_clock;
    util::ChildSpec spec = spec_for(argv, timeout, watch.stop);
    spec.pass_fd = watch.pass_fd;
    spec.out = capture ? util::ChildStream::Pipe : util::ChildStream::Inherit;
    spec.err = capture ? util::ChildStream::Pipe : util::ChildStream::Inherit;

    // The sinks and the check run on this thread, between the child's polls.
    CapturedOutput result;
    // The idle span is measured from before the launch, so it also covers a child that never sends
    // a byte.
    auto moved = Clock::now();
    std::optional<std::uint64_t> io;
    if (capture) {
        spec.out_sink = [&](std::string_view chunk) {
            moved = Clock::now();
            // More chunks may arrive before the child is ended; after a refusal they are dropped
            // and the sink is not called again.
            if (result.stopped) return;
            if (!watch.out_sink) {
                result.out.append(chunk);
            } else if (!watch.out_sink(chunk)) {
                result.stopped = true;
            }
        };
        spec.err_sink = [&](std::string_view chunk) {
            moved = Clock::now();
            if (watch.err_sink) {
                watch.err_sink(chunk);
            } else {
                result.err.append(chunk);
            }
        };
    }
    // Without capture no sink moves the clock, so an idle limit is then watched only with own_io;
    // otherwise a busy child would look idle.
    const bool idle_watched = watch.idle && (capture || watch.own_io);
    // An output sink needs this check even without an idle limit, since its refusal ends the child
    // only through the false returned here.
    if (idle_watched || (capture && watch.out_sink)) {
        spec.keep_running = [&](pid_t pid) {
            if (result.stopped) return false;
            if (!idle_watched) return true;
            const auto now = Clock::now();
            if (watch.own_io) {
                // A count that cannot be read tells nothing: the child is then
                // taken to be moving, never ended for it.
                const auto count = process_io_bytes(pid);
                // io is empty at the first poll, so the first count read is itself taken as
                // movement.
                if (!count || count != io) moved = now;
                io = count;
            }
            // With a span of 60 s and the last movement at second 10, the child is given up at the
            // first check from second 70 on.
            if (now - moved < *watch.idle) return true;
            result.idle = true;
            return false;
        };
    }
    auto ran = util::run_child(spec);
    if (!ran) return std::unexpected(could_not_run(argv, ran.error()));
    if (auto done = finished(argv, *ran); !done) return std::unexpected(done.error());
    result.code = ran->status_or_signal();
    result.timed_out = ran->timed_out;
    return result;
}

std::expected<StreamedOutput, RunError> run_streamed(const Argv& argv, std::string_view marker,
                                                     std::optional<double> timeout, const util::StopCheck& stop) {
    StderrPump pump{std::string(marker), [](std::string_view line) { util::write_stderr(line); }};
    util::ChildSpec spec = spec_for(argv, timeout, stop);
    spec.out = util::ChildStream::Inherit;
    spec.err = util::ChildStream::Pipe;
    spec.err_sink = [&pump](std::string_view chunk) { pump.feed(chunk); };
    auto ran = util::run_child(spec);
    // Comes before the error returns, so a last line without a line feed is still written when the
    // run failed or was stopped.
    pump.finish();
    if (!ran) return std::unexpected(could_not_run(argv, ran.error()));
    if (auto done = finished(argv, *ran); !done) return std::unexpected(done.error());
    return StreamedOutput{ran->status_or_signal(), ran->timed_out, pump.marker_seen(), pump.before_marker()};
}

StderrPump::StderrPump(std::string marker, std::function<void(std::string_view)> write_line)
    : marker_(std::move(marker)), write_line_(std::move(write_line)) {}

// A line may be split between chunks: "ab\ncd" and then "e\n" pass on "ab\n" at once, keep "cd" in
// partial_, and then pass on "cde\n". A line lying whole in one chunk is passed on without being
// copied into partial_.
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
        // Only the first match is hidden: once this is set, a later line equal to the marker is
        // written like the others, and before_ takes nothing more.
        seen_ = true;
        return;
    }
    if (!seen_) before_.feed(bytes);
    write_line_(bytes);
}

void log_line(std::string_view line) { util::write_text_line(util::ConsoleStream::Err, line); }

void sleep_for(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }

}  // namespace vorna::remote
