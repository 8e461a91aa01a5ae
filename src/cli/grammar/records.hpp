// The generic walk over the records: a record's grammar command from its options
// (and, for a group, its subcommands), and the record read back from the parse
// result, alternative by alternative for a variant of records.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "cli/grammar/grammar.hpp"
#include "cli/grammar/options.hpp"
#include "cli/record.hpp"

namespace vorna::cli::grammar {

template <class T>
concept HasOptions = requires { T::options(); };

template <class T>
Command augment_args(Command cmd);
template <class T>
std::expected<T, UsageError> from_arg_matches(Matches& m);

// The grammar command of record `T`: its name, its arguments, its texts.
template <class T>
Command command_of() {
    Command sub = augment_args<T>(Command{std::string(T::NAME)});
    sub.about(T::about());
    if (std::string long_about = T::long_about(); !long_about.empty()) sub.long_about(std::move(long_about));
    return sub;
}

// `cmd` with one subcommand per alternative of `Variant`, in variant order, each
// made only when something asks for more than its name.
template <class Variant>
Command add_subcommands(Command cmd) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (cmd.subcommand(Command::deferred(std::string(std::variant_alternative_t<I, Variant>::NAME),
                                          &command_of<std::variant_alternative_t<I, Variant>>)),
         ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    return cmd;
}

// Adds what record `T` takes to its command: its arguments; for a group, its
// subcommands and then the options of its fallback.
template <class T>
Command augment_args(Command cmd) {
    if constexpr (CommandGroup<T>) {
        cmd = add_subcommands<typename T::Nested>(std::move(cmd));
        if constexpr (T::SUBCOMMAND_REQUIRED)
            cmd.subcommand_required().help_when_empty();
        else
            cmd = augment_args<typename T::Fallback>(std::move(cmd));
    } else if constexpr (HasOptions<T>) {
        for (const auto& binding : T::options().bindings) cmd.arg(binding.arg());
    }
    return cmd;
}

// Builds the alternative of `Variant` named `name` from its command's parse result.
template <class Variant, std::size_t I = 0>
std::expected<Variant, UsageError> read_variant(const std::string& name, Matches& m) {
    if constexpr (I == std::variant_size_v<Variant>) {
        return std::unexpected(UsageError::invalid_subcommand(name));
    } else {
        using T = std::variant_alternative_t<I, Variant>;
        if (name != T::NAME) return read_variant<Variant, I + 1>(name, m);
        return map_ok(from_arg_matches<T>(m), [](T r) { return Variant(std::in_place_index<I>, std::move(r)); });
    }
}

// Reads record `T` out of its command's parse result (taking the values out): its
// members in option order; for a group, the chosen subcommand, then its fallback
// from the group's own options.
template <class T>
std::expected<T, UsageError> from_arg_matches(Matches& m) {
    T record{};
    if constexpr (CommandGroup<T>) {
        using Nested = typename T::Nested;
        auto sub = m.take_subcommand();
        if constexpr (T::SUBCOMMAND_REQUIRED) {
            if (!sub) return std::unexpected(UsageError::missing_subcommand());
        }
        if (sub) {
            auto nested = read_variant<Nested>(sub->first, sub->second);
            if (!nested) return std::unexpected(std::move(nested.error()));
            record.command = std::move(*nested);
        }
        if constexpr (!T::SUBCOMMAND_REQUIRED) {
            auto fallback = from_arg_matches<typename T::Fallback>(m);
            if (!fallback) return std::unexpected(std::move(fallback.error()));
            record.fallback = std::move(*fallback);
        }
    } else if constexpr (HasOptions<T>) {
        for (const auto& binding : T::options().bindings)
            if (auto error = binding.read(record, m)) return std::unexpected(std::move(*error));
    }
    return record;
}

}  // namespace vorna::cli::grammar
