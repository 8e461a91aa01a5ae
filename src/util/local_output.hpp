// A local output that the user named (`seed -o`, `pull`'s local path, `job -o`
// and the files a job collects): written where the user's shell and the kernel
// would put it, and nothing made or removed beyond what the writing made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/fd.hpp"
#include "util/temp_file.hpp"

namespace vorna::util {

// Why an output could not be opened or finished: the system's error number, or a
// refusal of this system's own, in words (a link that another user made in a
// folder others can write). `folder` tells a folder the output needs that could
// not be made or opened from the output itself.
struct OutputFault {
    int err = 0;
    std::string refusal;
    bool folder = false;

    // The refusal, else the system's text for the error number.
    std::string message() const;
};

// Whether `path` names the file that descriptor 1 is (/dev/stdout, /dev/fd/1,
// /proc/self/fd/1, or the very file or pipe that standard output is).
bool names_standard_output(const std::filesystem::path& path);

// The refusal for a link in the folder whose status is `folder`, or none: a link
// in a folder that others (its group or the world) can write is followed only
// when it is ours (the effective user's) or the folder owner's, the kernel's rule
// for sticky folders kept whatever the kernel is set to and for folders a group
// can write. `shown` is the link's path for the message.
std::optional<std::string> refused_link(const struct stat& folder, const struct stat& link, const std::string& shown);

class LocalOutput {
public:
    enum class Kind {
        // The path names descriptor 1's file: written as descriptor 1 itself, at its
        // own offset and with its own flags (">>" appends), never opened again.
        StandardOutput,
        // A device, a FIFO or a socket: written into; its write errors are the writer's.
        Stream,
        // A regular file, or none yet: written whole into a temporary file beside it
        // (beside what a link names) and renamed over it by `finish`, with the
        // permission bits of the file it replaces (0666 less the umask for a new one).
        File,
    };

    // Opens what `path` names. Each link on the way is followed by the kernel
    // alone (open, never resolved here), and only as `refused_link` allows. With
    // `make_folders`, the missing folders of the path are made first (0777 less the
    // umask), and those this call made (a mkdir that succeeded) are removed again,
    // when empty, unless `finish` succeeds.
    static std::expected<LocalOutput, OutputFault> open(const std::filesystem::path& path, bool make_folders);

    LocalOutput(LocalOutput&&) noexcept = default;
    LocalOutput& operator=(LocalOutput&&) = delete;
    LocalOutput(const LocalOutput&) = delete;
    LocalOutput& operator=(const LocalOutput&) = delete;
    // Unfinished: the temporary file, a file made through a dangling link and the
    // folders made go again.
    ~LocalOutput();

    Kind kind() const { return kind_; }
    // Where the bytes go: descriptor 1, the stream, or the temporary file (empty,
    // at offset 0).
    int fd() const;

    // The writing is over: the temporary file replaces the file, once the name is
    // seen to still hold what was opened (or nothing, for a new file) and the
    // temporary name the file that was written; a stream is closed, a late write
    // error reported. The folders made stay.
    std::expected<void, OutputFault> finish();

private:
    LocalOutput() = default;
    struct Made {
        UniqueFd folder;
        std::string name;
    };

    Kind kind_ = Kind::File;
    UniqueFd stream_;
    // File: the folder holding the file, its name there, what it was (when there).
    UniqueFd folder_;
    std::string name_;
    std::optional<struct stat> target_;
    bool created_ = false;  // made empty through a dangling link by this call
    std::optional<HeldTempFile> temp_;
    std::vector<Made> made_;
    bool finished_ = false;
};

}  // namespace vorna::util
