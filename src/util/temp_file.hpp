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

// Temporary files that must not outlive an interrupted process (a seed image being
// written, a viewer's connection file): Ctrl-C removes every file still held
// before the process ends. The owner releases a file once it has renamed or
// removed it.
void hold_temporary(const std::filesystem::path& path);
void release_temporary(const std::filesystem::path& path);
// Removes every held file and forgets them all. Safe to call from any thread.
void remove_held_temporaries();

// Writes every byte, retrying interrupted and short writes. Failures carry errno.
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace vorna::util
