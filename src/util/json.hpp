// JSON helpers: parsing without exceptions and compact writing of outside text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorna::util {

using Json = nlohmann::ordered_json;

// One JSON document (white space around it allowed); nothing on any failure.
std::optional<Json> parse_json(std::string_view text);
// The parse failure's description, empty when the text parses.
std::string json_parse_error(std::string_view text);
// Compact text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_compact(const Json& value);

}  // namespace vorna::util
