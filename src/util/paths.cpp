/*
 * Looks up the user's home folder, expands a leading tilde with it and creates private folders.
 * HOME takes precedence in home_dir, with the user database as fallback. Folder creation is
 * separate: it recurses up to an existing ancestor, then makes the missing folders on the way
 * back.
 */
#include "util/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vorna::util {

UserEntry user_database_entry() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small; it doubles up to 1 MiB, after which the lookup yields
    // an empty entry.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) return {};
    // The fields point into the local buffer, so they are copied into strings before it goes.
    return {found->pw_name != nullptr ? found->pw_name : "", found->pw_dir != nullptr ? found->pw_dir : ""};
}

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    return user_database_entry().home;
}

std::string expand_home(std::string_view path) {
    // Another user's form, such as "~bob/x", also comes back unchanged.
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    const std::string home = home_dir();
    if (home.empty()) return std::string(path);
    if (path == "~") return home;
    std::string out = home;
    if (!out.ends_with('/')) out += '/';
    out += path.substr(2);
    return out;
}

std::expected<void, int> make_private_folders(const std::filesystem::path& dir) {
    // Ends the recursion for relative paths: the parent of "a" is empty.
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(ENOTDIR);
    }
    if (errno != ENOENT) return std::unexpected(errno);
    const std::filesystem::path parent = dir.parent_path();
    // The root is its own parent, so this comparison prevents endless recursion.
    if (parent != dir) {
        if (auto made = make_private_folders(parent); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits the owner needs; the folder is exactly 0700.
        if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno);
        return {};
    }
    // Saved first because the stat below may overwrite errno.
    const int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(err);
}

}  // namespace vorna::util
