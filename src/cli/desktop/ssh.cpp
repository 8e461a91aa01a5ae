// `vorna ssh`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string SshArgs::about() { return "Open an SSH session to a desktop via the VornaVDI bastion"; }
std::string SshArgs::long_about() {
    return long_text(about(),
                     "With a trailing command the session is non-interactive: stdin, stdout and\n"
                     "the exit code belong to the command, and everything this CLI has to say\n"
                     "goes to stderr. That is what makes the bastion scriptable.\n\n"
                     "    vorna ssh box-test -- uname -a\n"
                     "    tar czf - src | vorna ssh box-test -- 'tar xzf - -C /home/user'");
}

const std::string& SshArgs::default_timeout() {
    static const std::string text = real_text(120);
    return text;
}

Command SshArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::positional_arg("command").one_or_more().trailing_values().hyphen_values().help_text(
                "Command to run in the guest instead of opening a shell; put it after `--`"))
            .arg(Arg::option("ssh_user").short_('l').long_("user"))
            .arg(identity_arg())
            .arg(seconds_arg("timeout", "timeout").default_text(default_timeout()))
            .arg(Arg::flag("dry_run").long_("dry-run").help_text("Print the argv, don't connect"))
            .arg(Arg::option("password").long_("password").help_text("Set the guest credentials before connecting")));
}

std::expected<SshArgs, UsageError> SshArgs::from_arg_matches(Matches& m) {
    SshArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    a.command = take_strings(m, "command");
    a.ssh_user = opt_text(m, "ssh_user");
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    a.password = opt_text(m, "password");
    return a;
}

}  // namespace vorna::cli
