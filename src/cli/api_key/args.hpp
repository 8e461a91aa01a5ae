// The argument records of `api-key` and its subcommands create, status, revoke.
#pragma once

#include <cstdint>
#include <variant>

#include "cli/record.hpp"

namespace vorna::cli {

struct ApiKeyCreateArgs {
    std::uint32_t days = 30;  // --days, 1 to 365
    bool replace = false;     // --replace
    VORNA_CLI_COMMAND(ApiKeyCreateArgs, "create");
};

struct ApiKeyStatusCommand {  // `api-key status` takes no arguments
    VORNA_CLI_BARE_COMMAND("status");
};
struct ApiKeyRevokeCommand {  // `api-key revoke` takes no arguments
    VORNA_CLI_BARE_COMMAND("revoke");
};

using ApiKeyCommand = std::variant<ApiKeyCreateArgs, ApiKeyStatusCommand, ApiKeyRevokeCommand>;

// No subcommand: the same as `status`.
struct ApiKeyArgs : Group<ApiKeyCommand, ApiKeyStatusCommand> {
    VORNA_CLI_GROUP("api-key");
};

}  // namespace vorna::cli
