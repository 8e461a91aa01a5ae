// vorna's own variables, read in one place: its settings and credentials (the
// `VORNA_*` and `NORDEL_*` variables) and the variable a build profile names for a
// password. They come from three sources, the first that has the variable wins:
//
//   1. the process environment as the user set it;
//   2. the `.env` of the working folder or the nearest folder above it, whose values
//      this process keeps to itself: that file may come with a cloned repository, so
//      nothing of it enters the environment, where the libraries inside this process
//      and every program it starts would read it;
//   3. the configuration folder's `.env` (the user's own file), which is loaded into
//      the environment without replacing a variable already set.
//
// The variables of others (HOME, PATH, TMPDIR, TERM, USER ...) are read from the
// environment alone. Reads may come from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::util {

// The value of one of vorna's own variables, as set (even empty), or nothing.
std::optional<std::string> own_variable(std::string_view name);

// The same when it is set, not empty and valid UTF-8. A value that is not text
// counts as unset, as an empty one does.
std::optional<std::string> env_text(std::string_view name);

// Keeps the working folder's `.env` value of `name`, outside the environment. A
// variable that has a value already keeps it: a later file never replaces one.
void keep_working_folder_value(const std::string& name, const std::string& value);

// Sets `name` from the configuration folder's `.env` in the environment unless it is
// set, remembering that the value is the file's (the working folder's `.env` comes
// before it), not the user's.
void set_from_configuration_file(const std::string& name, const std::string& value);

// Forgets what the two `.env` files gave (the environment keeps what was set in it).
// For tests.
void forget_env_files();

}  // namespace vorna::util
