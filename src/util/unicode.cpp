/*
 * Walks UTF-8 text one character at a time with utf8proc to trim, check, count, lower-case, cut
 * and escape it. The functions differ in what they do when a step decodes nothing: valid_utf8 and
 * char_count give up, while the others take the single byte and go on, so that the walk still
 * advances. Text for messages passes through layers: shown_text and shown_quoted cut first and
 * hand the result to escaped, and shown_path calls escaped only for a path that needs it. Nothing
 * is kept between calls, so they may come in any order.
 */
#include "util/unicode.hpp"

#include <vector>

#include <fmt/format.h>

#include <utf8proc.h>

namespace vorna::util {

namespace {

// The marker -1 for an invalid byte matches no case and neither range, so such a byte counts as
// text.
bool is_white_space(utf8proc_int32_t c) {
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
    }
}

}  // namespace

// Callers advance by the result, so it is at least 1 even on failure; with 0 their loops would
// stand still. `i` must lie within the text, since the length left is found by subtraction.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::int32_t& cp) {
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
        cp = -1;
        return 1;
    }
    return static_cast<std::size_t>(n);
}

std::string_view trim_unicode_space(std::string_view text) {
    // The text size doubles as "nothing found yet", since a real start is below it.
    std::size_t first = text.size();
    std::size_t last = 0;  // one past the last byte that is not white space
    // Runs forward over the whole text, because characters are decoded from their first byte. For
    // " a b " `first` becomes 1 and `last` ends at 4, which leaves "a b".
    for (std::size_t pos = 0; pos < text.size();) {
        std::int32_t c = -1;
        const std::size_t n = decode_utf8(text, pos, c);  // an invalid byte (c = -1) is kept as text
        if (!is_white_space(c)) {
            if (first == text.size()) first = pos;
            last = pos + n;
        }
        pos += n;
    }
    if (first == text.size()) return {};
    // The view points into the caller's text, which must outlive it.
    return text.substr(first, last - first);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n < 0) {
            out += "\xEF\xBF\xBD";
            // One byte is skipped, not the whole broken sequence, so a valid character right after
            // it is kept; a lone E2 82 gives two replacement marks.
            n = 1;
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
        p += n;
        left -= n;
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t pos = 0; pos < size;) {
        utf8proc_int32_t c = -1;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (n <= 0) return false;
        pos += n;
    }
    return true;
}

std::optional<std::size_t> char_count(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    std::size_t count = 0;
    // Combining marks count on their own: "e" followed by U+0301 gives 2. Empty text gives 0,
    // which differs from the empty optional for bad input.
    for (utf8proc_ssize_t pos = 0; pos < size; ++count) {
        utf8proc_int32_t c = -1;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (n <= 0) return std::nullopt;
        pos += n;
    }
    return count;
}

namespace {

// Characters that casing looks through (the Case_Ignorable property): marks, format
// characters, modifier letters and symbols, and the apostrophes, dots and colons that
// may sit inside a word.
bool case_ignorable(utf8proc_int32_t c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    // These belong to punctuation categories too broad to accept whole, so they are listed singly.
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4: case 0x2018: case 0x2019:
        case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// Letters that have case (the Cased property): upper, lower and title case letters,
// whatever has a case mapping, and the few letter-like signs counted with them.
bool cased(utf8proc_int32_t c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            break;
    }
    // The mapping test finds cased characters outside the letter categories, such as the Roman
    // numeral U+2160, which lowers to U+2170.
    return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c || c == 0xAA || c == 0xBA ||
           (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189);
}

constexpr utf8proc_int32_t kNotUtf8 = -1;  // a byte that is not part of valid UTF-8

// Whether the first character that casing does not look through, walking from `i`
// by `step`, is a cased letter.
bool cased_beside(const std::vector<utf8proc_int32_t>& chars, std::ptrdiff_t i, std::ptrdiff_t step) {
    // Running off either end of the text counts as finding no letter, as does a byte that is not
    // UTF-8.
    for (i += step; i >= 0 && i < static_cast<std::ptrdiff_t>(chars.size()); i += step) {
        const utf8proc_int32_t c = chars[static_cast<std::size_t>(i)];
        if (c == kNotUtf8) return false;
        if (!case_ignorable(c)) return cased(c);
    }
    return false;
}

}  // namespace

// Takes two passes, because the form of a sigma depends on the characters on both sides of it: the
// first decodes everything, the second maps and encodes. Neighbours are read from `chars`, which
// keeps the original letters throughout.
std::string lowercase(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    std::vector<utf8proc_int32_t> chars;  // code points, kNotUtf8 for a byte kept as it is
    std::vector<char> raw;                // the byte of each kNotUtf8 entry, in order
    chars.reserve(text.size());
    for (utf8proc_ssize_t pos = 0; pos < size;) {
        utf8proc_int32_t c = -1;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (n <= 0) {
            chars.push_back(kNotUtf8);
            raw.push_back(text[static_cast<std::size_t>(pos)]);
            ++pos;
            continue;
        }
        chars.push_back(c);
        pos += n;
    }

    std::string out;
    out.reserve(text.size());
    // Moves only on kNotUtf8 entries, which keeps `raw` in step with `chars`.
    std::size_t next_raw = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        utf8proc_int32_t c = chars[i];
        if (c == kNotUtf8) {
            out.push_back(raw[next_raw++]);
            continue;
        }
        // Handled apart because utf8proc_tolower returns a single code point and this result needs
        // two.
        if (c == 0x130) {  // capital I with dot above lowers to "i" and a combining dot
            out += "i\xCC\x87";
            continue;
        }
        // Final means a cased letter before and none after, with ignorable characters skipped. In
        // "ΣΑΣ." the last sigma becomes U+03C2 and the first U+03C3, as does a sigma standing
        // alone.
        if (c == 0x3A3) {  // capital sigma ends a word as final sigma
            const auto at = static_cast<std::ptrdiff_t>(i);
            c = cased_beside(chars, at, -1) && !cased_beside(chars, at, 1) ? 0x3C2 : 0x3C3;
        } else {
            c = utf8proc_tolower(c);
        }
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t w = utf8proc_encode_char(c, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    }
    return out;
}

}  // namespace vorna::util

namespace vorna::util {

std::string printable_text(std::string_view text, bool keep_line_feeds) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t pos = 0; pos < size;) {
        utf8proc_int32_t c = -1;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (n <= 0) {
            out += kReplacement;
            pos += 1;
            continue;
        }
        const bool control = is_control(c);
        const bool kept = c == '\t' || (c == '\n' && keep_line_feeds);
        if (control && !kept) {
            out += kReplacement;
        } else if (!control && is_not_printable(c)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.append(text.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n)));
        }
        pos += n;
    }
    return out;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t pos = 0;
    for (std::size_t chars = 0; pos < size; ++chars) {
        // Reached only while text remains, so a text of exactly `max_chars` characters comes back
        // whole. With a limit of 3, "abcde" becomes "abc… (cut from 5 bytes)"; the note comes on
        // top of the limit.
        if (chars == max_chars) {
            std::string out(text.substr(0, static_cast<std::size_t>(pos)));
            out += "\u2026 (cut from ";
            out += std::to_string(text.size());
            out += " bytes)";
            return out;
        }
        utf8proc_int32_t c = -1;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        // A byte that is not UTF-8 counts as one character, and the cut falls between characters.
        pos += n > 0 ? n : 1;
    }
    return std::string(text);
}

bool is_control(std::int32_t cp) { return (cp >= 0 && cp < 0x20) || (cp >= 0x7f && cp <= 0x9f); }

// By general category, so that what is kept is what is known to be visible.
bool is_not_printable(std::int32_t cp) {
    // The ASCII space shares its category with the other spaces refused below, so it has to be let
    // through first.
    if (cp == ' ') return false;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
            return true;
        default:
            return false;
    }
}

std::string escaped(std::string_view text, bool (*hidden)(std::int32_t), char quote, bool bytes) {
    std::string out;
    out.reserve(text.size());
    // Walk by character so that only the characters to escape change and every other
    // one stays as it is.
    std::size_t i = 0;
    while (i < text.size()) {
        std::int32_t cp = -1;
        const std::size_t len = decode_utf8(text, i, cp);
        // Escaping the backslash keeps a backslash and "n" in the text apart from an escaped line
        // feed. With `quote` NUL, a NUL character goes on to its own branch below.
        if (cp == '\\' || (quote != '\0' && cp == quote)) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\0') {
            out += "\\0";
        } else if (cp >= 0 && hidden(cp)) {
            out += fmt::format("\\u{{{:x}}}", cp);
        } else if (cp < 0 && bytes) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Cutting comes first, so the limit counts characters of the caller's text and no escape is split;
// the result may be longer than the limit.
std::string shown_text(std::string_view text) { return escaped(cut_text(text, kMaxShownChars), is_not_printable); }

std::string shown_quoted(std::string_view text) {
    return '"' + escaped(cut_text(text, kMaxShownChars), is_not_printable, '"') + '"';
}

std::string shown_path(std::string_view path) {
    // The scan stops at the first character that needs an escape. A backslash does not count as
    // one, so a printable path holding backslashes is unchanged; once something else forces
    // escaping, they are doubled too.
    bool plain = true;
    for (std::size_t i = 0; plain && i < path.size();) {
        std::int32_t cp = -1;
        i += decode_utf8(path, i, cp);
        plain = cp >= 0 && !is_not_printable(cp);
    }
    if (plain) return std::string(path);
    return escaped(path, is_not_printable, '\0', true);
}

}  // namespace vorna::util
