// One guest reached through the platform's SSH bastion over a cached `Route`.
//
// A session is the route plus four replaceable behaviours: the capture runner,
// the streaming runner, the progress-line sink and the sleep. Every guest
// operation (here and in the other files of this library) starts programs,
// prints progress and pauses only through them, so tests can replace each one.
// Operations that learn the guest's family write it into the route (and the
// route cache), so a session is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/jobs.hpp"
#include "remote/manifest.hpp"
#include "remote/push.hpp"
#include "remote/route.hpp"
#include "remote/runner.hpp"
#include "types/types.hpp"

namespace vorna::remote {

// The decoded result of a guest command. Without capture (and from `exec`) the
// texts are empty: the output went to the user's streams.
struct RunOutput {
    int code = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

struct ProbeResult {
    bool ok = false;
    std::string detail;  // the guest's trimmed error text, or a fixed explanation
};

inline constexpr std::string_view EXEC_MARKER = "vorna-exec-started";
inline constexpr std::string_view PROBE_MARKER = "vorna-probe-ok";

class RemoteSession {
public:
    Route route;
    CaptureRunner runner;
    StreamRunner streamer;
    LineSink log;
    SleepFn sleep;

    // A session with the system runners: `run_captured`, `run_streamed`, `log_line`
    // and the thread sleep.
    static RemoteSession system(Route route);

    // The ssh argument vector for the route: "ssh", the host-key options (an
    // unknown bastion key is recorded on first use, a changed one refused), batch
    // mode with no connection sharing, the log level, the connect and keep-alive
    // intervals, "-p" port, "-i" key, "{target_id}@{host}", then the command as one
    // argument when one is given.
    Argv ssh_args(std::optional<std::string_view> command = std::nullopt) const;
    // The scp argument vector without source and destination ("-O" at the end with
    // `legacy`, for the old copy protocol).
    Argv scp_args(bool legacy) const;
    // "{target_id}@{host}:{path}" with every backslash of the path written as "/".
    std::string scp_target(std::string_view guest_path) const;

    // Refuses a route whose login user or host could reach ssh as anything but a
    // name. Every operation that runs ssh or scp checks it first.
    Status check_route() const;

    // Runs one command line in the guest's shell. With capture, each stream is
    // decoded (UTF-8, else code page 850); standard output loses its CRs before LFs
    // and the bastion's greeting. A non-zero exit is not an error.
    Result<RunOutput> run(std::string_view command, bool capture, std::optional<double> timeout);
    // Runs a command line with live output. A try that ends with exit 0 without the
    // marker never reached the guest and is tried again (pauses of 2, 4, 8 ...
    // seconds) while tries remain; after the last one the code is 255.
    Result<RunOutput> exec(std::string_view command, std::optional<double> timeout, int tries);
    // Is the guest reachable: one echo of the probe marker, 90 seconds at most.
    Result<ProbeResult> probe();
    // Whether the guest speaks PowerShell, learned once and stored in the route
    // cache. Only a definite answer is stored: when ssh failed or the session
    // never reached the guest, the answer is "not Windows" for now and nothing is
    // cached, so a later call asks again.
    Result<bool> is_windows();
    // The parts joined as a path of the guest's family.
    Result<std::string> join_path(const std::vector<std::string>& parts);

    // ---- guest files (files.cpp); paths are quoted for the guest's shell --------
    // Whether the path exists. A guest that cannot be reached answers false.
    Result<bool> exists(std::string_view path);
    // The size of a regular file in bytes; 0 when there is none, -1 when unknown
    // (the guest was not reached or answered something else than a number).
    Result<std::int64_t> size(std::string_view path);
    // Deletes the paths (folders with their content when recursive); what the
    // guest could not delete is not reported. An empty list runs nothing.
    Status remove(const std::vector<std::string>& paths, bool recursive);
    // Creates the folder and its parents; an existing folder is no error.
    Status mkdir(std::string_view path);
    // Runs the command; its standard output when it succeeds, else the error
    // "{desktop}: {description} failed: {the end of the guest's error text}".
    Result<std::string> run_checked(std::string_view command, std::string_view description);

    // ---- file transfer (transfer.cpp) ----------------------------------------------
    // Writes the bytes to the guest path: scp, then scp with the legacy protocol,
    // then base64 text inside ordinary commands; the size is checked after scp.
    Status put(std::string_view data, std::string_view path);
    // The guest file's bytes: scp, the legacy protocol, then base64.
    Result<std::string> get(std::string_view path);
    // The base64 road of `put`: chunks that fit one command line, each verified
    // by the encoded file's size, decoded in the guest at the end.
    Status write_base64(std::string_view data, std::string_view path);
    // The last `lines` lines of a guest text file; empty on any failure.
    std::string tail(std::string_view path, std::size_t lines);

    // ---- push (push.cpp) --------------------------------------------------------------
    // Copies a local file, or a folder tree by difference, under the guest folder
    // `dest` (default C:\work on Windows, the login folder on POSIX). `mirror` also
    // deletes guest files gone locally; `full` sends everything without comparing.
    Result<PushReport> push(std::string_view source, std::optional<std::string_view> dest, bool mirror, bool full,
                            const std::vector<std::string>& patterns);
    // The guest's listing of the folder by content; nothing when the folder is not
    // there or holds no files. A listing that fails is an error.
    Result<std::optional<Manifest>> remote_manifest(std::string_view root);

    // ---- detached jobs (jobs.cpp) -------------------------------------------------------
    // Uploads the script into the job folder and starts it detached (POSIX: in a
    // new session, its process id recorded beside the log; Windows: a scheduled
    // task in the console user's session).
    Result<StartedJob> start_job(const std::filesystem::path& script, std::string_view result_path,
                                 std::string_view slug, const std::vector<std::string>& args,
                                 std::optional<std::string_view> job_dir);
    // "DONE" (the result exists), "Ready" (the job is not running), "Running", or
    // "Unknown" (the check failed).
    Result<std::string> job_state(std::string_view task, std::string_view result_path, std::string_view log_path);
    // The Windows task's last result as "task exit 0x{:08X}"; empty on POSIX or
    // when it cannot be read.
    Result<std::string> task_exit_code(std::string_view task);
    // Checks every `poll` seconds (through `sleep`) until the result exists, the
    // job ended without it, or `timeout` seconds have passed. Negative or NaN
    // seconds count as 0.
    Result<JobOutcome> wait_job(std::string_view task, std::string_view result_path, std::string_view log_path,
                                double timeout, double poll);
};

// The bytes of a guest's base64 answer about `path` (for messages): the longest
// run of base64 text in it, so greetings and stray words around it do no harm.
// An answer without any text is no bytes.
Result<std::string> decode_base64_reply(std::string_view reply, std::string_view path);

}  // namespace vorna::remote
