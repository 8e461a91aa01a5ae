// The commands that need no platform session.
#pragma once

#include "cli/command_result.hpp"

namespace vorna::cli {

// `vorna logout`: clears the session caches and the guest-credential confirmations.
CommandResult logout();
// `vorna version`.
CommandResult version();

}  // namespace vorna::cli
