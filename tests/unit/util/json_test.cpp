// JSON read from the network or from files: nesting is limited, so a document
// built to be deep is refused with a reason instead of exhausting the stack.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "util/json.hpp"

namespace util = vorna::util;

namespace {

// Depth 2 gives "[[]]": the innermost pair is empty, so the depth is exactly the number of opening
// brackets.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// An object nests only through a member's value, so depth 2 gives {"a":{"a":1}}; the innermost 1
// is a scalar and adds no level.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

}  // namespace

// The string cases hold brackets that are text: in the escaped one, taking \" for the end of the
// string would count the braces after it as nesting.
TEST(JsonDepth, DocumentsUpToTheLimitParseAndDeeperOnesAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"arrays at the limit", nested(util::kMaxJsonDepth), true},
        {"objects at the limit", nested_objects(util::kMaxJsonDepth), true},
        {"arrays one deeper", nested(util::kMaxJsonDepth + 1), false},
        {"objects one deeper", nested_objects(util::kMaxJsonDepth + 1), false},
        {"60,000 arrays (a 120 KB body)", nested(60000), false},
        {"60,000 objects", nested_objects(60000), false},
        {"unclosed and deep", std::string(100000, '['), false},
        {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\"]", true},
        {"escaped quotes keep the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
        {"mixed nesting one deeper", std::string(util::kMaxJsonDepth / 2 + 1, '[') + "{\"x\":" +
                                         nested(util::kMaxJsonDepth / 2) + "}" +
                                         std::string(util::kMaxJsonDepth / 2 + 1, ']'), false},
    };
    for (const auto& c : cases) {
        auto parsed = util::parse_json(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.name;
        // The reason comes from a separate call on the same text, so the two must agree: an empty
        // reason goes with a text that parses.
        const std::string why = util::json_parse_error(c.text);
        if (c.parses) {
            EXPECT_EQ(why, "") << c.name;
        } else if (c.text.size() > 1000) {
            // The unclosed text is also a syntax error, so this pins that depth is the fault
            // reported. Refused texts of 1,000 bytes or fewer are checked for the refusal alone.
            EXPECT_NE(why.find("nested deeper than"), std::string::npos) << c.name << ": " << why;
        }
    }
}
