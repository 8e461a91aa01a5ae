// From the argument vector to a parsed command line, a help page or a usage error.
#include <filesystem>
#include <span>

#include "cli/dispatch.hpp"
#include "cli/grammar/grammar.hpp"

namespace vorna::cli {

namespace {

// The program's name in usage lines: the file name of argv[0], as it was started.
std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return "vorna";
    std::string name = std::filesystem::path(argv.front()).filename().string();
    return name.empty() ? "vorna" : name;
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& argv) {
    const std::string program = program_name(argv);
    const grammar::Command root = Cli::augment_args(grammar::Command(program));
    std::span<const std::string> args(argv);
    if (!args.empty()) args = args.subspan(1);

    auto matches = grammar::parse(root, args);
    if (!matches) {
        const auto& failure = matches.error();
        return {failure.kind == grammar::ParseFailure::Kind::Help ? ParseOutcome::Kind::Help
                                                                  : ParseOutcome::Kind::Usage,
                failure.text, std::nullopt};
    }
    auto command = commands::from_arg_matches(*matches);
    if (!command) {
        // A reader error carries no usage of its own: show it against a fresh tree.
        return {ParseOutcome::Kind::Usage,
                grammar::render_usage_error(Cli::augment_args(grammar::Command(program)), command.error()),
                std::nullopt};
    }
    return {ParseOutcome::Kind::Run, {}, Cli{std::move(*command)}};
}

}  // namespace vorna::cli
