// `vorna media list`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string MediaListArgs::about() { return "List the media (ISO) library — both owned and shared"; }
std::string MediaListArgs::long_about() { return {}; }

Command MediaListArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(Arg::option("filter_name").long_("filter")));
}

std::expected<MediaListArgs, UsageError> MediaListArgs::from_arg_matches(Matches& m) {
    return MediaListArgs{opt_text(m, "filter_name")};
}

}  // namespace vorna::cli
