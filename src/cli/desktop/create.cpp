// `vorna create`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string CreateArgs::about() { return "Create a new desktop from an existing template"; }
std::string CreateArgs::long_about() { return {}; }

Command CreateArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(name_arg().help_text("Name for the new desktop"))
            .arg(Arg::option("template").short_('t').long_("template"))
            .arg(Arg::option("description").short_('d').long_("description"))
            .arg(Arg::option("category").short_('c').long_("category"))
            .arg(Arg::option("filter_name").long_("filter"))
            .arg(Arg::flag("yes").short_('y').long_("yes").help_text(
                "Create without asking, and don't offer to start it — for scripts (follow with `vorna start NAME "
                "--wait`)"))
            .arg(Arg::option("gpu").long_("gpu").help_text(
                "Give it a vGPU: a profile the account may use (`2Q`, `4Q`, or the full id). It then starts only "
                "on a booking: `vorna start NAME --book`")));
}

std::expected<CreateArgs, UsageError> CreateArgs::from_arg_matches(Matches& m) {
    CreateArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    a.template_ = opt_text(m, "template");
    a.description = opt_text(m, "description");
    a.category = opt_text(m, "category");
    a.filter_name = opt_text(m, "filter_name");
    VORNA_TAKE(a.yes, flag(m, "yes"));
    a.gpu = opt_text(m, "gpu");
    return a;
}

}  // namespace vorna::cli
