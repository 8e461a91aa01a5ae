// What every command's argument record declares, and the one template of the
// command groups. The records themselves live in their folder's header
// (src/cli/<folder>/args.hpp; login, logout and version, which have no folder, in
// cli/basic_args.hpp); cli/commands.hpp assembles them into `Commands`.
//
// A record names itself (`NAME`, the word typed) and declares what its one source
// file (src/cli/desktop/start.cpp for `start`) defines: the about and long about
// texts (an empty long about means none), its arguments (`options()`: one list
// binding each argument to the member it fills, from which both the grammar and the
// reading of the record derive; see cli/grammar/options.hpp) and its body (`run`). A record
// that takes no arguments declares no options. Defaults are the members' initialisers.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorna::cli {

class CommandResult;

namespace grammar {
template <class Record>
struct Options;
}  // namespace grammar

// Duration options (timeouts, poll intervals) take any number of seconds, infinity
// included; those of the guest commands refuse a negative one and not-a-number as a
// usage error. Commands wait at most this long (about 31 years, no practical limit): the bound keeps every
// deadline representable as a steady-clock time point in nanoseconds.
inline constexpr double MAX_DURATION_SECONDS = 1e9;

// What a number of seconds given for a duration means: a negative value or one that is
// not a number counts as 0, a larger one (infinity included) as MAX_DURATION_SECONDS.
inline double usable_seconds(double seconds) {
    return std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, MAX_DURATION_SECONDS);
}

#define VORNA_CLI_TEXTS(Name)                     \
    static constexpr std::string_view NAME = Name; \
    static std::string about();                    \
    static std::string long_about()

// A command with arguments.
#define VORNA_CLI_COMMAND(Record, Name)          \
    VORNA_CLI_TEXTS(Name);                       \
    static grammar::Options<Record> options();   \
    CommandResult run() const

// A command without arguments.
#define VORNA_CLI_BARE_COMMAND(Name) \
    VORNA_CLI_TEXTS(Name);           \
    CommandResult run() const

// A command group (a record deriving from `Group`).
#define VORNA_CLI_GROUP(Name) VORNA_CLI_TEXTS(Name)

// A command group (`template`, `media`, `seed`, `vpn`, `api-key`): the record holds
// the subcommand chosen among the alternatives of `Nested`, and `chosen()` is the one
// that runs. With a `Fallback` (one of the alternatives) the subcommand may be left
// out: the group then runs the fallback, read from the options given on the group's
// command itself (`vorna template -H` is `vorna template list -H`; with a subcommand
// those options are accepted and ignored). Without one a subcommand is required, and
// the group given alone shows its help as a usage error.
template <class NestedVariant, class FallbackRecord = void>
struct Group {
    using Nested = NestedVariant;
    using Fallback = FallbackRecord;
    static constexpr bool SUBCOMMAND_REQUIRED = false;

    std::optional<Nested> command;  // absent: the fallback runs
    Fallback fallback;              // the fallback's options, given on the group itself
    Nested chosen() const { return command.value_or(Nested(fallback)); }
};

template <class NestedVariant>
struct Group<NestedVariant, void> {
    using Nested = NestedVariant;
    using Fallback = void;
    static constexpr bool SUBCOMMAND_REQUIRED = true;

    Nested command;
    Nested chosen() const { return command; }
};

// A command group: a record that holds a chosen subcommand of its own.
template <class T>
concept CommandGroup = requires { typename T::Nested; };

}  // namespace vorna::cli
