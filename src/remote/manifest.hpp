// Folder listings by content: relative path to SHA-256, built from a local tree
// or read back from a guest's listing, and the tar.gz of the files that differ.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"
#include "util/temp_file.hpp"

namespace vorna::remote {

// Relative path ("/" between components, no leading "./") to 64 lower-case hex
// digits. std::string orders its keys byte by byte over the whole path.
using Manifest = std::map<std::string, std::string>;

// Whether an exclusion pattern covers a whole entry name: "*" any run of
// characters, "?" one character, everything else itself, case-sensitively.
bool name_matches(std::string_view pattern, std::string_view name);

// Adds every regular file below `folder` (symbolic links and special files left
// out, entries whose name matches a pattern skipped), keyed by `prefix` and the
// path below the folder.
Status local_manifest(const std::filesystem::path& folder, std::string_view prefix,
                      const std::vector<std::string>& patterns, Manifest& manifest);

// The listing a guest printed: nothing when it is empty or says NONE. Its lines
// end at LF alone (a CR before it is dropped in a Windows guest's listing). A line
// whose name cannot be read back as the guest's own is left out and counted in
// `unreadable`, so it is never compared or deleted: a name the guest's tool wrote
// escaped (one holding "\" or a line break), one holding a CR, one not UTF-8 (its
// line marked by a NUL first), one that begins (Windows) or ends with white
// space, and one that could leave the listed folder (absolute, a "." or ".."
// component, in a Windows guest a drive or a "\").
std::optional<Manifest> parse_manifest(std::string_view listing, bool windows = false,
                                       std::size_t* unreadable = nullptr);

// The I/O error of a local file, naming it ("I/O error: {path}: {what}").
Error local_file_error(std::string_view path, int err);
// The error of a local file to send that is no longer a regular file (it became a
// folder, a pipe ...) since it was found.
Error no_longer_a_file(std::string_view path);

// The SHA-256 of a file's content as 64 lower-case hex digits.
Result<std::string> file_sha256(const std::filesystem::path& file);

// The final component of a local path when it is a normal name (a trailing "/"
// is no component; invalid UTF-8 replaced), else the empty text ("/", ".", "..").
std::string local_name(const std::filesystem::path& source);

// The whole content of a local file (its status through the same descriptor
// when asked for).
Result<std::string> read_local_file(const std::filesystem::path& path, struct stat* status = nullptr);

// A gzip-compressed GNU tar of the given files below `folder`, each entry named
// "{folder name}/{relative path}", written as the files are read into a private
// temporary file (closed) that is gone when the result goes, or on Ctrl-C. Its
// size is not held in memory.
Result<util::HeldTempFile> pack_tar_gz(const std::filesystem::path& folder, const std::vector<std::string>& paths);

}  // namespace vorna::remote
