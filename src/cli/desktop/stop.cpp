// `vorna stop`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string StopArgs::about() { return "Stop a running desktop"; }
std::string StopArgs::long_about() { return {}; }

const std::string& StopArgs::default_timeout() {
    static const std::string text = real_text(120);
    return text;
}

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

}  // namespace vorna::cli
