// ASCII text helpers for protocol words, header names, file extensions and the
// like: lower-casing and comparing ASCII letters only, and trimming a set of
// bytes at both ends. Locale-free: a byte outside ASCII is left as it is. The
// Unicode-aware forms (util::lowercase, util::trim_unicode_space) are in
// util/unicode.hpp.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vorna::util {

// The C white-space bytes: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Whether the texts are the same but for the case of ASCII letters.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The text without any of the bytes of `set` at either end.
constexpr std::string_view trim_bytes(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// The text without ASCII white space (kAsciiSpace) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) { return trim_bytes(text, kAsciiSpace); }

}  // namespace vorna::util
