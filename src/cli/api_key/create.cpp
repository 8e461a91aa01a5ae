// `vorna api-key create`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyCreateArgs::about() { return "Generate a key and print it to stdout, once. Needs the advanced role"; }
std::string ApiKeyCreateArgs::long_about() {
    return long_text(about(),
                     "It replaces the account's current key, so an active one is only replaced "
                     "with --replace.");
}

const std::string& ApiKeyCreateArgs::default_days() {
    static const std::string text = "30";
    return text;
}

Command ApiKeyCreateArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(Arg::option("days")
                                 .long_("days")
                                 .range(1, 365)
                                 .default_text(default_days())
                                 .help_text("How long it is valid, in days (1 to 365)"))
                         .arg(Arg::flag("replace").long_("replace").help_text(
                             "Replace the account's key even if it is still valid")));
}

std::expected<ApiKeyCreateArgs, UsageError> ApiKeyCreateArgs::from_arg_matches(Matches& m) {
    ApiKeyCreateArgs a;
    std::int64_t days = 0;
    VORNA_TAKE(days, integer(m, "days"));
    a.days = static_cast<std::uint32_t>(days);  // the grammar holds it to 1..=365
    VORNA_TAKE(a.replace, flag(m, "replace"));
    return a;
}

}  // namespace vorna::cli
