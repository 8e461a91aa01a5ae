// `vorna up`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string UpArgs::about() { return "Make a desktop reachable over SSH: create, arm the key, start, probe"; }
std::string UpArgs::long_about() {
    return long_text(about(),
                     "Safe to repeat. A running desktop that refuses the key is stopped, re-armed and started again, "
                     "which also re-applies its guest credentials. Exits 2 when the guest has no sshd yet.");
}

const std::string& UpArgs::default_timeout() {
    static const std::string text = real_text(300);
    return text;
}

Command UpArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::option("template")
                                  .short_('t')
                                  .long_("template")
                                  .help_text("Create the desktop from this template if it does not exist"))
                         .arg(identity_arg())
                         .arg(seconds_arg("timeout", "timeout")
                                  .default_text(default_timeout())
                                  .help_text("Seconds to wait for sshd")));
}

std::expected<UpArgs, UsageError> UpArgs::from_arg_matches(Matches& m) {
    UpArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    a.template_ = opt_text(m, "template");
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

}  // namespace vorna::cli
