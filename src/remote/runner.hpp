// The runners through which every guest operation starts the system `ssh` and
// `scp`, and the line sink of progress messages. A `RemoteSession` holds them as
// replaceable values, so tests and other front ends can put their own in.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "remote/text.hpp"
#include "util/stop.hpp"

namespace vorna::remote {

using Argv = std::vector<std::string>;

// A runner's result when the program could not be started or waited for: the
// operating system's error value and "could not run {program}: {reason}".
struct RunError {
    std::error_code code;
    std::string message;
};

// Raw result of the capture runner. `code`: the exit status (0 to 255), the negated
// signal number of a child ended by a signal (-9 when it was killed at its
// deadline), -1 for anything else.
struct CapturedOutput {
    std::string out;  // bytes of standard output (none when a sink took them)
    std::string err;  // bytes of standard error
    int code = -1;
    bool timed_out = false;
    bool idle = false;     // ended after nothing moved for the watch's idle span
    bool stopped = false;  // ended because the output sink asked for it
};

// What a guest call may ask of the capture runner beyond collecting its output.
struct RunWatch {
    // Standard output handed over as it arrives instead of collected; false ends
    // the child at once.
    std::function<bool(std::string_view)> out_sink;
    // Standard error handed over as it arrives instead of collected.
    std::function<void(std::string_view)> err_sink;
    // Ends the child once nothing has moved for this long: no byte on its output
    // streams nor, with `own_io`, in its own reads and writes (scp, whose data
    // never passes through our pipes, while ssh's keep-alive packets would count
    // as traffic of its own).
    std::optional<std::chrono::nanoseconds> idle;
    bool own_io = false;
    // The caller's stop check (Ctrl-C in a host program), asked while the child runs.
    util::StopCheck stop;
    // A local file the child writes as util::kPassedFdPath (scp's destination): the
    // file we hold open, never found again by its name.
    int pass_fd = -1;
};

// Raw result of the streaming runner.
struct StreamedOutput {
    int code = -1;
    bool timed_out = false;
    bool marker_seen = false;  // the marker line arrived on standard error (and was hidden)
    // What came on standard error before the marker (all of it when none came),
    // its end kept: ssh's own words when the guest was never reached.
    std::string before_marker;
};

// (argument vector, capture flag, optional timeout in seconds, watch)
using CaptureRunner = std::function<std::expected<CapturedOutput, RunError>(const Argv&, bool, std::optional<double>,
                                                                           const RunWatch&)>;
// (argument vector, marker line, optional timeout in seconds)
using StreamRunner =
    std::function<std::expected<StreamedOutput, RunError>(const Argv&, std::string_view, std::optional<double>)>;
using LineSink = std::function<void(std::string_view)>;
using SleepFn = std::function<void(std::chrono::nanoseconds)>;

// Runs the program with the null device as standard input. With capture, both
// output streams are collected; without, both are the user's. With a timeout, the
// child is killed (SIGKILL) once it has passed; output read before stays. The
// watch may take standard output as it comes and end a child that moves nothing.
// When its stop check says stop, the child is killed (or never started) and the
// run fails with the error "could not run {program}: Operation canceled".
std::expected<CapturedOutput, RunError> run_captured(const Argv& argv, bool capture, std::optional<double> timeout,
                                                     const RunWatch& watch = {});

// Runs the program with standard output going straight to the user's, and its
// standard error pumped line by line to the user's standard error: the first line
// equal to the marker (after trimming white space) is hidden and noted, and the
// end of what came before it kept. The stop check as for run_captured.
std::expected<StreamedOutput, RunError> run_streamed(const Argv& argv, std::string_view marker,
                                                     std::optional<double> timeout, const util::StopCheck& stop = {});

// The bytes of standard error before the marker that the streaming runner keeps
// (the end of them).
inline constexpr std::size_t BEFORE_MARKER_KEPT = 64 * 1024;

// The standard-error pump of the streaming runner as a filter: feed it chunks of
// the child's standard error; every complete line but the first marker line is
// written out unchanged, and the end of the lines before the marker is kept.
class StderrPump {
public:
    StderrPump(std::string marker, std::function<void(std::string_view)> write_line);
    void feed(std::string_view chunk);
    // Handles a last line without a line feed.
    void finish();
    bool marker_seen() const { return seen_; }
    // The lines written before the marker, at least their last BEFORE_MARKER_KEPT bytes.
    std::string before_marker() const { return before_.kept(); }

private:
    void line(std::string_view bytes);
    std::string marker_;
    std::function<void(std::string_view)> write_line_;
    std::string partial_;
    bool seen_ = false;
    OutputWindow before_{0, BEFORE_MARKER_KEPT};
};

// Writes the line and a line feed to standard error, under the lock that every
// writer of the terminal streams takes. Progress lines carry what a guest said (a
// user name, scp's complaint): the line is shown printable (util::write_text_line).
void log_line(std::string_view line);

// The thread sleep.
void sleep_for(std::chrono::nanoseconds span);

}  // namespace vorna::remote
