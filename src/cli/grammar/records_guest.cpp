// Arguments of the guest commands (up, restart, exec, push, pull, job) and of `seed`.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

Command UpArgs::augment_args(Command cmd) {
    // template is optional because it matters only for a desktop that does not exist yet. The
    // grammar cannot know whether that is so, which means a missing template cannot be refused at
    // this stage.
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::option("template").short_('t').long_("template").help_text(
                "Create the desktop from this template if it does not exist"))
            .arg(identity_arg())
            .arg(seconds_arg("timeout", "timeout").default_text(default_timeout()).help_text("Seconds to wait for sshd")));
}

std::expected<UpArgs, UsageError> UpArgs::from_arg_matches(Matches& m) {
    UpArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    // Empty means that the user named no template to create the desktop from. Whether that is a
    // problem shows only once the desktop has been looked up.
    a.template_ = opt_text(m, "template");
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

// The options of up without the template, since restart works on a desktop that is already there.
// Key and timeout keep the same ids, so both readers look alike.
Command RestartArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(identity_arg())
                         .arg(seconds_arg("timeout", "timeout").default_text(default_timeout())));
}

std::expected<RestartArgs, UsageError> RestartArgs::from_arg_matches(Matches& m) {
    RestartArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

Command ExecArgs::augment_args(Command cmd) {
    // Unlike ssh, exec marks its command as required, so a call without one fails in the parser.
    // hyphen_values lets words such as `-c` belong to the guest command. The timeout has no
    // default here, which makes running without a limit the normal case.
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::positional_arg("command")
                                  .required_arg()
                                  .one_or_more()
                                  .trailing_values()
                                  .hyphen_values()
                                  .help_text("The guest command; put it after `--`"))
                         .arg(identity_arg())
                         .arg(Arg::flag("fresh").long_("fresh").help_text("Re-resolve the bastion route first"))
                         .arg(seconds_arg("timeout", "timeout").help_text("Kill the call after N seconds")));
}

std::expected<ExecArgs, UsageError> ExecArgs::from_arg_matches(Matches& m) {
    ExecArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    // Needs no check for an empty list, because required_arg and one_or_more have already made
    // sure of at least one word.
    a.command = take_strings(m, "command");
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.fresh, flag(m, "fresh"));
    // Read as an optional because the grammar gives no default. Empty means that no limit was
    // asked for, and real() would not fit since it expects a value to be there.
    a.timeout = take_optional<double>(m, "timeout");
    return a;
}

Command PushArgs::augment_args(Command cmd) {
    // source is a ValueKind::Path because it names something on this machine. dest is plain text:
    // it names a place in the guest, where a path such as C:\work follows rules the local system
    // may not share.
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::positional_arg("source", ValueKind::Path).required_arg().help_text("A local directory or file"))
            .arg(Arg::option("dest").short_('d').long_("dest").help_text(
                "Guest parent directory (default: C:\\work, or home on Linux)"))
            .arg(Arg::flag("mirror").long_("mirror").help_text("Also delete guest files that are gone locally"))
            .arg(Arg::flag("full").long_("full").help_text("Send everything; skip the comparison"))
            .arg(identity_arg()));
}

std::expected<PushArgs, UsageError> PushArgs::from_arg_matches(Matches& m) {
    PushArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.source, path(m, "source"));
    // Left empty when not typed, because the default parent directory depends on whether the guest
    // runs Windows or Linux, and the command line does not tell.
    a.dest = opt_text(m, "dest");
    VORNA_TAKE(a.mirror, flag(m, "mirror"));
    VORNA_TAKE(a.full, flag(m, "full"));
    a.identity = opt_path(m, "identity");
    return a;
}

Command PullArgs::augment_args(Command cmd) {
    // The order of the positionals is the order on the command line: desktop, remote path, local
    // path. The optional one has to stay last, or the parser could not tell which of them was left
    // out.
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::positional_arg("remote_path").value("REMOTE").required_arg())
            .arg(Arg::positional_arg("local").help_text(
                "Local path (default: the file's name here); `-` writes to stdout"))
            .arg(identity_arg()));
}

std::expected<PullArgs, UsageError> PullArgs::from_arg_matches(Matches& m) {
    PullArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.remote_path, text(m, "remote_path"));
    // Text and not a path because `-` has a special meaning, writing to stdout. The caller has to
    // handle that word, and the empty case, before treating the value as a file name.
    a.local = opt_text(m, "local");
    a.identity = opt_path(m, "identity");
    return a;
}

Command JobArgs::augment_args(Command cmd) {
    // arg allows leading hyphens, so `-a -v -a 3` gives the script the two arguments `-v` and `3`;
    // without hyphen_values the -v would be taken for an option of job. collect repeats as well
    // but does not need this, as its values start with a guest path.
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::positional_arg("script", ValueKind::Path)
                     .required_arg()
                     .help_text("A local .ps1, .py, .sh, .bat or .cmd"))
            .arg(Arg::option("result").short_('r').long_("result").required_arg().help_text(
                "Guest path the script writes LAST"))
            .arg(Arg::option("out", ValueKind::Path).short_('o').long_("out").required_arg().help_text(
                "Local path for the result; the log lands at <out>.log"))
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
    // One entry per use of the option, and an empty list if it was not used, which is no error.
    // The order matters because these become the script's arguments.
    a.arg = take_strings(m, "arg");
    a.label = opt_text(m, "label");
    a.job_dir = opt_text(m, "job_dir");
    // Each entry is still the whole REMOTE=LOCAL text. Splitting it, and rejecting one without an
    // equals sign, is not done at this point.
    a.collect = take_strings(m, "collect");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.poll, real(m, "poll"));
    a.identity = opt_path(m, "identity");
    return a;
}

// ---- seed ----------------------------------------------------------------------------

namespace {
// Common start for the seed options that take a file. It leaves out required_arg, so a caller has
// to add that for itself; the optional meta_data relies on it being absent. The strings come by
// value so that they can be moved on.
Arg file_arg(std::string id, std::string long_name) {
    return Arg::option(std::move(id), ValueKind::Path).long_(std::move(long_name)).value("FILE");
}
}  // namespace

Command SeedCidataArgs::augment_args(Command cmd) {
    // user_data and output are mandatory and meta_data is not, and the reader below has to mirror
    // this: path() for the first two, opt_path() for the third.
    return std::move(
        cmd.arg(file_arg("user_data", "user-data").required_arg().help_text("cloud-config YAML → `user-data`"))
            .arg(file_arg("meta_data", "meta-data").help_text("Optional `meta-data`; empty if omitted"))
            .arg(file_arg("output", "output").short_('o').required_arg().help_text("Output ISO")));
}

std::expected<SeedCidataArgs, UsageError> SeedCidataArgs::from_arg_matches(Matches& m) {
    SeedCidataArgs a;
    VORNA_TAKE(a.user_data, path(m, "user_data"));
    // Empty means that no file was given. The help promises an empty `meta-data` for that case, so
    // the code writing the ISO must supply one and not treat the gap as an error.
    a.meta_data = opt_path(m, "meta_data");
    VORNA_TAKE(a.output, path(m, "output"));
    return a;
}

// Same shape as the CIDATA variant but with one input, and both files are required, so the reader
// has no optional field.
Command SeedOemdrvArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(file_arg("kickstart", "kickstart").required_arg().help_text("Kickstart file → `ks.cfg`"))
            .arg(file_arg("output", "output").short_('o').required_arg().help_text("Output ISO")));
}

std::expected<SeedOemdrvArgs, UsageError> SeedOemdrvArgs::from_arg_matches(Matches& m) {
    SeedOemdrvArgs a;
    VORNA_TAKE(a.kickstart, path(m, "kickstart"));
    VORNA_TAKE(a.output, path(m, "output"));
    return a;
}

Command SeedArgs::augment_args(Command cmd) {
    // seed does nothing by itself, so subcommand_required makes the parser insist on one and
    // help_when_empty covers a bare `seed` with the help. template, media, vpn and api-key leave
    // the subcommand optional.
    return std::move(
        cmd.subcommand(SeedCidataArgs::augment_args(Command(SEED_COMMAND_NAMES[0]))
                           .about("Build a NoCloud (CIDATA) seed ISO from cloud-config user-data"))
            .subcommand(SeedOemdrvArgs::augment_args(Command(SEED_COMMAND_NAMES[1]))
                            .about("Build an Anaconda (OEMDRV) seed ISO from a kickstart file"))
            .subcommand_required()
            .help_when_empty());
}

// Reads the subcommand directly and not through read_optional_subcommand, since SeedArgs has no
// empty state: it holds one SeedCommand or does not exist.
std::expected<SeedArgs, UsageError> SeedArgs::from_arg_matches(Matches& m) {
    auto sub = m.take_subcommand();
    // The grammar already demands a subcommand, but the check has to stay: sub is dereferenced on
    // the next line, and doing that to an empty value is undefined behaviour.
    if (!sub) return std::unexpected(UsageError::missing_subcommand());
    // first is the subcommand's name and second its own matches, which read_variant uses to build
    // the right alternative. map_ok wraps a success into SeedArgs and lets a UsageError through
    // untouched; the lambda takes its argument by value so that it can move it.
    return map_ok(read_variant<SeedCommand>(sub->first, sub->second, SEED_COMMAND_NAMES),
                  [](SeedCommand c) { return SeedArgs{std::move(c)}; });
}

}  // namespace vorna::cli
