// Child programs started from an argument vector (never through a shell), found on
// PATH. The child starts with SIGPIPE at its default and no signal blocked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/stop.hpp"

namespace vorna::util {

enum class ChildStream {
    Inherit,  // the caller's stream
    Null,     // the null device
    Pipe,     // collected into the outcome, or handed to the stream's sink
    Stderr,   // the caller's standard error (for the child's standard output)
};

struct ChildSpec {
    std::vector<std::string> argv;
    std::optional<std::string> input;  // fed through a pipe, then closed; replaces `in`
    ChildStream in = ChildStream::Null;  // without input: Inherit shares the caller's (Pipe counts as Null)
    ChildStream out = ChildStream::Inherit;
    ChildStream err = ChildStream::Inherit;
    std::optional<std::chrono::nanoseconds> timeout;
    std::function<void(std::string_view)> out_sink;
    std::function<void(std::string_view)> err_sink;
    std::chrono::milliseconds drain_grace{500};
    std::chrono::milliseconds poll_interval{50};
    // A process group of its own, so that Ctrl-C typed at the terminal does not
    // reach it (a program meant to outlive the command).
    bool own_process_group = false;
    // A descriptor the child gets as its descriptor 3 (see kPassedFdPath), or -1.
    int pass_fd = -1;
    // Variables of the child's environment that differ from this process's: a
    // value sets the variable, none removes it. This process's own environment is
    // left as it is (other threads may start children meanwhile).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Asked before the child starts and on every turn of the wait for it (at least
    // once per poll interval); when it says stop, the child is killed (SIGKILL) and
    // reaped, or never started, and the outcome is `stopped`.
    StopCheck should_stop;
    // Asked about once per poll interval while the child runs, with its process id:
    // false ends the child at once (SIGKILL), as a passed deadline does, and the
    // outcome is `let_go`.
    std::function<bool(pid_t)> keep_running;
};

struct ChildOutcome {
    int wait_status = 0;
    bool timed_out = false;
    bool stopped = false;  // the caller's stop check ended the run
    bool let_go = false;   // ended because `keep_running` said so
    bool drained = true;
    std::string out;
    std::string err;
    std::optional<int> exit_code() const;
    // The exit status (0 to 255), or the negated number of the signal that ended
    // the child (-9 after the kill at the deadline), or -1 for anything else.
    int status_or_signal() const;
};

// How a child names the descriptor it was passed (ChildSpec::pass_fd): the file
// itself, reached without a lookup of any name in the folders of its path.
inline constexpr const char* kPassedFdPath = "/proc/self/fd/3";

// Runs the child to its end (or its deadline) on the calling thread.
std::expected<ChildOutcome, std::error_code> run_child(const ChildSpec& spec);

// Starts the child and returns at once with its process id; the caller reaps it.
// Streams are shared or the null device (Pipe counts as Null); no input, no deadline.
std::expected<pid_t, std::error_code> start_child(const ChildSpec& spec);

// The first executable regular file of that name in the folders of PATH (a name
// holding "/" is checked as it is); nothing when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace vorna::util
