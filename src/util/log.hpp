// Levelled log records on standard error: "{LEVEL} {target}: {message}", the
// target's "::" written as ".". Nothing is written until a logger is installed.
// Never pass a secret (password, token, cookie, API key, SAML response) to these;
// URLs go through redact_url first.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorna::log {

enum class Level { Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

// Installs the process logger with a level; a second install keeps the first.
void install(Level level);
bool installed();
// Replaces the level of an installed logger (tests).
void set_level(Level level);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
// The line written for a record, line feed included.
std::string format_line(Level level, std::string_view target, std::string_view message);

// The URL without its query, fragment and user information ("user:password@"),
// fit for a log line or any text that others may read.
std::string redact_url(std::string_view url);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { at(Level::Error, t, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { at(Level::Warning, t, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { at(Level::Info, t, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { at(Level::Debug, t, f, std::forward<Args>(a)...); }
template <class... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { at(Level::Trace, t, f, std::forward<Args>(a)...); }

}  // namespace vorna::log
