// Turning what a user typed into one platform record: a desktop, template or
// medium named in the wrong case, by a fragment or slightly misspelt. Near misses
// are ranked by Jaro-Winkler similarity; several of them are offered as a
// selection on a terminal. Also the rule a new desktop's name must satisfy.
//
// Nothing here changes platform state; only `desktop_with_spinner` fetches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session.hpp"
#include "types/types.hpp"

namespace vorna::cli::resolve {

// Jaro-Winkler similarity over Unicode scalar values: prefix scale 0.1, common
// prefix up to 4 characters, boost only above a plain Jaro similarity of 0.7.
// Two empty texts score 1, one empty text 0.
double jaro_winkler(std::string_view a, std::string_view b);

// Candidates for a query that matched no name exactly, best first: the names that
// contain the query (case-insensitively) when there are any, else the names at
// least 0.8 similar to it; equal scores keep list order.
std::vector<const Desktop*> suggest_desktops(const std::vector<Desktop>& desktops, std::string_view query);
std::vector<const Template*> suggest_templates(const std::vector<Template>& templates, std::string_view query);

// "{name}  ({state})" per desktop.
std::vector<std::string> desktop_label(const std::vector<const Desktop*>& desktops);
// "{name}  [{os}]" per template, the name alone without an os.
std::vector<std::string> template_label(const std::vector<const Template*>& templates);
// Each desktop's name in double quotes.
std::vector<std::string> quoted_name(const std::vector<Desktop>& desktops);
// The characters of `name` that are not ASCII letters, digits, "-" or "_", in
// order, with repeats.
std::vector<char32_t> invalid_name_chars(std::string_view name);

// The desktop the query names: exact (case-insensitive) first, then the one near
// miss, then a selection among several (which needs a terminal).
Result<Desktop> desktop(std::vector<Desktop> desktops, std::string_view query);
// By id, then by name (both case-insensitive), then near misses; nothing when no
// template is near. Fails only when a selection fails.
Result<std::optional<Template>> template_(const std::vector<Template>& templates, std::string_view query);
// By exact id, then name (case-insensitive), then a name containing the query.
std::optional<Media> media(const std::vector<Media>& media, std::string_view query);

// Fetches the user's desktops under a spinner and resolves the query among them,
// reporting the outcome with a ✓ or ✗ line.
Result<Desktop> desktop_with_spinner(session::CliSession& s, std::string_view query);

// 4 to 50 characters, each an ASCII letter, digit, "-" or "_". Not trimmed here.
Status validate_desktop_name(std::string_view name);

}  // namespace vorna::cli::resolve
