// Detached guest jobs: what a start gives back, how a wait ends, and the pure
// helpers that name and run a job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"

namespace vorna::remote {

struct StartedJob {
    // What the checks look for: the scheduled task's name on Windows, the script's
    // file name on POSIX (shown in the progress lines).
    std::string task;
    std::string log_path;  // the guest log of the job's output
};

struct JobOutcome {
    bool ok = false;  // the result file appeared
    std::string result_path;
    std::string log_path;
    std::string reason;    // empty when ok
    std::string log_tail;  // empty when ok: the log's last 30 lines otherwise

    static JobOutcome done(std::string result_path, std::string log_path);
};

// ASCII letters and digits kept, every run of other characters one "-", no "-" at
// either end; "job" when nothing is left.
std::string job_slug(std::string_view label);

// The program put in front of the script, chosen by its extension: "uv run"
// (.py), "sh" (.sh), PowerShell (.ps1), nothing (.bat, .cmd, no extension);
// any other extension is refused.
Result<std::string> interpreter_for(const std::filesystem::path& script);

// The text after "USER=" on the first line that starts with it.
std::optional<std::string> user_from_output(std::string_view output);

// A job-state check's answer, read from its last line: "DONE", "Ready" (the job is
// not running), "Running", or "Unknown" (the check failed, or brought no answer).
std::string job_state_answer(int code, std::string_view out);

// The argument of cmd.exe for a Windows job: "/s /c" and, in one pair of quotes
// that cmd takes away, the program, its arguments and the log redirection. Each
// argument is quoted for cmd, a "%" set outside the quotes behind "^" so that cmd
// expands no variable in it and the program receives it unchanged.
std::string cmd_job_argument(std::string_view runner, std::string_view script, const std::vector<std::string>& args,
                             std::string_view log_path);

}  // namespace vorna::remote
