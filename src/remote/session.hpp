// One guest reached through the platform's SSH bastion over a cached `Route`.
//
// A session is the route plus four replaceable behaviours: the capture runner,
// the streaming runner, the progress-line sink and the sleep. Every guest
// operation (here and in the other files of this library) starts programs,
// prints progress and pauses only through them, so tests can replace each one.
// Operations that learn the guest's family write it into the route (and the
// route cache), so a session is used from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

}  // namespace vorna::remote
