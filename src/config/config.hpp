// The configuration folder and the small files kept in it between runs.
// Private files are written whole to a temporary file (mode 0600) and renamed over
// the target, so a crash never leaves a half-written file; folders are made 0700.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/types.hpp"

namespace vorna::config {

namespace fs = std::filesystem;

fs::path config_dir();
Result<fs::path> write_private_file(const fs::path& path, std::string_view bytes);
std::string to_pretty_json(const Json& value);
// The bytes of a regular file (a FIFO or device at the path is not opened for
// reading); nothing when it cannot be read.
std::optional<std::string> read_regular_file(const fs::path& path);
// The same for a file that only the user can have written: owned by the user (or
// root) and writable by neither group nor others. Every cache is read this way,
// so a cache that fails the rule counts as absent.
std::optional<std::string> read_private_file(const fs::path& path);
// A private file holding a JSON object; nothing otherwise.
std::optional<Json> read_json_file(const fs::path& path);

}  // namespace vorna::config
