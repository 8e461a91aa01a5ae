// `vorna list`.
#include <fmt/format.h>

#include "cli/desktop/desktop.hpp"
#include "cli/grammar/options.hpp"
#include "cli/session.hpp"

namespace vorna::cli::desktop {

// Fetches the user's desktops, optionally narrowed by name, and prints them as a table or says
// that there are none. The command object hands itself to the list function, which opens a
// session, makes the request, asks for hardware details if wanted and only then builds the table.
// The same hardware flag shapes the header and each row, so both have four columns or both have
// six.
ui::Row list_row(const Desktop& d, bool hardware) {
    ui::Row row{d.name, d.state, ui::or_dash(d.ip), ui::or_dash(d.os)};
    if (hardware) {
        row.push_back(ui::amount_or_dash(d.vcpus, "vCPU"));
        row.push_back(ui::amount_or_dash(d.memory_mb, "MB"));
    }
    return row;
}

Table list_table(const std::vector<Desktop>& desktops, bool hardware) {
    Table t;
    t.header = {"NAME", "STATE", "IP", "OS"};
    if (hardware) {
        t.header.push_back("CPU");
        t.header.push_back("MEMORY");
    }
    t.rows.reserve(desktops.size());
    for (const auto& d : desktops) t.rows.push_back(list_row(d, hardware));
    return t;
}

CommandResult list(const ListArgs& args) {
    auto s = session::open(true);
    if (!s) return s.error();
    auto desktops = s->call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_desktops(args.name); });
    if (!desktops) return desktops.error();
    // No match counts as success: a message replaces a table that would hold only its header.
    if (desktops->empty()) {
        ui::print_line_str("No desktops found.");
        return Done{};
    }
    if (args.hardware) {
        // Hardware is extra information: the table is worth printing without it.
        auto client = s->client();
        // This has to come before list_table, whose rows read vcpus and memory_mb from these same
        // desktops. Failing to get a client puts a note on stderr, and the command still ends with
        // Done.
        if (client) {
            (*client)->get_template_hardware(*desktops);
        } else {
            ui::eprint_line(fmt::format("Could not fetch hardware info: {}", client.error().fmt()));
        }
    }
    Table t = list_table(*desktops, args.hardware);
    ui::print_table(t.header, t.rows);
    return Done{};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string ListArgs::about() { return "List VornaVDI desktops for the authenticated user"; }
std::string ListArgs::long_about() { return {}; }

Options<ListArgs> ListArgs::options() {
    return {
        option(&ListArgs::name, 'n', "name").help("Filter by exact name"),
        flag(&ListArgs::hardware, 'H', "hardware").help("Show CPU and memory (extra API calls)"),
    };
}

CommandResult ListArgs::run() const { return desktop::list(*this); }

}  // namespace vorna::cli
