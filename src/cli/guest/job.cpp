// `vorna job`: a script run detached in the guest, waited for until it writes its
// result, and the result, log and collected files fetched.
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/grammar/records.hpp"
#include "cli/guest.hpp"
#include "cli/ui.hpp"
#include "remote/jobs.hpp"
#include "remote/manifest.hpp"
#include "remote/text.hpp"

namespace vorna::cli::guest {

namespace {

// The file name without its last extension; a name whose only dot is its first
// character is kept whole.
std::string stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

// Seconds as the waiting line shows them: cut to a whole number.
long long whole(double seconds) { return std::isfinite(seconds) ? static_cast<long long>(std::trunc(seconds)) : 0; }

}  // namespace

CommandResult job(const JobArgs& args) {
    const std::filesystem::path script = remote::expand_home(args.script.native());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(script, ec)) return Error::other(fmt::format("{} does not exist", script.native()));
    const std::string file_name = remote::local_name(script);
    const std::string slug = remote::job_slug(args.label ? *args.label : stem(file_name));

    ui::RouteToStderr routed;  // every line of this command goes to standard error
    auto route = route_for(args.name, args.identity, false);
    if (!route) return std::move(route.error());
    auto session = session_for(*route);

    ui::print_line(fmt::format("\u2192 {}: starting {} as {}", session.route.name, file_name, slug));
    std::optional<std::string_view> job_dir;
    if (args.job_dir) job_dir = *args.job_dir;
    auto started = session.start_job(script, args.result, slug, args.arg, job_dir);
    if (!started) return started.error();

    ui::print_line(fmt::format("\u2192 waiting for {} (up to {} s, every {} s)", args.result, whole(args.timeout),
                               whole(args.poll)));
    auto outcome = session.wait_job(started->task, args.result, started->log_path, args.timeout, args.poll);
    if (!outcome) return outcome.error();

    if (outcome->ok) collect(session, args.result, args.out);
    collect(session, started->log_path, std::filesystem::path(args.out.native() + ".log"));
    for (const auto& item : args.collect) {
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            ui::eprint_line(fmt::format("  --collect wants REMOTE=LOCAL, got {}", ui::quote(item)));
            continue;
        }
        collect(session, item.substr(0, eq), remote::expand_home(item.substr(eq + 1)));
    }

    if (outcome->ok) {
        ui::esucceed(fmt::format("{} finished \u2192 {}", slug, args.out.native()));
        return Done{};
    }
    ui::fail(fmt::format("{} {}", slug, outcome->reason));
    if (!outcome->log_tail.empty()) ui::eprint_plain(outcome->log_tail);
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

const std::string& JobArgs::default_timeout() {
    static const std::string text = real_text(1800);
    return text;
}

const std::string& JobArgs::default_poll() {
    static const std::string text = real_text(30);
    return text;
}

Command JobArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::positional_arg("script", ValueKind::Path)
                     .required_arg()
                     .help_text("A local .ps1, .py, .sh, .bat or .cmd"))
            .arg(Arg::option("result").short_('r').long_("result").required_arg().help_text(
                "Guest path the script writes LAST"))
            .arg(Arg::option("out", ValueKind::Path)
                     .short_('o')
                     .long_("out")
                     .required_arg()
                     .help_text("Local path for the result; the log lands at <out>.log"))
            .arg(Arg::option("arg").short_('a').long_("arg").repeatable().hyphen_values().help_text(
                "An argument for the script (repeatable)"))
            .arg(Arg::option("label").long_("label").help_text("Task and log name (default: script stem)"))
            .arg(Arg::option("job_dir").long_("dir").help_text("Guest dir for script + log (C:\\work\\jobs or ~/jobs)"))
            .arg(Arg::option("collect").short_('c').long_("collect").repeatable().help_text(
                "REMOTE=LOCAL to fetch afterwards, pass or fail (repeatable)"))
            .arg(seconds_arg("timeout", "timeout")
                     .default_text(default_timeout())
                     .help_text("Seconds to wait for the result"))
            .arg(seconds_arg("poll", "poll").default_text(default_poll()).help_text("Seconds between checks"))
            .arg(identity_arg()));
}

std::expected<JobArgs, UsageError> JobArgs::from_arg_matches(Matches& m) {
    JobArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.script, path(m, "script"));
    VORNA_TAKE(a.result, text(m, "result"));
    VORNA_TAKE(a.out, path(m, "out"));
    a.arg = take_strings(m, "arg");
    a.label = opt_text(m, "label");
    a.job_dir = opt_text(m, "job_dir");
    a.collect = take_strings(m, "collect");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.poll, real(m, "poll"));
    a.identity = opt_path(m, "identity");
    return a;
}

CommandResult JobArgs::run() const { return guest::job(*this); }

}  // namespace vorna::cli
