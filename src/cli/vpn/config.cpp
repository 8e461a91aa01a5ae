// `vorna vpn config`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string VpnConfigArgs::about() { return "Download this account's WireGuard config"; }
std::string VpnConfigArgs::long_about() { return {}; }

Command VpnConfigArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(Arg::option("output", ValueKind::Path)
                                 .short_('o')
                                 .long_("output")
                                 .help_text("Where to write it. Default: the vorna config dir"))
                         .arg(Arg::flag("show").long_("show").help_text("Print it instead of writing a file")));
}

std::expected<VpnConfigArgs, UsageError> VpnConfigArgs::from_arg_matches(Matches& m) {
    VpnConfigArgs a;
    a.output = opt_path(m, "output");
    VORNA_TAKE(a.show, flag(m, "show"));
    return a;
}

}  // namespace vorna::cli
