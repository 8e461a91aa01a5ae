// `vorna template`: the group of the template commands; alone, it lists.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string TemplateArgs::about() { return "List available templates, or create one from media"; }
std::string TemplateArgs::long_about() { return {}; }

Command TemplateArgs::augment_args(Command cmd) {
    return TemplateListArgs::augment_args(add_subcommands<TemplateCommand>(std::move(cmd)));
}

std::expected<TemplateArgs, UsageError> TemplateArgs::from_arg_matches(Matches& m) {
    TemplateArgs a;
    VORNA_TAKE(a.command, read_optional_subcommand<TemplateCommand>(m));
    VORNA_TAKE(a.list, TemplateListArgs::from_arg_matches(m));
    return a;
}

}  // namespace vorna::cli
