// Arguments of the desktop commands: list, create, start, stop, hardware, delete, view, ssh.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

// The options for listing desktops. Both may be left out, so a bare list command is valid and asks
// for no filter and no hardware details.
Command ListArgs::augment_args(Command cmd) {
    return std::move(cmd
                         .arg(Arg::option("name").short_('n').long_("name").help_text("Filter by exact name"))
                         .arg(Arg::flag("hardware").short_('H').long_("hardware").help_text(
                             "Show CPU and memory (extra API calls)")));
}

std::expected<ListArgs, UsageError> ListArgs::from_arg_matches(Matches& m) {
    // name stays empty when no filter was typed, which is different from a filter that matches
    // nothing. The caller has to test for a value before comparing.
    ListArgs a;
    a.name = opt_text(m, "name");
    VORNA_TAKE(a.hardware, flag(m, "hardware"));
    return a;
}

Command CreateArgs::augment_args(Command cmd) {
    // Only the desktop name is mandatory. template, category and filter_name may each be missing
    // or combined freely, as the grammar sets no rule between them; sorting out what they mean
    // together is up to the code that creates the desktop.
    return std::move(
        cmd.arg(name_arg().help_text("Name for the new desktop"))
            .arg(Arg::option("template").short_('t').long_("template"))
            .arg(Arg::option("description").short_('d').long_("description"))
            .arg(Arg::option("category").short_('c').long_("category"))
            .arg(Arg::option("filter_name").long_("filter"))
            .arg(Arg::flag("yes").short_('y').long_("yes").help_text(
                "Create without asking, and don't offer to start it — for scripts (follow with `vorna start NAME "
                "--wait`)"))
            .arg(Arg::option("gpu").long_("gpu").help_text(
                "Give it a vGPU: a profile the account may use (`2Q`, `4Q`, or the full id). It then starts only "
                "on a booking: `vorna start NAME --book`")));
}

std::expected<CreateArgs, UsageError> CreateArgs::from_arg_matches(Matches& m) {
    CreateArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    // The optional texts are passed on exactly as typed. gpu, for instance, may be the short `2Q`
    // or a full id, and nothing here turns one into the other.
    a.template_ = opt_text(m, "template");
    a.description = opt_text(m, "description");
    a.category = opt_text(m, "category");
    a.filter_name = opt_text(m, "filter_name");
    VORNA_TAKE(a.yes, flag(m, "yes"));
    a.gpu = opt_text(m, "gpu");
    return a;
}

Command StartArgs::augment_args(Command cmd) {
    // book_minutes has a default, so the record holds a booking length even when --book was not
    // typed. The caller must test book first and not take the number as a request for a booking.
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::flag("wait").short_('w').long_("wait"))
            .arg(seconds_arg("timeout", "timeout").default_text(default_timeout()))
            .arg(Arg::flag("book").short_('b').long_("book").help_text("If a booking is required, create one and retry"))
            .arg(Arg::option("book_minutes", ValueKind::Integer)
                     .long_("book-minutes")
                     .default_text(default_book_minutes())
                     .help_text("Booking length")));
}

std::expected<StartArgs, UsageError> StartArgs::from_arg_matches(Matches& m) {
    StartArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.wait, flag(m, "wait"));
    // Present even without --wait, because of its default. It is a real number, so 2.5 seconds is
    // a possible value, whereas book_minutes below takes whole numbers.
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.book, flag(m, "book"));
    VORNA_TAKE(a.book_minutes, integer(m, "book_minutes"));
    return a;
}

// Takes the same wait and timeout options as start, under the same ids, but has no booking part.
// The timeout is set whether or not the user asked to wait.
Command StopArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::flag("wait").short_('w').long_("wait"))
                         .arg(seconds_arg("timeout", "timeout").default_text(default_timeout())));
}

std::expected<StopArgs, UsageError> StopArgs::from_arg_matches(Matches& m) {
    StopArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.wait, flag(m, "wait"));
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

Command HardwareArgs::augment_args(Command cmd) {
    // None of the three settings has a default, and that is deliberate in effect: a default would
    // look just like a value the user typed and would change hardware nobody mentioned. Memory is
    // a Real here, so 1.5 parses, while the import command takes whole gigabytes.
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::option("vcpus", ValueKind::Integer).short_('c').long_("vcpus").help_text("Virtual CPUs"))
            .arg(Arg::option("memory_gb", ValueKind::Real).short_('m').long_("memory-gb").help_text("RAM in GB"))
            .arg(Arg::option("gpu").long_("gpu").help_text(
                "A vGPU profile the account may use (`2Q`, `4Q`, or its full id), or `none` to take it off. A GPU "
                "desktop then needs a booking to start")));
}

std::expected<HardwareArgs, UsageError> HardwareArgs::from_arg_matches(Matches& m) {
    HardwareArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    // The template argument has to match the kind in the grammar: Integer goes with std::int64_t,
    // Real with double. An empty result means that this setting was not mentioned, which the
    // caller can tell apart from a number.
    a.vcpus = take_optional<std::int64_t>(m, "vcpus");
    a.memory_gb = take_optional<double>(m, "memory_gb");
    // Three cases share this field: empty for not mentioned, the word `none` for taking the vGPU
    // off, and otherwise a profile. The word arrives as ordinary text, so the caller has to check
    // for it.
    a.gpu = opt_text(m, "gpu");
    return a;
}

// yes and permanent are separate switches. The first is about asking, the second about the trash,
// and typing one does not set the other.
Command DeleteArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::flag("yes").short_('y').long_("yes"))
                         .arg(Arg::flag("permanent").long_("permanent").help_text("Skip the trash")));
}

std::expected<DeleteArgs, UsageError> DeleteArgs::from_arg_matches(Matches& m) {
    DeleteArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.yes, flag(m, "yes"));
    VORNA_TAKE(a.permanent, flag(m, "permanent"));
    return a;
}

Command ViewArgs::augment_args(Command cmd) {
    // The install pair works as in `vpn up`, with the same two ids but for remote-viewer.
    // auto_resize is different: it is one option with a text value, so its default is set in the
    // grammar and not just mentioned in the help.
    return std::move(
        cmd.arg(name_arg("DESKTOP"))
            .arg(Arg::flag("install_flag")
                     .long_("install")
                     .overrides_with("no_install")
                     .help_text("Auto-install remote-viewer if missing. [default: install]"))
            .arg(Arg::flag("no_install")
                     .long_("no-install")
                     .overrides_with("install_flag")
                     .help_text("Don't auto-install remote-viewer"))
            .arg(Arg::flag("debug").long_("debug").help_text("Keep remote-viewer's output"))
            .arg(Arg::option("auto_resize")
                     .long_("auto-resize")
                     .value("always|never|auto")
                     .default_text("auto")
                     .help_text("Ask the guest to match the window size. 'never' keeps the window where you put it "
                                "and scales the guest image instead; 'auto' is 'never' on macOS, 'always' "
                                "elsewhere")));
}

std::expected<ViewArgs, UsageError> ViewArgs::from_arg_matches(Matches& m) {
    ViewArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    // Both install flags are false when neither was typed, and the help calls that case install.
    // Testing install_flag alone would therefore miss the default.
    VORNA_TAKE(a.install_flag, flag(m, "install_flag"));
    VORNA_TAKE(a.no_install, flag(m, "no_install"));
    VORNA_TAKE(a.debug, flag(m, "debug"));
    // Unwrapped as a mandatory text because the default `auto` fills it. The word is not resolved
    // here: what `auto` means on macOS or elsewhere is settled by the code that opens the viewer.
    VORNA_TAKE(a.auto_resize, text(m, "auto_resize"));
    return a;
}

Command SshArgs::augment_args(Command cmd) {
    // The command is a positional that swallows the rest of the line, hyphens included, so in `ssh
    // box -- ls -l` the -l goes to ls and not to the option for the user. It is not required, and
    // leaving it out asks for a shell.
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::positional_arg("command")
                     .one_or_more()
                     .trailing_values()
                     .hyphen_values()
                     .help_text("Command to run in the guest instead of opening a shell; put it after `--`"))
            .arg(Arg::option("ssh_user").short_('l').long_("user"))
            .arg(identity_arg())
            .arg(seconds_arg("timeout", "timeout").default_text(default_timeout()))
            .arg(Arg::flag("dry_run").long_("dry-run").help_text("Print the argv, don't connect"))
            .arg(Arg::option("password").long_("password").help_text("Set the guest credentials before connecting")));
}

std::expected<SshArgs, UsageError> SshArgs::from_arg_matches(Matches& m) {
    SshArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    // Keeps the words separate, in the example above as `ls` and `-l`. An empty list is the sign
    // for an interactive shell, so the caller has to check for it before building the call.
    a.command = take_strings(m, "command");
    // Typed as --user or -l, but looked up under ssh_user. The id is the one that counts here.
    a.ssh_user = opt_text(m, "ssh_user");
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    a.password = opt_text(m, "password");
    return a;
}

}  // namespace vorna::cli
