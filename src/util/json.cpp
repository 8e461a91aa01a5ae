#include "util/json.hpp"

#include <nlohmann/json.hpp>

namespace vorna::util {

std::optional<Json> parse_json(std::string_view text) {
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::string json_parse_error(std::string_view text) {
    try {
        Json discard = Json::parse(text.begin(), text.end());
        (void)discard;
        return {};
    } catch (const Json::exception& e) {
        return e.what();
    }
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorna::util
