// `vorna vpn up`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string VpnUpArgs::about() {
    return "Fetch the config if needed and bring the tunnel up (needs administrator rights)";
}
std::string VpnUpArgs::long_about() { return {}; }

Command VpnUpArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(Arg::flag("refresh_flag")
                                 .long_("refresh")
                                 .overrides_with("no_refresh")
                                 .help_text("Re-download the config before connecting. [default: refresh]"))
                         .arg(Arg::flag("no_refresh")
                                  .long_("no-refresh")
                                  .overrides_with("refresh_flag")
                                  .help_text("Use the config already on disk"))
                         .arg(Arg::flag("install_flag")
                                  .long_("install")
                                  .overrides_with("no_install")
                                  .help_text("Offer to install wireguard-tools if missing. [default: install]"))
                         .arg(Arg::flag("no_install")
                                  .long_("no-install")
                                  .overrides_with("install_flag")
                                  .help_text("Don't offer to install wireguard-tools"))
                         .arg(dry_run_command_arg()));
}

std::expected<VpnUpArgs, UsageError> VpnUpArgs::from_arg_matches(Matches& m) {
    VpnUpArgs a;
    VORNA_TAKE(a.refresh_flag, flag(m, "refresh_flag"));
    VORNA_TAKE(a.no_refresh, flag(m, "no_refresh"));
    VORNA_TAKE(a.install_flag, flag(m, "install_flag"));
    VORNA_TAKE(a.no_install, flag(m, "no_install"));
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    return a;
}

}  // namespace vorna::cli
