// `vorna delete`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string DeleteArgs::about() { return "Delete a desktop — move it to the recycle bin, or erase it permanently"; }
std::string DeleteArgs::long_about() { return {}; }

Command DeleteArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::flag("yes").short_('y').long_("yes"))
                         .arg(Arg::flag("permanent").long_("permanent").help_text("Skip the trash")));
}

std::expected<DeleteArgs, UsageError> DeleteArgs::from_arg_matches(Matches& m) {
    DeleteArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.yes, flag(m, "yes"));
    VORNA_TAKE(a.permanent, flag(m, "permanent"));
    return a;
}

}  // namespace vorna::cli
