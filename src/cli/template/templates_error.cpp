// The explanation of a failed template fetch, shared by `template list` and `create`.
#include "cli/template/templates_error.hpp"

#include <fmt/format.h>

#include "cli/ui/ui.hpp"

namespace vorna::cli::template_ {

// Picks the explanation by kind of error: HTTP 401 and 404 have their own text, another HTTP
// status is shown as its number, and the rest use the error's own wording. The specific statuses
// are tested before the general HTTP case, which would otherwise take them too. Each outcome ends
// with the same hint, and print_templates_error sends the lines to standard error one by one.
std::vector<std::string> templates_error_lines(const Error& e) {
    std::vector<std::string> lines;
    if (e.is(Error::Kind::Http) && e.status() == 401) {
        lines = {"Access Denied: Your account doesn't have permission to view templates.",
                 "Contact your VornaVDI administrator to request template access."};
    } else if (e.is(Error::Kind::Http) && e.status() == 404) {
        lines = {"Templates Not Available: The templates feature is not accessible.", "Possible reasons:",
                 "  \u2022 Your user role doesn't include template access",
                 "  \u2022 Templates are not enabled in this VornaVDI installation"};
    } else if (e.is(Error::Kind::Http)) {
        lines = {fmt::format("Failed to fetch templates: HTTP {}", e.status())};
    } else {
        lines = {fmt::format("Failed to fetch templates: {}", e.fmt())};
    }
    lines.push_back("You can still use other commands like 'list', 'start', 'stop', 'ssh'");
    return lines;
}

void print_templates_error(const Error& e) {
    for (const auto& line : templates_error_lines(e)) ui::eprint_line(line);
}

}  // namespace vorna::cli::template_
