// The user's home folder, the "~" of local paths, and the private folders made in
// it (the configuration folder, the SSH folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorna::util {

// HOME when set and not empty, else the home folder of the user database entry of
// the real user; empty when neither is known.
std::string home_dir();

// The real user's entry in the user database: the name and the home folder, which
// are what ssh takes for "~", %u and %d whatever HOME says; empty texts when there
// is no entry.
struct UserEntry {
    std::string name;
    std::string home;
};
UserEntry user_database_entry();

// The local path with a leading "~" or "~/" replaced by the home folder ($HOME,
// else the user database); any other path, or any path without a home, unchanged.
std::string expand_home(std::string_view path);

// Creates the folder and its missing ancestors, each with mode 0700; an existing
// folder is left as it is. Failures carry errno (ENOTDIR when a file is in the way).
std::expected<void, int> make_private_folders(const std::filesystem::path& dir);

}  // namespace vorna::util
