// `vorna template promote`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string TemplatePromoteArgs::about() { return "Promote a stopped desktop into a reusable VornaVDI template"; }
std::string TemplatePromoteArgs::long_about() { return {}; }

Command TemplatePromoteArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(Arg::positional_arg("desktop_name").value("DESKTOP").required_arg().help_text("Source desktop"))
            .arg(Arg::option("name").short_('n').long_("name").help_text("Template name (≤50 chars)"))
            .arg(Arg::option("description").short_('d').long_("description"))
            .arg(Arg::flag("disabled").long_("disabled").help_text("Create it disabled")));
}

std::expected<TemplatePromoteArgs, UsageError> TemplatePromoteArgs::from_arg_matches(Matches& m) {
    TemplatePromoteArgs a;
    VORNA_TAKE(a.desktop_name, text(m, "desktop_name"));
    a.name = opt_text(m, "name");
    a.description = opt_text(m, "description");
    VORNA_TAKE(a.disabled, flag(m, "disabled"));
    return a;
}

}  // namespace vorna::cli
