// A YAML document as the build profile sees it: yaml-cpp does the parsing, and the
// plain scalars are typed here by the YAML 1.2 core schema (so `no` and `on` stay
// strings, `0o17` is octal, `1_000` is a string). Quoted scalars are always strings.
// Mappings keep their document order; a key written twice is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/types.hpp"

namespace vorna::profile {

struct YamlMember;

struct Yaml {
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, Str, Seq, Map };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    bool integer_fits = true;  // false: an integer beyond 64 bits, kept only as text
    double real = 0;
    std::string text;          // a string's value; the source text of other scalars
    std::vector<Yaml> items;   // Seq
    std::vector<YamlMember> members;  // Map, in document order
    int line = 0, column = 0;  // 1-based position in the document

    bool is(Kind k) const { return kind == k; }
    // The member whose key is the string `key`, or nothing.
    const Yaml* find(std::string_view key) const;
    // What Python calls the value's type: "NoneType", "bool", "int", "float", "str", "list", "dict".
    std::string_view kind_name() const;
    // A key as text: strings as they are, integers in decimal, "True"/"False", "None".
    std::string key_text() const;
};

// One key and its value. A pair of two Yaml values cannot be named inside Yaml
// itself: the pair would need the type complete (clang insists).
struct YamlMember {
    Yaml first;
    Yaml second;
};

// Every document of the stream (none for an empty stream). The error text is the
// reader's own description of what is wrong, with its line and column.
std::expected<std::vector<Yaml>, std::string> parse_yaml_stream(std::string_view content);

}  // namespace vorna::profile
