// The argument records of `media` and its subcommands list, add, delete.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/record.hpp"

namespace vorna::cli {

struct MediaListArgs {
    std::optional<std::string> filter_name;  // --filter
    VORNA_CLI_COMMAND(MediaListArgs, "list");
};

struct MediaAddArgs {
    std::string name;                        // NAME
    std::string url;                         // --url (required)
    std::optional<std::string> description;  // --description, -d
    bool no_wait = false;                    // --no-wait
    double timeout = 1800;                   // --timeout, seconds
    VORNA_CLI_COMMAND(MediaAddArgs, "add");
};

struct MediaDeleteArgs {
    std::string name;  // NAME (name or id)
    bool yes = false;  // --yes, -y
    VORNA_CLI_COMMAND(MediaDeleteArgs, "delete");
};

using MediaCommand = std::variant<MediaListArgs, MediaAddArgs, MediaDeleteArgs>;

// No subcommand: list, with the list option given on `media` itself.
struct MediaArgs : Group<MediaCommand, MediaListArgs> {
    VORNA_CLI_GROUP("media");
};

}  // namespace vorna::cli
