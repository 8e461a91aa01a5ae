// The argument records of `seed` and its subcommands cidata, oemdrv.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "cli/record.hpp"

namespace vorna::cli {

struct SeedCidataArgs {
    std::filesystem::path user_data;                 // --user-data FILE
    std::optional<std::filesystem::path> meta_data;  // --meta-data FILE
    std::filesystem::path output;                    // --output, -o FILE
    VORNA_CLI_COMMAND(SeedCidataArgs, "cidata");
};

struct SeedOemdrvArgs {
    std::filesystem::path kickstart;  // --kickstart FILE
    std::filesystem::path output;     // --output, -o FILE
    VORNA_CLI_COMMAND(SeedOemdrvArgs, "oemdrv");
};

using SeedCommand = std::variant<SeedCidataArgs, SeedOemdrvArgs>;

// A subcommand is required.
struct SeedArgs : Group<SeedCommand> {
    VORNA_CLI_GROUP("seed");
};

}  // namespace vorna::cli
