// `vorna media`: the group of the media commands; alone, it lists.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string MediaArgs::about() { return "List, add, or delete media (the ISO library)"; }
std::string MediaArgs::long_about() { return {}; }

Command MediaArgs::augment_args(Command cmd) {
    return MediaListArgs::augment_args(add_subcommands<MediaCommand>(std::move(cmd)));
}

std::expected<MediaArgs, UsageError> MediaArgs::from_arg_matches(Matches& m) {
    MediaArgs a;
    VORNA_TAKE(a.command, read_optional_subcommand<MediaCommand>(m));
    VORNA_TAKE(a.list, MediaListArgs::from_arg_matches(m));
    return a;
}

}  // namespace vorna::cli
