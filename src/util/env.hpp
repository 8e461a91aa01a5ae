// vorna's own variables, read in one place: its settings and credentials (the
// `VORNA_*` and `NORDEL_*` variables) and the variable a build profile names for a
// password. They come from three sources, the first that has the variable wins:
//
//   1. the process environment as the user set it;
//   2. the `.env` of the working folder or the nearest folder above it;
//   3. the configuration folder's `.env` (the user's own file).
//
// The values of both files stay inside this process's own lookups: nothing of them
// enters the environment, where the libraries inside this process and every program
// it starts (or that a host of the Python module starts) would read them. A working
// folder's file may come with a cloned repository; the configuration folder's holds
// the user's credentials, which no child needs.
//
// The variables of others (HOME, PATH, TMPDIR, TERM, USER ...) are read from the
// environment alone. Reads may come from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::util {

// The value of one of vorna's own variables, as set (even empty), or nothing. A value
// that is not valid UTF-8 counts as unset: the source that has the variable decides,
// and a later source does not fill in.
std::optional<std::string> own_variable(std::string_view name);

// The same when it is set, not empty and valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// Keeps the working folder's `.env` value of `name` (read from `file`). A variable
// that has a value already keeps it: a later file never replaces one.
void keep_working_folder_value(const std::string& name, const std::string& value, const std::string& file);

// Keeps the configuration folder's `.env` value of `name`, under the same rule.
void keep_configuration_folder_value(const std::string& name, const std::string& value);

// The working folder's `.env` that gives `name` the value own_variable reads, or
// nothing when that value comes from elsewhere (or there is none).
std::optional<std::string> working_folder_file_of(std::string_view name);

// Forgets what the two `.env` files gave. For tests.
void forget_env_files();

}  // namespace vorna::util
