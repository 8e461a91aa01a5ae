// `vorna push`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string PushArgs::about() { return "Copy a directory (or file) into the guest, sending only what changed"; }
std::string PushArgs::long_about() {
    return long_text(about(),
                     "A directory lands at DEST/<name>. The guest is asked for its file hashes in one call and only "
                     "differing files travel, over scp. `.git`, `.venv`, `target`, `node_modules` and the usual caches "
                     "are never sent.");
}

Command PushArgs::augment_args(Command cmd) {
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
    a.dest = opt_text(m, "dest");
    VORNA_TAKE(a.mirror, flag(m, "mirror"));
    VORNA_TAKE(a.full, flag(m, "full"));
    a.identity = opt_path(m, "identity");
    return a;
}

}  // namespace vorna::cli
