// `vorna media delete`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string MediaDeleteArgs::about() { return "Delete a media from the library"; }
std::string MediaDeleteArgs::long_about() { return {}; }

Command MediaDeleteArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg().help_text("Name or ID of the media to delete"))
                         .arg(Arg::flag("yes").short_('y').long_("yes").help_text("Skip the confirmation prompt")));
}

std::expected<MediaDeleteArgs, UsageError> MediaDeleteArgs::from_arg_matches(Matches& m) {
    MediaDeleteArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.yes, flag(m, "yes"));
    return a;
}

}  // namespace vorna::cli
