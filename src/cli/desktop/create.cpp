// `vorna create`: a new desktop from a template, chosen by name, by a filter or from
// a numbered menu; then a vGPU, or the offer to start it.
#include <fmt/format.h>

#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/template/templates_error.hpp"
#include "util/unicode.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::cli::desktop {

namespace {

// How long a new desktop may take to settle as Stopped before its vGPU is set.
constexpr double kSettleTimeoutSeconds = 300;

// Picks a fixed explanation for the statuses a creation request is known to fail with. Any other
// status yields nullptr, so a caller has to test the pointer before making a string of it, as
// create_error_hint does.
const char* status_hint(std::uint16_t status) {
    switch (status) {
        case 400:
            return "Server rejected the request payload. Common causes: invalid `xml_id` (the install profile) or "
                   "hardware values outside the allowed range.";
        case 403:
            return "Insufficient permissions for this operation.";
        case 404:
            return "Template or media id not found.";
        case 409:
            return "Desktop with this name already exists. Delete it first (`vorna delete <name>`, add `--permanent` "
                   "to bypass trash), or pick a different Fedora variant.";
        case 428:
            return "Desktop quota exceeded. Free up a slot first: `vorna list` to see what you have, then `vorna "
                   "delete <name>` (add `--permanent` to bypass trash).";
        default:
            return nullptr;
    }
}

// Builds one menu entry. The number is one-based, so choose_template passes the index plus one. An
// empty os or description counts as absent, which avoids a bare "[]" or a dangling dash: number 2,
// name "Fedora", os "linux" and no description give "  2. Fedora [linux]".
std::string template_line(std::size_t number, const Template& t) {
    const std::string os = t.os && !t.os->empty() ? fmt::format(" [{}]", *t.os) : "";
    const std::string description =
        t.description && !t.description->empty() ? fmt::format(" - {}", *t.description) : "";
    return ui::one_line(fmt::format("  {}. {}{}{}", number, t.name, os, description));
}

// The template to create from: by --template, or from the menu of the filtered or
// all templates. Exit 1 (reported) when a filter matches nothing.
Result<std::variant<Template, Exit>> choose_template(const CreateArgs& args, const std::vector<Template>& templates) {
    using Choice = std::variant<Template, Exit>;
    // --template wins over --filter: every path in this branch returns, so the filter is not
    // looked at when both are given.
    if (args.template_) {
        const std::string& typed = *args.template_;
        auto found = resolve::template_(templates, typed);
        if (!found) return fail(std::move(found.error()));
        // The lookup answers on two levels. A failed result is passed on as it is, while a
        // successful but empty one means that nothing matched, and the user then gets the list of
        // names and ids to pick from.
        if (!*found) {
            ui::eprint_line(fmt::format("\nTemplate '{}' not found.", typed));
            ui::eprint_line("Available templates:");
            for (const Template& t : templates) {
                ui::eprint_line(fmt::format("  \u2022 {} (ID: {})", ui::one_line(t.name), ui::one_line(t.id)));
            }
            return fail(Error::other(fmt::format("\nTemplate '{}' not found", typed)));
        }
        const Template& t = **found;
        const std::string lower_typed = vornavdi::lower_key(typed);
        // The match is announced only when the typed text is neither the whole name nor the whole
        // id, ignoring case. If "fed" was resolved to "Fedora" the user is told so; "FEDORA"
        // passes silently.
        if (lower_typed != vornavdi::lower_key(t.name) && lower_typed != vornavdi::lower_key(t.id)) {
            ui::print_line(fmt::format("Matched template: '{}'", ui::one_line(t.name)));
        }
        // The template is copied into the variant, so the result doesn't depend on the lookup
        // result or the caller's list.
        return Choice(t);
    }
    std::vector<Template> menu;
    if (args.filter_name) {
        // Lower-cased once here because template_name_matches lowers only the template's name.
        const std::string filter = vornavdi::lower_key(*args.filter_name);
        for (const Template& t : templates) {
            if (template_name_matches(filter, t)) menu.push_back(t);
        }
        if (menu.empty()) {
            ui::eprint_line(fmt::format("No templates found matching filter '{}'.", *args.filter_name));
            ui::eprint_line("All available templates:");
            for (const Template& t : templates) ui::eprint_line(fmt::format("  \u2022 {}", ui::one_line(t.name)));
            // An Exit held as a value, not an error: the explanation is already printed, and
            // create() must end with code 1 without reporting anything more.
            return Choice(Exit{1});
        }
    } else {
        // This list has at least one entry, because create() stops earlier when no enabled
        // template is left. With the check on the filtered list above, the prompt below always has
        // something to offer.
        menu = templates;
    }
    ui::print_line("Available templates:");
    for (std::size_t i = 0; i < menu.size(); ++i) ui::print_line(template_line(i + 1, menu[i]));
    auto number = ui::prompt_number("Select template", menu.size(), 1);
    if (!number) return fail(std::move(number.error()));
    // The menu counts from 1 and the vector from 0, so answer 3 takes element 2. The at() call
    // throws on an index outside the menu, and an answer of 0 would wrap to a huge index and be
    // caught the same way.
    return Choice(menu.at(static_cast<std::size_t>(*number - 1)));
}

// Sets the new desktop's vGPU once it has settled as Stopped.
CommandResult add_vgpu(session::CliSession& s, const Desktop& created, const std::string& profile) {
    // The vGPU request goes out only after the wait has ended well. Any other outcome of the wait
    // becomes the outcome of the command, and the desktop stays as created, without the vGPU.
    CommandResult settled = wait_and_report(s, created, "Stopped", kSettleTimeoutSeconds);
    if (!settled.done()) return settled;
    ui::Spinner spinner(fmt::format("Adding the {} vGPU...", profile));
    auto set = s.call(&spinner, [&](const vornavdi::ApiClient& c) {
        // The list holds exactly one profile here. The hardware command passes an empty optional
        // in the same place to take the vGPU off.
        return c.update_desktop_reservables(created.id,
                                            std::optional<std::vector<std::string>>(std::vector<std::string>{profile}));
    });
    if (!set) {
        ui::fail(spinner, fmt::format("Failed to add the {} vGPU", profile));
        // The desktop exists by now and isn't removed again, so the message says which half of the
        // work succeeded before the command ends with code 1.
        ui::eprint_line(fmt::format("Desktop created, but the vGPU was not set: {}", set.error().fmt()));
        return Exit{1};
    }
    ui::succeed(spinner, fmt::format("vGPU {} added", profile));
    ui::print_line(
        fmt::format("A GPU desktop starts on a booking: vorna start {} --book --wait", ui::one_line(created.name)));
    return Done{};
}

// Starting is an extra after a creation that has already succeeded. The function returns nothing,
// so a refused question or a failed start is at most printed and create() still ends as done.
void offer_start(session::CliSession& s, const Desktop& created) {
    // In any other state the question is skipped without a word, as a start is offered only from
    // these two.
    if (created.state != "Ready" && created.state != "Stopped") return;
    if (!ui::confirm("Start the desktop now?", true)) return;
    ui::print_line("Starting desktop...");
    auto started = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.start_desktop(created.id); });
    if (started) {
        ui::print_line("Desktop is starting...");
    } else {
        ui::eprint_line(fmt::format("Desktop created but failed to start: {}", started.error().fmt()));
    }
}

}  // namespace

// An error that isn't an HTTP one gives a single line. An HTTP error gives its status and text,
// plus a hint when status_hint knows the status: 404 yields two lines, 500 only one.
std::vector<std::string> create_error_hint(const Error& e) {
    if (!e.is(Error::Kind::Http)) return {fmt::format("Failed to create desktop: {}", e.fmt())};
    std::vector<std::string> lines{fmt::format("Failed to create desktop: HTTP {} \u2014 {}", e.status(), e.text())};
    if (const char* hint = status_hint(e.status())) lines.emplace_back(hint);
    return lines;
}

void report_create_error(const Error& e) {
    for (const auto& line : create_error_hint(e)) ui::eprint_line(line);
}

// Works on the caller's vector in place. create() runs it before any choice is made, so a disabled
// template can't be reached by name, by filter or from the menu.
void keep_enabled_templates(std::vector<Template>& templates) {
    std::erase_if(templates, [](const Template& t) { return !t.enabled; });
}

// A plain substring test. The caller must lower the filter first: "fed" matches "My Fedora",
// whereas "Fed" would match nothing, since the name it is compared with has no capitals left. An
// empty filter matches every template.
bool template_name_matches(std::string_view lower_filter, const Template& t) {
    return vornavdi::lower_key(t.name).find(lower_filter) != std::string::npos;
}

// Name, vGPU profile and template are all settled before the creation request, so a mistake in any
// of them ends the command with no desktop made. After that request, failures leave the new
// desktop in place.
CommandResult create(const CreateArgs& args) {
    // The trimmed name is the one that is validated, shown in the summary and sent.
    const std::string name(util::trim_unicode_space(args.name));
    if (auto valid = resolve::validate_desktop_name(name); !valid) return valid.error();

    auto s = session::open(true);
    if (!s) return s.error();
    auto templates = s->call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_templates(args.category); });
    if (!templates) {
        template_::print_templates_error(templates.error());
        return Exit{1};
    }
    // Must come before the emptiness test, so that an account with nothing but disabled templates
    // gets this message and not an empty menu.
    keep_enabled_templates(*templates);
    if (templates->empty()) {
        ui::print_line("No enabled templates available for desktop creation.");
        return Exit{1};
    }

    // "none" asks for no vGPU, which a new desktop has anyway.
    std::optional<std::string> profile;
    // With "none" the match succeeds but holds nothing, so profile stays empty and the rest runs
    // as if --gpu had not been given, including the offer to start.
    if (args.gpu) {
        auto matched = allowed_vgpu_profiles(*s, *args.gpu);
        if (!matched) return matched.error();
        profile = *matched;
    }

    auto choice = choose_template(args, *templates);
    if (!choice) return choice.error();
    if (const Exit* exit = std::get_if<Exit>(&*choice)) return *exit;
    // A reference into choice, which has to stay alive and unchanged until the creation request
    // below has used the id.
    const Template& chosen = std::get<Template>(*choice);

    ui::print_line("\nCreating desktop:");
    ui::print_line(fmt::format("  Name        : {}", name));
    ui::print_line(fmt::format("  Template    : {}", ui::one_line(chosen.name)));
    ui::print_line(fmt::format("  Template ID : {}", ui::one_line(chosen.id)));
    if (args.description && !args.description->empty()) {
        ui::print_line(fmt::format("  Description : {}", *args.description));
    }
    // With --yes the left side is false and the question is never asked. A refusal ends with code
    // 1, so a calling script can tell it from a created desktop.
    if (!args.yes && !ui::confirm("Proceed with desktop creation?", true)) {
        ui::print_line("Desktop creation cancelled.");
        return Exit{1};
    }

    ui::print_line("Creating desktop...");
    auto created = s->call(
        nullptr, [&](const vornavdi::ApiClient& c) { return c.create_desktop(chosen.id, name, args.description); });
    if (!created) {
        report_create_error(created.error());
        return Exit{1};
    }
    ui::print_line(fmt::format("\n\u2713 Desktop '{}' created successfully!", ui::one_line(created->name)));
    ui::print_line(fmt::format("  ID    : {}", ui::one_line(created->id)));
    ui::print_line(fmt::format("  State : {}", ui::one_line(created->state)));

    // This path returns, so a desktop with a vGPU is never offered a plain start; add_vgpu prints
    // the booking command in its place. --yes doesn't skip this step.
    if (profile) return add_vgpu(*s, *created, *profile);
    if (!args.yes) offer_start(*s, *created);
    return Done{};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string CreateArgs::about() { return "Create a new desktop from an existing template"; }
std::string CreateArgs::long_about() { return {}; }

// Ties each switch to the field that create() reads. The category is handed to the template
// request, while the filter is applied afterwards to the templates that came back.
Options<CreateArgs> CreateArgs::options() {
    return {
        name_arg(&CreateArgs::name).help("Name for the new desktop"),
        option(&CreateArgs::template_, 't', "template").help("Template name or id; without it a numbered menu asks"),
        option(&CreateArgs::description, 'd', "description").help("Description of the new desktop"),
        option(&CreateArgs::category, 'c', "category").help("Offer only the templates of this category"),
        option(&CreateArgs::filter_name, "filter")
            .value("FILTER_NAME")
            .help("Offer only the templates whose name contains this text, in any case"),
        flag(&CreateArgs::yes, 'y', "yes")
            .help("Create without asking, and don't offer to start it — for scripts (follow with `vorna start NAME "
                  "--wait`)"),
        option(&CreateArgs::gpu, "gpu")
            .help("Give it a vGPU: a profile the account may use (`2Q`, `4Q`, or the full id). It then starts only "
                  "on a booking: `vorna start NAME --book`"),
    };
}

CommandResult CreateArgs::run() const { return desktop::create(*this); }

}  // namespace vorna::cli
