// The local runner of the build's guest steps: one child process per run, started
// from an argument vector (never a shell), optionally fed bytes on its standard
// input, optionally with its output captured, and killed at its deadline. The steps
// get it as a `ProcessRunner`, so that another runner can take the system's place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"

namespace vorna::cli::build {

// A child that ended by itself.
struct ProcessResult {
    std::string stderr_text;  // its standard error as UTF-8 (U+FFFD for bad bytes); empty when not captured
    std::optional<int> code;  // exit status; absent when a signal ended it
    std::string stdout_end;   // the last bytes of its standard output (up to 4 KiB), captured or not
};

// A run that failed.
struct ProcessError {
    enum class Kind : std::uint8_t {
        TimedOut,  // the deadline passed; the child was killed and reaped
        Io,        // the child could not be started, or waiting for it failed
    };
    Kind kind = Kind::Io;
    std::string message;  // the operating system's description (Io)
};

using ProcessOutcome = std::expected<ProcessResult, ProcessError>;

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs argv[0] (looked up on PATH) with the other elements as arguments.
    // stdin present (even empty): a pipe fed with exactly those bytes, then closed;
    // absent: the null device. capture: standard output is read and standard error
    // returned; otherwise standard error is this process's own and standard output
    // passes through to this process's. The end of standard output is kept either
    // way, for the word a step ends with.
    virtual ProcessOutcome run(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_bytes,
                               bool capture, std::chrono::nanoseconds timeout) const = 0;
};

// The system runner: polls the child every 50 ms and kills it at the deadline.
ProcessOutcome run_with_timeout(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_bytes,
                                bool capture, std::chrono::nanoseconds timeout);

class SystemRunner final : public ProcessRunner {
public:
    ProcessOutcome run(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_bytes,
                       bool capture, std::chrono::nanoseconds timeout) const override {
        return run_with_timeout(argv, stdin_bytes, capture, timeout);
    }
};

// A failed ssh run as an Error: Io is "could not run ssh: {}", TimedOut is
// Error::Timeout with the step's own text.
Error ssh_failure(const ProcessError& failure, std::string_view timeout_text);

// Seconds as a duration, negative or NaN as zero, capped far beyond any real wait.
std::chrono::nanoseconds seconds(double value);

}  // namespace vorna::cli::build
