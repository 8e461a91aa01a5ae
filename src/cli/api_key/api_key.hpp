// The bodies of the `api-key` commands and the line that describes a key's expiry.
#pragma once

#include <string>

#include "cli/api_key/args.hpp"
#include "cli/command_result.hpp"
#include "types/types.hpp"

namespace vorna::cli::api_key {

// `vorna api-key create`: only the key reaches standard output.
CommandResult create(const ApiKeyCreateArgs& args);
// `vorna api-key revoke`.
CommandResult revoke();
// `vorna api-key status` (and `vorna api-key` alone).
CommandResult status();

// "No API key.", "The API key expired on ...", "An API key is valid until ... (N days left)." ...
std::string describe_expiry(const ApiKeyStatus& status, DateTime now);

}  // namespace vorna::cli::api_key
