// `vorna template list`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string TemplateListArgs::about() { return "List available VornaVDI templates"; }
std::string TemplateListArgs::long_about() { return {}; }

Command TemplateListArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(Arg::option("category").short_('c').long_("category"))
                         .arg(Arg::flag("hardware").short_('H').long_("hardware"))
                         .arg(Arg::option("filter_name").long_("filter")));
}

std::expected<TemplateListArgs, UsageError> TemplateListArgs::from_arg_matches(Matches& m) {
    TemplateListArgs a;
    a.category = opt_text(m, "category");
    VORNA_TAKE(a.hardware, flag(m, "hardware"));
    a.filter_name = opt_text(m, "filter_name");
    return a;
}

}  // namespace vorna::cli
