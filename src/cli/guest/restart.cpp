// `vorna restart`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string RestartArgs::about() { return "Stop and start a desktop, re-arming the bastion key on the way"; }
std::string RestartArgs::long_about() {
    return long_text(about(),
                     "Use this instead of `Restart-Computer` / `reboot` in the guest: it re-arms the key and "
                     "re-applies the guest credentials, which an in-guest reboot does not. Windows feature installs "
                     "need this, sometimes twice.");
}

const std::string& RestartArgs::default_timeout() {
    static const std::string text = real_text(300);
    return text;
}

Command RestartArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(name_arg()).arg(identity_arg()).arg(seconds_arg("timeout", "timeout").default_text(default_timeout())));
}

std::expected<RestartArgs, UsageError> RestartArgs::from_arg_matches(Matches& m) {
    RestartArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

}  // namespace vorna::cli
