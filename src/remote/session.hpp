// One guest reached through the platform's SSH bastion over a cached `Route`.
//
// A session is the route plus four replaceable behaviours: the capture runner,
// the streaming runner, the progress-line sink and the sleep. Every guest
// operation (here and in the other files of this library) starts programs,
// prints progress and pauses only through them, so tests can replace each one.
// Operations that learn the guest's family write it into the route (and the
// route cache), so a session is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "remote/jobs.hpp"
#include "remote/manifest.hpp"
#include "remote/push.hpp"
#include "remote/route.hpp"
#include "remote/runner.hpp"
#include "types/types.hpp"

namespace vorna::remote {

// The decoded result of a guest command. Without capture the texts are empty:
// the output went to the user's streams. From `exec`, `err` holds what came on
// standard error before the guest command started (the end of it), which is
// ssh's own words when ssh failed; the rest went to the user's streams.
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

// How long a guest call of the session's own operations may keep its session
// open without moving a byte before it is given up.
inline constexpr std::chrono::seconds GUEST_IDLE_LIMIT{120};

// The ssh option that bounds the wait for the bastion: the connection and its
// greeting. A bastion that accepts the connection and never speaks would
// otherwise hold ssh for ever, and every run of ssh through it carries it.
inline constexpr std::string_view SSH_CONNECT_TIMEOUT = "ConnectTimeout=30";

// Attempts at an answer that a guest may fail to give once (a size, a decoding, a
// yes or no), and the pause after each unanswered one.
inline constexpr int kConfirmAttempts = 3;
std::chrono::seconds pause_after(int attempt);

class UploadSource;

class RemoteSession {
public:
    Route route;
    CaptureRunner runner;
    StreamRunner streamer;
    LineSink log;
    SleepFn sleep;
    // The idle limit of the guest calls made by the operations below (none: no
    // limit): a call that moves no byte for this long fails with a timeout error.
    // The user's own command lines (`exec`, `run_command`) are not held to it.
    std::optional<std::chrono::nanoseconds> idle_limit = GUEST_IDLE_LIMIT;

    // A session with the system runners: `run_captured`, `run_streamed`, `log_line`
    // and the thread sleep; the idle limit from VORNA_GUEST_IDLE_SECONDS when that
    // holds a positive number of seconds, else GUEST_IDLE_LIMIT.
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
    // "{target_id}@{host}:{path}"; in a Windows guest every backslash of the path
    // is written as "/" (in a POSIX guest a backslash is part of a name).
    std::string scp_target(std::string_view guest_path) const;

    // Refuses a route whose login user or host could reach ssh as anything but a
    // name. Every operation that runs ssh or scp checks it first.
    Status check_route() const;

    // Runs one command line in the guest's shell. With capture, each stream is
    // decoded (UTF-8, else code page 850); standard output loses its CRs before LFs
    // and the bastion's greeting. A non-zero exit is not an error.
    Result<RunOutput> run(std::string_view command, bool capture, std::optional<double> timeout);
    // `run` with capture for a command line the user wrote: no idle limit, since
    // a quiet command may rightly take its time (the timeout is the user's).
    Result<RunOutput> run_command(std::string_view command, std::optional<double> timeout);
    // Runs a command line with live output. A try that ends with exit 0 without the
    // marker never reached the guest and is tried again (pauses of 2, 4, 8 ...
    // seconds) while tries remain; after the last one the code is 255. The
    // result's `err` is what came on standard error before the command started.
    Result<RunOutput> exec(std::string_view command, std::optional<double> timeout, int tries);
    // Is the guest reachable: one echo of the probe marker, 90 seconds at most.
    Result<ProbeResult> probe();
    // Whether the guest speaks PowerShell, learned once and stored in the route
    // cache. Only a definite answer is stored: when ssh failed or the session
    // never reached the guest, the answer is "not Windows" for now and nothing is
    // cached, so a later call asks again. The question is given up after
    // `timeout` seconds when one is given.
    Result<bool> is_windows(std::optional<double> timeout = std::nullopt);
    // The parts joined as a path of the guest's family.
    Result<std::string> join_path(const std::vector<std::string>& parts);

    // ---- guest files (files.cpp); paths are quoted for the guest's shell --------
    // Whether the path exists, as the guest's answer (YES or NO, its last line)
    // says; a session that brings neither back is asked again, and a guest that
    // never answers is an error, never "no".
    Result<bool> exists(std::string_view path);
    // The size of a regular file in bytes; 0 when there is none, -1 when unknown
    // (the guest was not reached or answered something else than a number).
    Result<std::int64_t> size(std::string_view path);
    // Makes the folder that holds the path (with its parents), then says whether
    // the path itself is a folder, in one guest command; nothing when that is
    // unknown (a session that exits 0 without the answer never reached the guest).
    // A folder that cannot be made, or a failed check, is an error, as
    // `run_checked` gives it.
    Result<std::optional<bool>> prepare_target(std::string_view path);
    // Deletes the paths (folders with their content when recursive); what the
    // guest could not delete is not reported. An empty list runs nothing.
    Status remove(const std::vector<std::string>& paths, bool recursive);
    // Creates the folder and its parents; an existing folder is no error.
    Status mkdir(std::string_view path);
    // Runs the command; its standard output when it succeeds, else the error of
    // `failed_command`, which `answers` (the words the command ends with when it
    // ran to its end) help to word.
    Result<std::string> run_checked(std::string_view command, std::string_view description,
                                    const std::vector<std::string_view>& answers = {});

    // ---- file transfer (transfer.cpp) ----------------------------------------------
    // Writes the bytes to the guest path: scp, then scp with the legacy protocol,
    // then base64 text inside ordinary commands. The guest file's size is proven
    // equal to the data's on either road before this reports success. The folder
    // the file goes into is made first; a path that is a guest folder is refused
    // before anything is copied, and an empty path before anything runs (as by
    // every transfer below).
    Status put(std::string_view data, std::string_view path);
    // `put` of a local file's content: scp sends the file itself; the base64 road
    // reads it a block at a time. Memory does not grow with the file.
    Status put_file(const std::filesystem::path& local, std::string_view path);
    // The guest file's bytes: scp, the legacy protocol, then base64; their count
    // proven equal to the guest file's size.
    Result<std::string> get(std::string_view path);
    // The guest file into the local output `local`, opened as util::LocalOutput
    // opens a path the user named, its missing folders made: a file is written as
    // the bytes arrive into a temporary file beside it, which replaces it only once
    // its size matches the guest's; a descriptor of the process (by any name), a
    // device or a FIFO is written into, as get_to_fd does it. On any failure a file
    // is left as it was, and no folder this call made stays. The byte count.
    Result<std::uint64_t> get_to(std::string_view path, const std::filesystem::path& local);
    // The guest file, proven whole in a private temporary file first, copied to
    // the descriptor (standard output, or one a path named). The byte count.
    Result<std::uint64_t> get_to_fd(std::string_view path, int fd);
    // The base64 road of `put`: an encoded file first seen gone (an earlier
    // upload may have left one), chunks that fit one command line, each proven by
    // the encoded file's size, decoded in the guest at the end, which answers with
    // the decoded file's size.
    Status write_base64(std::string_view data, std::string_view path);
    // The last `lines` lines of a guest text file; empty on any failure.
    std::string tail(std::string_view path, std::size_t lines);

    // ---- push (push.cpp) --------------------------------------------------------------
    // Copies a local file, or a folder tree by difference, under the guest folder
    // `dest` (default C:\work on Windows, the login folder on POSIX). `mirror` also
    // deletes guest files gone locally, and fails when the guest does not confirm
    // every one gone; `full` sends everything without comparing.
    Result<PushReport> push(std::string_view source, std::optional<std::string_view> dest, bool mirror, bool full,
                            const std::vector<std::string>& patterns);
    // The guest's listing of the folder by content; nothing when the folder is not
    // there or holds no files. A listing that fails, or whose last word never came
    // (a session that never ran it, an answer cut short), is an error. The files
    // whose names the listing cannot give back are counted in `unreadable`.
    Result<std::optional<Manifest>> remote_manifest(std::string_view root, std::size_t* unreadable = nullptr);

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

private:
    // One guest call through the capture runner: a runner that cannot start is an
    // I/O error; with `guarded` the idle limit applies and a call ended by it is
    // the timeout error.
    Result<CapturedOutput> call(const Argv& argv, bool capture, std::optional<double> timeout, RunWatch watch,
                                bool guarded);
    // `run`, with standard output decoded line by line when `by_line` (a listing
    // of names, one of which may not be UTF-8): a line that is not is marked by a
    // NUL first, and CRs are kept (a POSIX name may hold one).
    Result<RunOutput> run_as(std::string_view command, bool capture, std::optional<double> timeout, bool guarded,
                             bool by_line);
    // Whether scp may carry this guest path (a POSIX path holding "\" may not;
    // reading, a path holding "*", "?" or "[" may not either).
    Result<bool> scp_allowed(std::string_view path, bool reading);
    // `size`, asked again (after a pause) while the answer is unknown.
    Result<std::int64_t> confirmed_size(std::string_view path);
    // Runs a removal command that answers, for each of its `count` paths, whether
    // it stays, and counts those that stay; the error "{desktop}: {description}:
    // the guest never confirmed it ..." when its answer never came whole.
    // `open`: how many paths the message says may stay when no answer came.
    Result<std::size_t> confirmed_remove(const std::string& command, std::size_t count, std::string_view description,
                                         std::size_t open);
    // A folder push's archive (the local file `local`) into the guest path
    // `archive`, unpacked into `destination`, where it makes the folder `root` of
    // the `files`; done only once the guest said so.
    Status upload_and_unpack(const std::filesystem::path& local, const std::string& archive,
                             std::string_view destination, std::string_view root, const std::vector<std::string>& files);
    // The failure of a push whose archive went to the guest path `archive`, once
    // the archive (and the base64 road's encoded text beside it) was removed from
    // the guest; the message names what could not be seen gone.
    Error without_archive(const Error& failure, const std::string& archive);
    Status upload(UploadSource& source, const std::string& scp_local, std::string_view path);
    Status send_base64(UploadSource& source, std::string_view path);
    // The guest file into the open local file (scp writes it through the
    // descriptor, never by a name); `strict`: a scp copy must match the guest's size.
    Result<std::uint64_t> fetch(std::string_view path, int fd, bool strict);
    Result<std::string> get_bytes(std::string_view path, bool strict);
};

// The error of a guest command that must succeed: "{desktop}: {description}
// failed: {the end of the guest's error text}", or of its output when there is no
// error text and the output's last line is none of `answers` (the words the
// command ends with when it ran to its end: then the output says nothing of what
// went wrong); with neither, "{desktop}: {description} failed (exit {code})".
Error failed_command(std::string_view desktop, std::string_view description, const RunOutput& ran,
                     const std::vector<std::string_view>& answers = {});

// One question put to the guest until it is answered: `ask` runs one session and
// gives the answer, or nothing when none came back (the session may never have
// reached the guest). Then it is put again after a pause, kConfirmAttempts times at
// most, each retry noted in the session's log when `what` names the question. An
// error ends it at once; nothing when no answer ever came.
template <class T, class Ask>
Result<std::optional<T>> ask_until_answered(RemoteSession& s, std::string_view what, const Ask& ask) {
    for (int attempt = 1;; ++attempt) {
        Result<std::optional<T>> answer = ask();
        if (!answer || *answer || attempt == kConfirmAttempts) return answer;
        if (!what.empty()) s.log(fmt::format("  the guest did not confirm {}; retrying (attempt {})", what, attempt + 1));
        s.sleep(pause_after(attempt));
    }
}

// The removal of the guest files `keys` below `root` (relative, "/" between
// names) cut into parts, in order, whose guest commands each stay within the
// length a guest's shell takes in one piece.
std::vector<std::vector<std::string>> removal_parts(bool windows, std::string_view root,
                                                    const std::vector<std::string>& keys);

// The folders (below the root, parents first) whose links a POSIX guest removes
// before it unpacks a folder push's archive, cut into parts, in order, whose
// commands each stay within the length a guest's shell takes in one piece; the
// last part goes with the unpacking itself. No folders: no part.
std::vector<std::vector<std::string>> unpacking_parts(std::string_view archive, std::string_view destination,
                                                      std::string_view root, const std::vector<std::string>& folders);

// What a guest session that failed without a word said: "the session ended with
// exit {code} and no word from the guest or the bastion".
std::string silent_exit(int code);

// A size command's answer (`size`): the number on its last line when it exited
// 0, else -1.
std::int64_t size_answer(int code, std::string_view out);

// A command that deletes the file and then, in the same session, answers its
// size as `size` does: "0" proves it gone (or empty), no number says nothing.
std::string removed_size_command(bool windows, std::string_view path);

// Whether a name reaches a Windows guest as one plain path segment: no "\" and
// no ":", and not "." or ".." once Windows has dropped its trailing dots and
// blanks (nor empty then).
bool plain_windows_segment(std::string_view name);

// The bytes of a guest's base64 answer about `path` (for messages): the longest
// run of base64 text in it, so greetings and stray words around it do no harm.
// An answer without any text is no bytes.
Result<std::string> decode_base64_reply(std::string_view reply, std::string_view path);

}  // namespace vorna::remote
