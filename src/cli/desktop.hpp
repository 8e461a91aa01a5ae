// The desktop commands.
#pragma once

#include <vector>

#include "cli/args.hpp"
#include "cli/command_result.hpp"
#include "cli/ui.hpp"
#include "types/types.hpp"

namespace vorna::cli::desktop {

// `vorna list`: the user's desktops as an aligned table on standard output.
CommandResult list(const ListArgs& args);

struct Table {
    ui::Row header;
    std::vector<ui::Row> rows;
};
Table list_table(const std::vector<Desktop>& desktops, bool hardware);
ui::Row list_row(const Desktop& desktop, bool hardware);

}  // namespace vorna::cli::desktop
