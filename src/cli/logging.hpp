// Start-up of the command line's logging: the `.env` files, then the process
// logger on standard error at the level that VORNA_LOG names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace vorna::cli {

// Loads the `.env` files (session::load_env_files: never overriding variables
// already set) and installs the logger; a logger already installed stays. Never
// fails, prints nothing itself (files it skipped are mentioned at DEBUG).
void init_logging();

// VORNA_LOG upper-cased: DEBUG, INFO, WARNING, ERROR or CRITICAL (both Error);
// anything else, an unset variable and text that is not UTF-8 mean Warning.
log::Level log_level_from(std::optional<std::string_view> value);

// Appends the line of one record, "{LEVEL} {target}: {message}\n" with "::" in
// the target written as ".", to `buffer`.
bool format_log_line(std::string& buffer, log::Level level, std::string_view target, std::string_view message);

}  // namespace vorna::cli
