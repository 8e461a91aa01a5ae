// The parsed command line: one argument record per subcommand, in grammar order.
// The records live in their folder's args.hpp (login, logout and version, which have
// no folder, in cli/basic_args.hpp); a record with arguments binds them, once, in
// `options()` in its command's file (see cli/record.hpp). Help, parsing and dispatch
// are derived from this variant and the records; the engine behind them is in
// cli/grammar/.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/api_key/args.hpp"
#include "cli/basic_args.hpp"
#include "cli/build/args.hpp"
#include "cli/desktop/args.hpp"
#include "cli/guest/args.hpp"
#include "cli/import/args.hpp"
#include "cli/record.hpp"
#include "cli/seed/args.hpp"
#include "cli/template/args.hpp"
#include "cli/media/args.hpp"
#include "cli/vpn/args.hpp"

namespace vorna::cli {

namespace grammar {
class Command;
class Matches;
struct UsageError;
}  // namespace grammar

using Commands = std::variant<LoginArgs, LogoutArgs, VersionArgs, ListArgs, BuildArgs, CreateArgs, ImportArgs,
                              StartArgs, StopArgs, HardwareArgs, DeleteArgs, ViewArgs, SshArgs, UpArgs, RestartArgs,
                              ExecArgs, PushArgs, PullArgs, JobArgs, TemplateArgs, MediaArgs, SeedArgs, VpnArgs,
                              ApiKeyArgs>;

// The subcommand names in variant order: `COMMAND_NAMES[c.index()]` names `c`.
inline constexpr auto COMMAND_NAMES = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Commands>::NAME...};
}(std::make_index_sequence<std::variant_size_v<Commands>>{});

namespace commands {
// Appends the 24 subcommands, in variant order, to `cmd`.
grammar::Command augment_subcommands(grammar::Command cmd);
// Builds the `Commands` value from the top-level parse result (taking the chosen
// subcommand's part out of it).
std::expected<Commands, grammar::UsageError> from_arg_matches(grammar::Matches& matches);
}  // namespace commands

struct Cli {
    Commands command;

    // Completes the top-level command "vorna": the 24 subcommands and its settings.
    static grammar::Command augment_args(grammar::Command cmd);
    // A freshly built top-level command.
    static grammar::Command command_tree();
};

// The command as typed, for messages: "list", "template create", "vpn" ...
std::string command_display_name(const Commands& command);

}  // namespace vorna::cli
