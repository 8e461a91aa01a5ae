// `vorna pull`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string PullArgs::about() { return "Fetch one file from the guest, byte-exact (scp, base64 as the fallback)"; }
std::string PullArgs::long_about() { return {}; }

Command PullArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::positional_arg("remote_path").value("REMOTE").required_arg())
                         .arg(Arg::positional_arg("local").help_text(
                             "Local path (default: the file's name here); `-` writes to stdout"))
                         .arg(identity_arg()));
}

std::expected<PullArgs, UsageError> PullArgs::from_arg_matches(Matches& m) {
    PullArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.remote_path, text(m, "remote_path"));
    a.local = opt_text(m, "local");
    a.identity = opt_path(m, "identity");
    return a;
}

}  // namespace vorna::cli
