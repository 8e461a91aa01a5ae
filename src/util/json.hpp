// JSON helpers: parsing without exceptions and compact writing of outside text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorna::util {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused: every reader of a
// document (parser, copies, writer) would otherwise recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 256;

// One JSON document (white space around it allowed); nothing on any failure,
// a document nested deeper than kMaxJsonDepth included.
std::optional<Json> parse_json(std::string_view text);
// The parse failure's description, empty when the text parses.
std::string json_parse_error(std::string_view text);
// Compact text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_compact(const Json& value);

}  // namespace vorna::util
