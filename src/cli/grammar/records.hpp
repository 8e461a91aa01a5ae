// Shared by the command files: reading fields out of a parse result, the arguments
// several commands declare alike, and the generic walk over a variant of records that
// adds their subcommands and reads the chosen one back.
#pragma once

#include <array>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/args.hpp"
#include "cli/grammar/grammar.hpp"

// Assigns the value of a reader step, or returns its usage error from the enclosing reader.
#define VORNA_TAKE(dst, expr)                                              \
    do {                                                                   \
        auto taken_ = (expr);                                              \
        if (!taken_) return std::unexpected(std::move(taken_.error()));    \
        (dst) = std::move(*taken_);                                        \
    } while (0)

namespace vorna::cli::grammar {

using Path = std::filesystem::path;

inline std::expected<std::string, UsageError> text(Matches& m, const std::string& id) {
    return take_required<std::string>(m, id);
}
inline std::expected<bool, UsageError> flag(Matches& m, const std::string& id) {
    return take_required<bool>(m, id);
}
inline std::expected<double, UsageError> real(Matches& m, const std::string& id) {
    return take_required<double>(m, id);
}
inline std::expected<std::int64_t, UsageError> integer(Matches& m, const std::string& id) {
    return take_required<std::int64_t>(m, id);
}
inline std::expected<Path, UsageError> path(Matches& m, const std::string& id) {
    return map_ok(take_required<std::string>(m, id), [](std::string s) { return Path(std::move(s)); });
}
inline std::optional<std::string> opt_text(Matches& m, const std::string& id) {
    return take_optional<std::string>(m, id);
}
inline std::optional<Path> opt_path(Matches& m, const std::string& id) {
    return take_optional<std::string>(m, id).transform([](std::string s) { return Path(std::move(s)); });
}

template <class T>
concept ReadsItself = requires(Matches& m) { T::from_arg_matches(m); };

// The grammar command of record `T`: its name, its arguments, its texts.
template <class T>
Command command_of() {
    Command sub{std::string(T::NAME)};
    if constexpr (ReadsItself<T>) sub = T::augment_args(std::move(sub));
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

// Builds the alternative of `Variant` named `name`, with the alternative's reader
// when it has one.
template <class Variant, std::size_t I = 0>
std::expected<Variant, UsageError> read_variant(const std::string& name, Matches& m) {
    if constexpr (I == std::variant_size_v<Variant>) {
        return std::unexpected(UsageError::invalid_subcommand(name));
    } else {
        using T = std::variant_alternative_t<I, Variant>;
        if (name != T::NAME) return read_variant<Variant, I + 1>(name, m);
        if constexpr (ReadsItself<T>)
            return map_ok(T::from_arg_matches(m), [](T r) { return Variant(std::in_place_index<I>, std::move(r)); });
        else
            return Variant(std::in_place_index<I>);
    }
}

// The chosen nested subcommand of `m` as one alternative of `Variant`; absent when
// none was chosen.
template <class Variant>
std::expected<std::optional<Variant>, UsageError> read_optional_subcommand(Matches& m) {
    auto sub = m.take_subcommand();
    if (!sub) return std::optional<Variant>{};
    return map_ok(read_variant<Variant>(sub->first, sub->second),
                  [](Variant v) { return std::optional<Variant>(std::move(v)); });
}

// A long about: the about as its first sentence, then the rest after a blank line.
inline std::string long_text(std::string_view about, std::string_view rest) {
    return std::string(about) + ".\n\n" + std::string(rest);
}

// The shortest decimal text that reads back as `v`: 300 gives "300", never "300.0".
inline std::string real_text(double v) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), end);
}

// Declarations used by several records.
inline Arg name_arg(std::string value_name = "NAME") {
    return Arg::positional_arg("name").value(std::move(value_name)).required_arg();
}
inline Arg identity_arg() { return Arg::option("identity", ValueKind::Path).short_('i').long_("identity"); }
inline Arg seconds_arg(std::string id, std::string long_name) {
    return Arg::option(std::move(id), ValueKind::Duration).long_(std::move(long_name));
}
inline Arg file_arg(std::string id, std::string long_name) {
    return Arg::option(std::move(id), ValueKind::Path).long_(std::move(long_name)).value("FILE");
}
inline Arg dry_run_command_arg() {
    return Arg::flag("dry_run").long_("dry-run").help_text("Print the command, don't run it");
}

}  // namespace vorna::cli::grammar
