// `vorna vpn down`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string VpnDownArgs::about() { return "Tear the tunnel down again"; }
std::string VpnDownArgs::long_about() { return {}; }

Command VpnDownArgs::augment_args(Command cmd) { return std::move(cmd.arg(dry_run_command_arg())); }

std::expected<VpnDownArgs, UsageError> VpnDownArgs::from_arg_matches(Matches& m) {
    VpnDownArgs a;
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    return a;
}

}  // namespace vorna::cli
