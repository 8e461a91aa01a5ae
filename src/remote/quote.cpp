#include "remote/quote.hpp"

#include <utf8proc.h>

#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

void append_char(std::string& out, char32_t c) {
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// PowerShell reads the typographic single quotes U+2018, U+2019, U+201A and
// U+201B (UTF-8 E2 80 98 to E2 80 9B) as it reads the ASCII one: each may end a
// single-quoted literal, and two of them in a row stand for the second. Every one
// is written twice, so none ends the literal and each reaches the guest as itself.
// The bytes are searched as they are: a decoder that meets an invalid byte starts
// again at the next one, so the three bytes are that character wherever they lie.
std::size_t ps_single_quote_at(std::string_view text, std::size_t i) {
    if (text[i] == '\'') return 1;
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[i + 2]);
        if (last >= 0x98 && last <= 0x9B) return 3;
    }
    return 0;
}

}  // namespace

std::string ps_quote(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t quote = ps_single_quote_at(text, i);
        if (quote == 0) {
            out += text[i++];
            continue;
        }
        const std::string_view mark = text.substr(i, quote);
        out += mark;
        out += mark;
        i += quote;
    }
    out += '\'';
    return out;
}

std::string cmd_quote(std::string_view text) {
    if (!text.empty() && text.find_first_of(" \t\"&|<>^%()") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// The values, each quoted, joined by `separator`.
template <class Quote>
std::string joined(const std::vector<std::string>& values, std::string_view separator, const Quote& quote) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += separator;
        out += quote(values[i]);
    }
    return out;
}

}  // namespace

std::string sh_quote_list(const std::vector<std::string>& values) {
    return joined(values, " ", [](const std::string& v) { return sh_quote(v); });
}

std::string sh_path(std::string_view path) {
    if (path.starts_with('-')) return sh_quote("./" + std::string(path));
    return sh_quote(path);
}

std::string sh_path_list(const std::vector<std::string>& paths) {
    return joined(paths, " ", [](const std::string& p) { return sh_path(p); });
}

std::string ps_quote_list(const std::vector<std::string>& values) {
    return joined(values, ",", [](const std::string& v) { return ps_quote(v); });
}

const std::array<char32_t, 128>& cp850_table() {
    static const std::array<char32_t, 128> table = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
        0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
        0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
        0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
        0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
        0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
        0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
        0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
        0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
        0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
        0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
        0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
        0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
        0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
    };
    return table;
}

void decode_console_bytes(std::string_view bytes, std::string& out) {
    const auto& table = cp850_table();
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            append_char(out, table[b - 0x80]);
        }
    }
}

std::string decode_output(std::string_view bytes) {
    if (util::valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    decode_console_bytes(bytes, out);
    return out;
}

}  // namespace vorna::remote
