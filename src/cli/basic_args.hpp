// The argument records of the commands that carry nothing: `login`, `logout`, `version`.
#pragma once

#include "cli/record.hpp"

namespace vorna::cli {

struct LoginArgs {
    VORNA_CLI_BARE_COMMAND("login");
};
struct LogoutArgs {
    VORNA_CLI_BARE_COMMAND("logout");
};
struct VersionArgs {
    VORNA_CLI_BARE_COMMAND("version");
};

}  // namespace vorna::cli
