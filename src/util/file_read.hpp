// Reading local files whole, through a descriptor counted as this library's own
// while it is open. Configuration (`.env`) and caches: a FIFO or a device planted at
// the path is never read from, a large file never held, and the private rule keeps
// out files that someone other than the user could have written. A file the user
// names on purpose (a profile, a seed's input) is read to its end, whatever it is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vorna::util {

// Why a file with this status is not one the user keeps private: it must be a
// regular file, owned by `euid` (or root), that neither group nor others may
// write. Nothing when it is private.
std::optional<std::string> private_file_problem(const struct stat& st, uid_t euid);

enum class FileRule {
    Regular,  // any regular file
    Private,  // a regular file that passes private_file_problem for the effective user
};

// Everything left to read from an open descriptor, at most `limit` bytes: more
// than that fails with EFBIG before more is held. Failures carry errno.
std::expected<std::string, int> read_all(int fd, std::size_t limit = SIZE_MAX);

// Everything the path gives, whatever it names (a FIFO or /dev/stdin is waited on
// until its writer is done); a folder fails with EISDIR. Failures carry errno.
std::expected<std::string, int> read_to_end(const std::filesystem::path& path);

// "descriptor N is not open" when `path` leads to a standard stream that is not the
// caller's (one the caller closed, which cannot be opened by name); nothing otherwise.
std::optional<std::string> closed_stream_at(const std::filesystem::path& path);

// Why the file a user named at `path` could not be read, for a message that names it:
// closed_stream_at's reason, else the system's text for `err`.
std::string read_failure(const std::filesystem::path& path, int err);

// The files read whole are small; a larger one (a link in a cloned folder to some
// big file, say) is refused rather than held.
inline constexpr std::size_t kSmallFileLimit = 4 * 1024 * 1024;

// The whole content of the file. On failure the reason, one of "not a regular
// file", "owned by another user", "writable by group or others", "larger than 4
// MiB", "cannot open", "cannot read"; the empty text when the file (or a folder on
// its path) is missing.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, FileRule rule);

}  // namespace vorna::util
