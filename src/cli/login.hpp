// `vorna login`: a fresh sign-in at the identity provider and at the platform,
// both sessions cached, and a summary of who is signed in and for how long.
#pragma once

#include "cli/command_result.hpp"

namespace vorna::cli {

CommandResult login();

}  // namespace vorna::cli
