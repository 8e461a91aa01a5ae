/*
 * Percent-encodes an id so that it stays a single path segment, with `unreserved` deciding byte by
 * byte what is kept.
 */
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
}  // namespace

std::string segment(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool dot_segment = id == "." || id == "..";
    std::string out;
    out.reserve(id.size() * 3);
    for (unsigned char c : id) {
        if (unreserved(c) && !(dot_segment && c == '.')) {
            out.push_back(static_cast<char>(c));
        } else {
            // The high four bits give the first digit and the low four the second: "/" is 0x2F, so
            // "a/b" becomes "a%2Fb".
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace vorna::vornavdi
