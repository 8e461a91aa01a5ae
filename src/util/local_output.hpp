// A local output that the user named (`seed -o`, `pull`'s local path, `job -o`
// and the files a job collects, `vpn config -o`): written where the user's shell
// would put it, under the kernel's guards for shared folders whatever the kernel
// is set to, and nothing made or removed beyond what the writing made.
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
// refusal of this system's own, in words (a link or a file that another user made
// in a folder others can write, a descriptor not open for writing). `folder`
// tells a folder the output needs that could not be made or opened from the
// output itself.
struct OutputFault {
    int err = 0;
    std::string refusal;
    bool folder = false;

    // The refusal, else the system's text for the error number.
    std::string message() const;
};

// The refusal for a link in the folder whose status is `folder`, or none: a link
// in a folder that others (its group or the world) can write is followed only
// when it is ours (the effective user's) or the folder owner's, the kernel's rule
// for sticky folders kept whatever the kernel is set to and for folders a group
// can write. `shown` is the link's path for the message.
std::optional<std::string> refused_link(const struct stat& folder, const struct stat& link, const std::string& shown);

// The refusal for an existing regular file or FIFO `file` in the folder whose
// status is `folder`, or none: in a sticky folder that others (its group or the
// world) can write, one that is neither ours nor the folder owner's is not
// written into or replaced, as the kernel's guard for such folders has it
// whatever the kernel is set to. `shown` is the file's path for the message.
std::optional<std::string> refused_file(const struct stat& folder, const struct stat& file, const std::string& shown);

// How LocalOutput opens an output.
struct OutputOptions {
    // The missing folders of the path as typed are made first (0777 less the
    // umask; 0700 for a private file), and those this call made (a mkdir that
    // succeeded) are removed again, when empty, unless `finish` succeeds.
    bool make_folders = false;
    // A private file: written mode 0600 whatever it replaces, and a link that
    // the path ends in is replaced by the file, not followed, unless it leads
    // to a descriptor this process holds.
    bool private_file = false;
};

class LocalOutput {
public:
    enum class Kind {
        // The path names a descriptor this process holds (/dev/stdout, /dev/stderr,
        // /dev/fd/N, /proc/self/fd/N), or the very file or pipe that standard
        // output is: written through that descriptor, at its own offset and with
        // its own flags (">>" appends), never opened again, truncated or replaced.
        Descriptor,
        // A device, a FIFO or a socket: written into; its write errors are the writer's.
        Stream,
        // A regular file, or none yet: written whole into a temporary file beside it
        // (beside what a link leads to) and renamed over it by `finish`, with the
        // permission bits of the file it replaces (0666 less the umask for a new one).
        File,
    };

    using Options = OutputOptions;

    // What an output opened with these options would be, seen by the same walk and
    // the same refusals, with nothing made, opened for writing or created.
    struct Target {
        Kind kind = Kind::File;
        int descriptor = -1;  // for Kind::Descriptor
    };

    // Opens what `path` names. The path is walked one name at a time and no link is
    // followed by the kernel: each link met (named in the path or met inside a
    // link's target) is read and walked here, and only as `refused_link` allows;
    // an existing file or FIFO at the end is refused as `refused_file` says.
    static std::expected<LocalOutput, OutputFault> open(const std::filesystem::path& path, Options options);
    static std::expected<LocalOutput, OutputFault> open(const std::filesystem::path& path, bool make_folders) {
        return open(path, Options{make_folders, false});
    }
    static std::expected<Target, OutputFault> inspect(const std::filesystem::path& path, Options options = {});

    LocalOutput(LocalOutput&&) noexcept = default;
    LocalOutput& operator=(LocalOutput&&) = delete;
    LocalOutput(const LocalOutput&) = delete;
    LocalOutput& operator=(const LocalOutput&) = delete;
    // Unfinished: the temporary file and the folders made go again.
    ~LocalOutput();

    Kind kind() const { return kind_; }
    // Where the bytes go: the descriptor named, the stream, or the temporary file
    // (empty, at offset 0).
    int fd() const;

    // The writing is over: the temporary file replaces the file, once the name is
    // seen to still hold what was opened (or nothing, for a new file) and the
    // temporary name the file that was written; a stream is closed, a late write
    // error reported. The folders made stay.
    std::expected<void, OutputFault> finish();

private:
    friend struct OutputWalk;
    LocalOutput() = default;
    struct Made {
        UniqueFd folder;
        std::string name;
    };

    Kind kind_ = Kind::File;
    int descriptor_ = -1;
    UniqueFd stream_;
    // File: the folder holding the file, its name there, what it was (when there).
    UniqueFd folder_;
    std::string name_;
    std::optional<struct stat> target_;
    bool private_ = false;
    std::optional<HeldTempFile> temp_;
    std::vector<Made> made_;
    bool finished_ = false;
};

// Whether `path` names standard output as a LocalOutput sees it: descriptor 1
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1) or the very file or pipe standard
// output is. A path it would refuse names nothing.
bool names_standard_output(const std::filesystem::path& path);

}  // namespace vorna::util
