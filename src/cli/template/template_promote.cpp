// `vorna template promote`: a desktop becomes a template once its disk is ready.
#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/session.hpp"
#include "cli/template/helpers.hpp"
#include "cli/template/template.hpp"
#include "cli/ui/ui.hpp"
#include "util/unicode.hpp"

namespace vorna::cli {

using namespace grammar;

// Turns a desktop into a template in a fixed order: resolve the desktop, check the name and
// description lengths, warn if it isn't stopped, then promote it and print a summary. The lengths
// come after resolving because the template's name falls back to the desktop's own. All of it runs
// on one session, and promote_with_disk_check does the promotion and yields either an exit code or
// the new template's ID.
std::string TemplatePromoteArgs::about() { return "Promote a stopped desktop into a reusable VornaVDI template"; }
std::string TemplatePromoteArgs::long_about() { return {}; }

Options<TemplatePromoteArgs> TemplatePromoteArgs::options() {
    return {
        positional(&TemplatePromoteArgs::desktop_name, "desktop_name").value("DESKTOP").required().help("Source desktop"),
        option(&TemplatePromoteArgs::name, 'n', "name").help("Template name (≤50 chars)"),
        option(&TemplatePromoteArgs::description, 'd', "description").help("Description of the template"),
        flag(&TemplatePromoteArgs::disabled, "disabled").help("Create it disabled"),
    };
}

namespace template_ {

namespace {

// Both limits are inclusive: a name of 50 characters passes and one of 51 is refused before the
// promotion is tried.
constexpr std::size_t kMaxNameChars = 50;
constexpr std::size_t kMaxDescriptionChars = 255;

// Characters as the platform counts them; bytes that are not UTF-8 count one each.
std::size_t chars_of(std::string_view text) { return util::char_count(text).value_or(text.size()); }

}  // namespace

CommandResult template_promote(const TemplatePromoteArgs& args) {
    auto s = session::bootstrap();
    if (!s) return s.error();

    ui::Spinner spinner("Resolving source desktop...");
    auto desktops = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_desktops(); });
    if (!desktops) {
        ui::fail(spinner, "Failed to resolve desktop");
        return desktops.error();
    }
    spinner.finish();  // a selection among several starts on a clean line
    // The spinner is already finished here, so the fail() or succeed() that follows finds nothing
    // to stop and just prints its mark.
    auto desktop = resolve::desktop(std::move(*desktops), args.desktop_name);
    if (!desktop) {
        ui::fail(spinner, "Failed to resolve desktop");
        return desktop.error();
    }
    ui::succeed(spinner, fmt::format("Resolved desktop: {}", desktop->name));
    // Shown only when the argument isn't the desktop's exact name, so the user sees which one was
    // picked.
    if (desktop->name != args.desktop_name) ui::print_line(fmt::format("Matched: '{}'", ui::one_line(desktop->name)));

    // An empty name counts as none given. The desktop's name must meet the same limit, so a
    // 60-character one is refused until a shorter template name is passed.
    const std::string name = args.name && !args.name->empty() ? *args.name : desktop->name;
    if (chars_of(name) > kMaxNameChars) {
        return Error::other("Template name must be \u2264 50 characters (upstream VornaVDI schema cap)");
    }
    if (args.description && chars_of(*args.description) > kMaxDescriptionChars) {
        return Error::other("Description must be \u2264 255 characters (upstream VornaVDI schema cap)");
    }
    // Only a warning: the promotion still goes ahead with a desktop in another state.
    if (desktop->state != "Stopped") {
        ui::eprint_line(fmt::format("Warning: source desktop is in state '{}', not 'Stopped'. The template snapshot "
                                    "will reflect the current (possibly inconsistent) disk state.",
                                    ui::one_line(desktop->state)),
                        ui::Style::yellow());
    }
    const bool enabled = !args.disabled;
    auto promoted = promote_with_disk_check(*s, *desktop, name, args.description, enabled);
    // The exit has to be taken out first: std::get below throws if the result doesn't hold the ID
    // string.
    if (auto* exit = std::get_if<Exit>(&promoted)) return *exit;
    ui::print_line(fmt::format("\n\u2713 Template '{}' created.", ui::one_line(name)));
    ui::print_line(fmt::format("  Template ID : {}", ui::one_line(std::get<std::string>(promoted))));
    ui::print_line(fmt::format("  Source      : {} ({})", ui::one_line(desktop->name), ui::one_line(desktop->id)));
    ui::print_line(fmt::format("  Enabled     : {}", enabled ? "yes" : "no"));
    return Done{};
}

}  // namespace template_

CommandResult TemplatePromoteArgs::run() const { return template_::template_promote(*this); }

}  // namespace vorna::cli
