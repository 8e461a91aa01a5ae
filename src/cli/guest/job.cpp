// `vorna job`: a script run detached in the guest, waited for until it writes its
// result, and the result, log and collected files fetched.
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/ui/ui.hpp"
#include "remote/jobs.hpp"
#include "remote/manifest.hpp"
#include "util/file_read.hpp"
#include "util/paths.hpp"

namespace vorna::cli::guest {

namespace {

// The file name without its last extension; a name whose only dot is its first
// character is kept whole.
std::string stem(std::string_view name) {
    // Only the last dot counts: "build.tar.gz" gives "build.tar", while ".profile" stays as it is.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

// Seconds as the waiting line shows them: cut to a whole number.
long long whole(double seconds) { return std::isfinite(seconds) ? static_cast<long long>(std::trunc(seconds)) : 0; }

}  // namespace

// Runs the steps in a fixed order: local checks, route, start, wait, fetch, verdict. The script is
// checked before the route is asked for, so a wrong path fails without touching the guest. Success
// needs both a finished job and a fetched result; other endings are an error or exit 1.
CommandResult job(const JobArgs& args) {
    if (auto found = bastion::need_system_ssh("`vorna job`"); !found) return found.error();
    const std::filesystem::path script = util::expand_home(args.script.native());
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as not being a
    // regular file.
    if (!std::filesystem::is_regular_file(script, ec)) {
        if (const auto closed = util::closed_stream_at(script)) {
            return Error::other(fmt::format("cannot read {}: {}", script.native(), *closed));
        }
        return Error::other(fmt::format("{} does not exist", script.native()));
    }
    const std::string file_name = remote::local_name(script);
    // The slug names the job in the messages and is handed to start_job. A label is used instead
    // of the script's stem, not added to it.
    const std::string slug = remote::job_slug(args.label ? *args.label : stem(file_name));

    ui::RouteToStderr routed;  // every line of this command goes to standard error
    // Passing false for fresh allows a cached route, in which case the identity is not consulted.
    auto route = route_for(args.name, args.identity, false);
    if (!route) return std::move(route.error());
    auto session = session_for(*route);

    ui::print_line(fmt::format("\u2192 {}: starting {} as {}", session.route.name, file_name, slug));
    // A view into args, which outlives the call. Left empty when --dir is not given, so the choice
    // of folder falls to start_job.
    std::optional<std::string_view> job_dir;
    if (args.job_dir) job_dir = *args.job_dir;
    auto started = session.start_job(script, args.result, slug, args.arg, job_dir);
    if (!started) return started.error();

    ui::print_line(fmt::format("\u2192 waiting for {} (up to {} s, every {} s)", args.result, whole(args.timeout),
                               whole(args.poll)));
    auto outcome = session.wait_job(started->task, args.result, started->log_path, args.timeout, args.poll);
    // An error here means the waiting itself failed, and nothing is fetched. A job that ended
    // badly is instead an outcome with ok false, and continues below.
    if (!outcome) return outcome.error();

    // The && skips the fetch when the job did not succeed, so args.out is not written then.
    const bool fetched = outcome->ok && collect(session, args.result, args.out);
    // Fetched whether the job passed or failed, and its own failure does not affect the exit
    // status. The suffix is appended to the full name: "r.json" gives "r.json.log".
    collect(session, started->log_path, std::filesystem::path(args.out.native() + ".log"));
    for (const auto& item : args.collect) {
        // Splits at the first '=', so "/tmp/a=b=c" means guest path "/tmp/a" and local path "b=c".
        // A guest path containing '=' cannot be given this way.
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            // A malformed item is reported and skipped; the remaining items are still fetched and
            // the exit status stays as it was.
            ui::eprint_line(fmt::format("  --collect wants REMOTE=LOCAL, got {}", ui::quote(item)));
            continue;
        }
        collect(session, item.substr(0, eq), util::expand_home(item.substr(eq + 1)));
    }

    if (outcome->ok && fetched) {
        ui::esucceed(fmt::format("{} finished \u2192 {}", slug, args.out.native()));
        return Done{};
    }
    if (outcome->ok) {
        // The job did its work, but what it was run for is not here.
        ui::fail(fmt::format("{} finished, but its result {} could not be fetched to {}", slug, args.result,
                             args.out.native()));
        return Exit{1};
    }
    ui::fail(fmt::format("{} {}", slug, outcome->reason));
    // Shows the end of the log directly, so the cause can be read even if fetching the log file
    // failed.
    if (!outcome->log_tail.empty()) ui::eprint_line(outcome->log_tail);
    return Exit{1};
}

}  // namespace vorna::cli::guest

namespace vorna::cli {

using namespace grammar;

std::string JobArgs::about() {
    return "Run a script in the guest detached from SSH, wait for its result file, pull it";
}
std::string JobArgs::long_about() {
    return long_text(about(),
                     "For anything longer than a command, and for anything that needs the screen: on Windows the "
                     "script runs as an interactive scheduled task in the console session (an SSH session's children "
                     "die with it, and have no screen). The script must write RESULT last — its appearance is what "
                     "\"done\" means.");
}

// Binds the fields of JobArgs by member pointer; a new field needs an entry here to be settable.
// The record holds the defaults of 1800 seconds for timeout and 30 for poll. job() does not test
// result or out for being empty and relies on required() here.
Options<JobArgs> JobArgs::options() {
    return {
        name_arg(&JobArgs::name),
        positional(&JobArgs::script, "script").required().help("A local .ps1, .py, .sh, .bat or .cmd"),
        option(&JobArgs::result, 'r', "result").required().help("Guest path the script writes LAST"),
        option(&JobArgs::out, 'o', "out").required().help("Local path for the result; the log lands at <out>.log"),
        option(&JobArgs::arg, 'a', "arg").hyphen_values().help("An argument for the script (repeatable)"),
        option(&JobArgs::label, "label").help("Task and log name (default: script stem)"),
        option(&JobArgs::job_dir, "dir").value("JOB_DIR").help("Guest dir for script + log (C:\\work\\jobs or ~/jobs)"),
        option(&JobArgs::collect, 'c', "collect").help("REMOTE=LOCAL to fetch afterwards, pass or fail (repeatable)"),
        seconds(&JobArgs::timeout, "timeout").zero_or_more().help("Seconds to wait for the result"),
        seconds(&JobArgs::poll, "poll").zero_or_more().help("Seconds between checks"),
        identity_arg(&JobArgs::identity),
    };
}

CommandResult JobArgs::run() const { return guest::job(*this); }

}  // namespace vorna::cli
