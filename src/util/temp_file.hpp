// Files written whole beside their target and renamed over it, so a reader never
// sees half a file and a failed write leaves the previous one in place; private
// temporary files that Ctrl-C does not leave behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace vorna::util {

// A new file and its descriptor, held (and counted as this library's) from the
// moment it is made.
struct TempFile {
    std::filesystem::path path;
    UniqueFd fd;
};

// A new file ".{target name}.{random}.tmp" in the target's folder, created with
// O_EXCL|O_NOFOLLOW and `mode` (less the umask). Failures carry errno.
std::expected<TempFile, int> create_temp_beside(const std::filesystem::path& target, mode_t mode);

// The same in the folder open as `folder_fd` (or AT_FDCWD), named by `folder`: the
// file is made in that very folder whatever becomes of its name meanwhile; its
// `path` is `folder` joined with the new name.
std::expected<TempFile, int> create_temp_in(int folder_fd, const std::filesystem::path& folder,
                                            std::string_view target_name, mode_t mode);

// Temporary files that must not outlive an interrupted process (a seed image being
// written, a viewer's connection file): Ctrl-C removes every file still held
// before the process ends. The owner releases a file once it has renamed or
// removed it.
void hold_temporary(const std::filesystem::path& path);
void release_temporary(const std::filesystem::path& path);
// Removes every held file and forgets them all. Safe to call from any thread.
void remove_held_temporaries();

// The folder for private temporary files: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_folder();

// A new private file "{temp folder}/{prefix}XXXXXX{suffix}" (six random
// characters), created with O_EXCL and mode 0600, open for writing, closed on
// exec. Failures carry errno.
std::expected<TempFile, int> create_private_temp(std::string_view prefix, std::string_view suffix);

// A private temporary file that lives as long as this object: on Ctrl-C's list
// meanwhile, removed and taken off the list when it goes out of scope, however the
// work that made it ended.
class HeldTempFile {
public:
    static std::expected<HeldTempFile, int> create(std::string_view prefix, std::string_view suffix);
    // A new file in the folder open as `folder_fd`, as `create_temp_in` makes it,
    // held the same way until it replaces its target there.
    static std::expected<HeldTempFile, int> create_in(int folder_fd, const std::filesystem::path& folder,
                                                      std::string_view target_name, mode_t mode);
    HeldTempFile(HeldTempFile&& other) noexcept;
    HeldTempFile& operator=(HeldTempFile&&) = delete;
    HeldTempFile(const HeldTempFile&) = delete;
    HeldTempFile& operator=(const HeldTempFile&) = delete;
    ~HeldTempFile();

    const std::filesystem::path& path() const { return path_; }
    // Its name in the folder it was made in.
    const std::string& name() const { return name_; }
    // The open descriptor, -1 once closed.
    int fd() const { return fd_.get(); }
    // Closes the descriptor and keeps the file; a failure (a write error reported
    // late) carries errno.
    std::expected<void, int> close();
    // Renames the file over `target_name` in its own folder and closes it: from then
    // on it is no temporary file, and nothing removes it. A failure (errno) leaves
    // it held, to go with this object.
    std::expected<void, int> replace(std::string_view target_name);

private:
    HeldTempFile(TempFile file, UniqueFd folder_fd);
    std::filesystem::path path_;
    UniqueFd fd_;
    // The folder it was made in (a descriptor of its own, none for a file named by
    // its path alone) and its name there.
    UniqueFd folder_fd_;
    std::string name_;
};

// Writes every byte, retrying interrupted and short writes and waiting on a
// non-blocking descriptor that is full. Failures carry errno.
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace vorna::util
