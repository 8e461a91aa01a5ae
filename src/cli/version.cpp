// `vorna version`.
#include <fmt/format.h>

#include "cli/account.hpp"
#include "cli/basic_args.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli {

// Prints one line built from VORNA_VERSION on the routed stream and reports Done; the argument
// record's run only forwards to this function.
CommandResult version() {
    ui::print_line(fmt::format("vorna {}", VORNA_VERSION));
    return Done{};
}

std::string VersionArgs::about() { return "Show the version of the vorna CLI tool"; }
std::string VersionArgs::long_about() { return {}; }

CommandResult VersionArgs::run() const { return version(); }

}  // namespace vorna::cli
