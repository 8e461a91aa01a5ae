// Files written whole beside their target and renamed over it, so a reader never
// sees half a file and a failed write leaves the previous one in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

namespace vorna::util {

struct TempFile {
    std::filesystem::path path;
    int fd = -1;
};

// A new file ".{target name}.{random}.tmp" in the target's folder, created with
// O_EXCL|O_NOFOLLOW and `mode` (less the umask). Failures carry errno.
std::expected<TempFile, int> create_temp_beside(const std::filesystem::path& target, mode_t mode);

// Writes every byte, retrying interrupted and short writes. Failures carry errno.
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace vorna::util
