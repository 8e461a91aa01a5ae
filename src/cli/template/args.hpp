// The argument records of `template` and its subcommands list, create, promote.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/record.hpp"

namespace vorna::cli {

struct TemplateListArgs {
    std::optional<std::string> category;     // --category, -c
    bool hardware = false;                   // --hardware, -H
    std::optional<std::string> filter_name;  // --filter
    VORNA_CLI_COMMAND(TemplateListArgs, "list");
};

struct TemplateCreateArgs {
    std::optional<std::string> seed_url;  // --seed-url URL
    bool promote_on_done = false;         // --promote-on-done
    VORNA_CLI_COMMAND(TemplateCreateArgs, "create");
};

struct TemplatePromoteArgs {
    std::string desktop_name;                // DESKTOP
    std::optional<std::string> name;         // --name, -n
    std::optional<std::string> description;  // --description, -d
    bool disabled = false;                   // --disabled
    VORNA_CLI_COMMAND(TemplatePromoteArgs, "promote");
};

using TemplateCommand = std::variant<TemplateListArgs, TemplateCreateArgs, TemplatePromoteArgs>;

// No subcommand: list, with the list options given on `template` itself.
struct TemplateArgs : Group<TemplateCommand, TemplateListArgs> {
    VORNA_CLI_GROUP("template");
};

}  // namespace vorna::cli
