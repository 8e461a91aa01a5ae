// `vorna template list` (also `vorna template` alone): the templates the account may
// create desktops from, by category and name, optionally with their hardware.
#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/session.hpp"
#include "cli/template/template.hpp"
#include "cli/template/templates_error.hpp"
#include "cli/ui/ui.hpp"
#include "util/unicode.hpp"

namespace vorna::cli {

using namespace grammar;

// Lists templates in two narrowing steps: the category goes out with the fetch, while the name
// filter runs here on the list that came back. run() passes the parsed arguments to template_list,
// which opens a session, fetches, filters and has template_row build each table row. An empty
// list, before or after the filter, is a message and a normal end, while a failed fetch ends with
// exit code 1.
std::string TemplateListArgs::about() { return "List available VornaVDI templates"; }
std::string TemplateListArgs::long_about() { return {}; }

Options<TemplateListArgs> TemplateListArgs::options() {
    return {
        option(&TemplateListArgs::category, 'c', "category").help("Only the templates of this category"),
        flag(&TemplateListArgs::hardware, 'H', "hardware").help("Show CPU and memory (extra API calls)"),
        option(&TemplateListArgs::filter_name, "filter")
            .value("FILTER_NAME")
            .help("Only the templates whose name contains this text, in any case"),
    };
}

namespace template_ {

ui::Row template_row(const Template& t, bool hardware) {
    // The limit of 40 characters includes the ellipsis: a 41-character description keeps its first
    // 39 and gains "…".
    ui::Row row{t.name, t.description && !t.description->empty() ? ui::truncate(*t.description, 40) : "-",
                ui::or_dash(t.os)};
    // These cells must stay in the order of the CPU, MEMORY and DISK headings that template_list
    // adds under the same flag. A missing or zero amount shows as a dash.
    if (hardware) {
        row.push_back(ui::amount_or_dash(t.vcpus, "vCPU"));
        row.push_back(ui::amount_or_dash(t.memory_mb, "MB"));
        row.push_back(ui::amount_or_dash(t.disk_size_gb, "GB"));
    }
    return row;
}

CommandResult template_list(const TemplateListArgs& args) {
    auto s = session::open(true);
    if (!s) return s.error();
    auto templates = s->call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_templates(args.category); });
    if (!templates) {
        // The explanation is printed here, so only an exit code goes back; a session that fails to
        // open returns its error instead.
        print_templates_error(templates.error());
        return Exit{1};
    }
    if (templates->empty()) {
        ui::print_line("No templates found.");
        return Done{};
    }
    // An empty filter counts as none, so the title doesn't claim a filter that would match every
    // name.
    const bool filtered = args.filter_name && !args.filter_name->empty();
    if (filtered) {
        // Both sides are lowercased, so "WIN" finds "Windows 11".
        const std::string needle = util::lowercase(*args.filter_name);
        std::erase_if(*templates,
                      [&](const Template& t) { return util::lowercase(t.name).find(needle) == std::string::npos; });
        if (templates->empty()) {
            ui::print_line(fmt::format("No templates found matching filter '{}'.", *args.filter_name));
            return Done{};
        }
    }
    const std::string title =
        filtered ? fmt::format("Available Templates (filtered by '{}')", *args.filter_name) : "Available Templates";
    ui::print_line(fmt::format("\n-- {} --", title), ui::Style::bold());

    ui::Row header{"NAME", "DESCRIPTION", "OS"};
    if (args.hardware) header.insert(header.end(), {"CPU", "MEMORY", "DISK"});
    std::vector<ui::Row> rows;
    for (const Template& t : *templates) {
        // A disabled template cannot be used; it is counted by the filter but not shown.
        if (t.enabled) rows.push_back(template_row(t, args.hardware));
    }
    ui::print_table(header, rows);
    return Done{};
}

}  // namespace template_

CommandResult TemplateListArgs::run() const { return template_::template_list(*this); }

}  // namespace vorna::cli
