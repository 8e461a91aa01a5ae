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

// Declarations used by several records.
inline Arg name_arg(std::string value_name = "NAME") {
    return Arg::positional_arg("name").value(std::move(value_name)).required_arg();
}
inline Arg identity_arg() { return Arg::option("identity", ValueKind::Path).short_('i').long_("identity"); }
inline Arg seconds_arg(std::string id, std::string long_name) {
    return Arg::option(std::move(id), ValueKind::Duration).long_(std::move(long_name));
}

}  // namespace vorna::cli::grammar
