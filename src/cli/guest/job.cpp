// `vorna job`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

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

}  // namespace vorna::cli
