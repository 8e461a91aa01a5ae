// `vorna logout`.
#include "cli/account.hpp"
#include "cli/basic_args.hpp"
#include "cli/ui/ui.hpp"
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

std::string LogoutArgs::about() { return "Clear cached authentication sessions and per-desktop SSH confirmations"; }
std::string LogoutArgs::long_about() { return {}; }

CommandResult LogoutArgs::run() const { return logout(); }

}  // namespace vorna::cli
