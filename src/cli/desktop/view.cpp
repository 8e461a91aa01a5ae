// `vorna view`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ViewArgs::about() { return "Open a desktop in remote-viewer over SPICE"; }
std::string ViewArgs::long_about() { return {}; }

Command ViewArgs::augment_args(Command cmd) {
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
    VORNA_TAKE(a.install_flag, flag(m, "install_flag"));
    VORNA_TAKE(a.no_install, flag(m, "no_install"));
    VORNA_TAKE(a.debug, flag(m, "debug"));
    VORNA_TAKE(a.auto_resize, text(m, "auto_resize"));
    return a;
}

}  // namespace vorna::cli
