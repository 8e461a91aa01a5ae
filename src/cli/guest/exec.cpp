// `vorna exec`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ExecArgs::about() { return "Run a command in the guest. stdout and the exit code are the guest's"; }
std::string ExecArgs::long_about() {
    return long_text(about(),
                     "A Windows guest's shell is PowerShell 5.1: no `&&`, join with `;`.\n\n"
                     "    vorna exec win -- 'Get-ChildItem C:\\work'\n"
                     "    vorna exec box-test -- 'uname -a && id'");
}

Command ExecArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(name_arg())
            .arg(
                Arg::positional_arg("command").required_arg().one_or_more().trailing_values().hyphen_values().help_text(
                    "The guest command; put it after `--`"))
            .arg(identity_arg())
            .arg(Arg::flag("fresh").long_("fresh").help_text("Re-resolve the bastion route first"))
            .arg(seconds_arg("timeout", "timeout").help_text("Kill the call after N seconds")));
}

std::expected<ExecArgs, UsageError> ExecArgs::from_arg_matches(Matches& m) {
    ExecArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    a.command = take_strings(m, "command");
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.fresh, flag(m, "fresh"));
    a.timeout = take_optional<double>(m, "timeout");
    return a;
}

}  // namespace vorna::cli
