// Our `.env` loader. A file is read only when it is a regular file owned by the
// current user (or root) and writable by nobody else (util::private_file_problem),
// since its entries are taken for the user's settings and credentials. Entries
// never replace a variable that is already set. Where the values go, and who reads
// them, is util/env.hpp's rule: both files' values stay inside vorna's own lookups,
// and neither enters the environment.
//
// Format, one entry a line: KEY=VALUE, with an optional "export " before the key,
// blanks around "=", blank lines and "#" comment lines skipped. A value is plain
// (trimmed; " #" starts a comment), 'single-quoted' (literal) or "double-quoted"
// (\n \r \t \" \\ \$ escapes); quoted values may span lines. No variable references.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::session::dotenv {

struct Entry {
    std::string key;
    std::string value;
};

struct Parsed {
    std::vector<Entry> entries;              // the entries before the first bad one
    std::optional<std::size_t> bad_line;     // 1-based line of the first entry that cannot be parsed
};

Parsed parse(std::string_view text);

// Where a file was found. A file of the working folder or above it may come from
// anyone (a cloned repository): its entries for the variables of
// settings::only_from_trusted_sources are skipped.
enum class Source { ConfigFolder, WorkingFolder };

// Loads one file (see Source for where its values go). Files that are missing stay
// silent; a file skipped or cut short, and each entry skipped, leave a note (never a
// value) in `notes`.
void load_file(const std::filesystem::path& path, Source source, std::vector<std::string>& notes);

// The first ".env" that is a regular file in `start` or the nearest folder above it.
std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start);

}  // namespace vorna::session::dotenv

namespace vorna::session {

// Loads the first ".env" found in the working folder or above it, then the one in
// the configuration folder (variables already set win; util::own_variable reads
// them), and has the settings read afresh (settings::reload).
// What was skipped or cut short is added to `notes`. Both fronts call it before
// they read a setting or a credential.
void load_env_files(std::vector<std::string>& notes);

}  // namespace vorna::session
