#include "util/shell.hpp"

namespace vorna::util {

namespace {

bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string sh_quote(std::string_view text) {
    if (text.empty()) return "''";
    bool all_plain = true;
    for (char c : text) all_plain = all_plain && plain(c);
    if (all_plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace vorna::util
