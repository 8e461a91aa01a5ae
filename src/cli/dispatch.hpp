// Parsing the argument list against the grammar, and running the chosen command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command_result.hpp"
#include "cli/commands.hpp"

namespace vorna::cli {

struct ParseOutcome {
    enum class Kind {
        Run,    // `cli` holds the parsed command line
        Help,   // a help request (-h/--help): print `text` on standard output, exit 0
        Usage,  // a usage error (also the help of a bare `vorna`): print `text` on standard error, exit 2
    };
    Kind kind = Kind::Usage;
    std::string text;  // complete output, ending with a line feed
    std::optional<Cli> cli;
};

// argv[0] is the program name.
ParseOutcome parse_args(const std::vector<std::string>& argv);

CommandResult dispatch(Commands command);

}  // namespace vorna::cli
