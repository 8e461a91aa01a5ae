// The command tree of `vorna`, derived from the `Commands` variant: each record
// brings its own name, texts and arguments (in its command's file).
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

namespace {

// Uses the variant of command records as the single list of commands, for declaring them, reading
// them back and naming them. The tree is built first and parsed against; the chosen subcommand's
// name and values are then turned into the matching record.
template <class V>
std::string_view name_of(const V& v) {
    return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::NAME; }, v);
}

}  // namespace

namespace commands {

Command augment_subcommands(Command cmd) { return add_subcommands<Commands>(std::move(cmd)); }

std::expected<Commands, UsageError> from_arg_matches(Matches& matches) {
    // Takes the choice out of the parse result, so a second call on the same result reports a
    // missing subcommand.
    auto sub = matches.take_subcommand();
    if (!sub) return std::unexpected(UsageError::missing_subcommand());
    return read_variant<Commands>(sub->first, sub->second);
}

}  // namespace commands

Command Cli::augment_args(Command cmd) {
    // The chained setters return a reference into a temporary, so the finished command is moved
    // out before that temporary ends.
    return std::move(commands::augment_subcommands(std::move(cmd))
                         .subcommand_required()
                         .help_when_empty()
                         .about("Manage VornaVDI virtual desktops on the Nordel educational platform"));
}

Command Cli::command_tree() { return augment_args(Command("vorna")); }

std::string command_display_name(const Commands& command) {
    return std::visit(
        [](const auto& record) {
            using T = std::decay_t<decltype(record)>;
            std::string name(T::NAME);
            if constexpr (CommandGroup<T>) {
                // A group that requires a subcommand holds its variant directly; otherwise the
                // member may be empty, and the group's name then stands alone. With "create"
                // chosen, a group named "template" gives "template create".
                if constexpr (T::SUBCOMMAND_REQUIRED) {
                    name += fmt::format(" {}", name_of(record.command));
                } else if (record.command) {
                    name += fmt::format(" {}", name_of(*record.command));
                }
            }
            return name;
        },
        command);
}

}  // namespace vorna::cli
