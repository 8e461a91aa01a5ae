// JSON documents from the network and from files: the depth-limited parser, its
// error description and the compact writer. A document that parses is written
// and read back to the same value; one that does not has a description.
#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vorna::fuzz::as_text(data, size);
    const auto parsed = vorna::util::parse_json(text);
    const std::string error = vorna::util::json_parse_error(text);
    FUZZ_CHECK(parsed.has_value() == error.empty());
    if (!parsed) return 0;

    const std::string compact = vorna::util::dump_compact(*parsed);
    const auto again = vorna::util::parse_json(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(vorna::util::dump_compact(*again) == compact);
    return 0;
}
