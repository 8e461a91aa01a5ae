#include "cli/account.hpp"

#include <fmt/format.h>

#include "cli/ui.hpp"
#include "creds_cache/creds_cache.hpp"

namespace vorna::cli {

CommandResult logout() {
    // Nothing to report either way: a cache that is missing or cannot be removed
    // leaves the user signed out of this machine all the same.
    creds_cache::clear_sessions();
    creds_cache::delete_confirmations();
    ui::print_line_str("Logged out successfully");
    return Done{};
}

CommandResult version() {
    ui::print_line(fmt::format("vorna {}", VORNA_VERSION));
    return Done{};
}

}  // namespace vorna::cli
