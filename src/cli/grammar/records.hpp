// Shared by the argument-record declarations: reading fields out of a parse result.
#pragma once

#include <filesystem>
#include <string>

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

// Builds the alternative of `Variant` whose name (in `names`, variant order) is
// `name`, with the alternative's reader when it has one.
template <class Variant, std::size_t I = 0, std::size_t N>
std::expected<Variant, UsageError> read_variant(const std::string& name, Matches& m,
                                                const std::array<const char*, N>& names) {
    static_assert(N == std::variant_size_v<Variant>);
    if constexpr (I == N) {
        return std::unexpected(UsageError::invalid_subcommand(name));
    } else {
        using T = std::variant_alternative_t<I, Variant>;
        if (name != names[I]) return read_variant<Variant, I + 1>(name, m, names);
        if constexpr (ReadsItself<T>)
            return map_ok(T::from_arg_matches(m), [](T r) { return Variant(std::in_place_index<I>, std::move(r)); });
        else
            return Variant(std::in_place_index<I>);
    }
}

// The chosen nested subcommand of `m` as one alternative of `Variant`; absent when
// none was chosen.
template <class Variant, std::size_t N>
std::expected<std::optional<Variant>, UsageError> read_optional_subcommand(Matches& m,
                                                                          const std::array<const char*, N>& names) {
    auto sub = m.take_subcommand();
    if (!sub) return std::optional<Variant>{};
    return map_ok(read_variant<Variant>(sub->first, sub->second, names),
                  [](Variant v) { return std::optional<Variant>(std::move(v)); });
}

// Declarations used by several records.
inline Arg name_arg(std::string value_name = "NAME") {
    return Arg::positional_arg("name").value(std::move(value_name)).required_arg();
}
inline Arg identity_arg() { return Arg::option("identity", ValueKind::Path).short_('i').long_("identity"); }
inline Arg seconds_arg(std::string id, std::string long_name) {
    return Arg::option(std::move(id), ValueKind::Duration).long_(std::move(long_name));
}

}  // namespace vorna::cli::grammar
