#include "util/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/unicode.hpp"

namespace vorna::util {

namespace {

// Whether arrays and objects nest deeper than the limit, brackets inside strings
// not counted. One pass over the text, before the parser builds anything.
bool too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    if (too_deep(text)) return std::nullopt;
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::string json_parse_error(std::string_view text) {
    if (too_deep(text)) return fmt::format("arrays and objects nested deeper than {} levels", kMaxJsonDepth);
    try {
        Json discard = Json::parse(text.begin(), text.end());
        (void)discard;
        return {};
    } catch (const Json::exception& e) {
        // The parser quotes what it read last, which may be most of the document.
        return printable_text(cut_text(e.what(), kMaxDetailChars));
    }
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorna::util
