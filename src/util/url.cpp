/*
 * Parses URL text, absolute or relative to a base, into a Url, writes a Url back as text, and
 * derives hosts and origins. parse_url turns the bytes into code points and runs a state machine
 * over them, which can step back so that the next state sees the same character again. Host text
 * goes to parse_host, which tells IPv6, opaque, IPv4 and domain hosts apart. Other parts are
 * percent-encoded while they are read, so serialize can join the fields without further escaping.
 * Failure is an empty optional, which url_host turns into an empty string.
 */
#include "util/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::util {

namespace {

// Lies above U+10FFFF, the last code point, so the end of the input cannot be confused with a
// character, and the ASCII class tests below reject it.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---- code points -------------------------------------------------------------------

// The text as code points; a malformed UTF-8 sequence counts as U+FFFD.
std::u32string code_points(std::string_view bytes) {
    // After this the text is well-formed UTF-8, so the lead byte alone gives the length of a
    // sequence and the bytes after it need no check.
    const std::string text = util::utf8_lossy(bytes);
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        // The mask removes the length bits of the lead byte: E2 82 AC starts with 2, and the loop
        // shifts in 02 and 2C to reach 0x20AC.
        char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

// The inverse of the decoding above, with the range of `c` choosing one to four bytes. The value
// is not checked, so callers must not pass kEof.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
// Only meaningful for a character that ascii_hex accepts; callers test that first.
int hex_value(char32_t c) {
    if (ascii_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// ---- percent-encoding --------------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls and everything above 0x7E belong to every set, so the lists below deal with visible
// ASCII and the space only, and the narrowing to char in any_of loses nothing. The percent sign is
// in none of them, so escapes already present in a URL are not encoded twice.
bool in_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return any_of(" \"<>`");
        case EncodeSet::Query: return any_of(" \"#<>");
        // Differs from Query by the apostrophe, which is encoded only for special schemes.
        case EncodeSet::SpecialQuery: return any_of(" \"#<>'");
        case EncodeSet::Path: return any_of(" \"#<>?^`{}");
        case EncodeSet::Userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string bytes;
    // The set is tested on UTF-8 bytes, not on the code point, so a character outside ASCII gives
    // one escape per byte: U+00E9 becomes %C3%A9.
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        if (in_set(b, set)) {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it is, so "%4" stays "%4".
        // Decoded output is not looked at again: "%2541" gives "%41", not "A".
        if (s[i] == '%' && i + 2 < s.size() && ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
            ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(s[i + 2]))));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- hosts -------------------------------------------------------------------------

bool forbidden_host(char32_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

// Applied to a host that has already been decoded once, so a percent sign still present comes from
// a broken or doubled escape and is refused.
bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; saturates far above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // A lone "0" stays decimal, and "0x" with no digits after it gives 0. "08" is refused, since 8
    // is not an octal digit.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        int digit = -1;
        if (radix == 16 && ascii_hex(c)) digit = hex_value(c);
        if (radix != 16 && ascii_digit(c)) digit = c - '0';
        if (digit < 0 || digit >= radix) return std::nullopt;
        // The cap applies at each digit, so the next product stays below 2^45 and a long number
        // cannot wrap round into the valid range.
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                        std::uint64_t{1} << 40);
    }
    return value;
}

// Empty parts are kept: "a..b" gives three and empty text gives one, so callers can use back()
// without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Decides whether a host has to be an IPv4 address, ignoring one trailing dot. The all-digits test
// is needed besides ipv4_number: "09" is not a valid number, yet it must count as one here so that
// the host fails instead of passing as a name.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return ascii_digit(static_cast<unsigned char>(c)); })) {
        return true;
    }
    return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Parts before the last stand for one byte each.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills the bytes that the others leave, 5 - n of them for n parts. "127.1" has
    // two parts, so the limit is 2^24, and the sum 1 + (127 << 24) is written as 127.0.0.1.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the address in one canonical spelling, brackets
// included. Pieces are stored from the left as they are read; those after a "::" are moved to the
// end once their number is known.
std::optional<std::string> ipv6_host(const std::u32string& in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
    // A colon at the start is valid only as the first half of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The gap takes up one zero piece at once, so "::" stands for at least one. `compress` is
        // the index of the first piece after it.
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // Tested before each store, which keeps address[piece] within the array.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // With a second "::" the sizes of the two gaps could not be told apart.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != kEof && ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal are the first IPv4 number, so they are read
            // again as decimal.
            p -= length;
            // The IPv4 tail fills two pieces, so at most six may come before it.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == kEof || !ascii_digit(at(p))) return std::nullopt;
                while (at(p) != kEof && ascii_digit(at(p))) {
                    unsigned number = at(p) - '0';
                    // A digit after a leading 0 fails, so "0" is accepted and "01" is not.
                    if (!v4) v4 = number;
                    else if (*v4 == 0) return std::nullopt;
                    else v4 = *v4 * 10 + number;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // Leaves before the store at the end of the loop, as the pieces of the tail are
            // already written.
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon has to be followed by another piece or by the second half of "::".
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces after the gap to the end, last one first, and the zeros they trade
        // places with widen the gap. "1::2" arrives with piece 3 and compress 2, so one swap takes
        // the 2 from index 2 to index 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // Serialised with the longest run of two or more zero pieces written "::".
    std::optional<std::size_t> zeros_at;
    // Starting at 1 leaves a single zero piece written as "0", and the strict comparison below
    // keeps the first of two equally long runs.
    std::size_t zeros_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > zeros_len) {
            zeros_at = i;
            zeros_len = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (zeros_at && i == *zeros_at) {
            // The piece before the run has already written its own colon, so one more completes
            // the "::"; at the very start both are needed.
            out += i == 0 ? "::" : ":";
            i += zeros_len - 1;
            continue;
        }
        std::string digits;
        // The empty test makes a zero piece print "0"; other pieces lose their leading zeros.
        for (unsigned v = address[i]; digits.empty() || v != 0; v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
        out += digits;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::optional<std::string> parse_host(const std::u32string& input, bool opaque) {
    // Brackets are handled before `opaque` is looked at, so IPv6 addresses are read alike for
    // every scheme.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    std::string out;
    // An opaque host keeps its case and its escapes and may be empty. A domain is decoded and
    // lower-cased, and must not be empty.
    if (opaque) {
        for (char32_t c : input) {
            if (forbidden_host(c)) return std::nullopt;
            percent_encode(out, c, EncodeSet::C0Control);
        }
        return out;
    }
    std::string raw;
    for (char32_t c : input) append_utf8(raw, c);
    // Decoding comes before the checks, so "%2F" is refused as the slash it stands for, and "%41"
    // becomes "a".
    const std::string domain = percent_decode(raw);
    for (char ch : domain) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return std::nullopt;  // would need IDNA mapping
        if (forbidden_domain(c)) return std::nullopt;
        out.push_back(static_cast<char>(ascii_lower(c)));
    }
    if (out.empty()) return std::nullopt;
    if (ends_in_number(out)) return ipv4_host(out);
    return out;
}

// ---- the parser ----------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    // This includes "file", which is special but has no port, and for that reason has no origin in
    // url_origin.
    return std::nullopt;
}

// Expects lower case, which parse_url ensures for schemes it reads. Special schemes accept a
// backslash as a slash, and have their host read as a domain rather than as opaque.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// A template because it is used on code points from the input as well as on encoded path segments.
// Both "C:" and "C|" match; the path state turns the bar into a colon.
template <class Text>
bool windows_drive_letter(const Text& s) {
    return s.size() == 2 && ascii_alpha(static_cast<char32_t>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool normalized_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

// The letter must be followed by the end or by a character that ends a segment, so "C:/x" matches
// and "C:x" does not.
bool starts_with_drive_letter(const std::u32string& in, std::size_t from) {
    if (from + 2 > in.size()) return false;
    if (!ascii_alpha(in[from]) || (in[from + 1] != ':' && in[from + 1] != '|')) return false;
    if (from + 2 == in.size()) return true;
    char32_t third = in[from + 2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Segments arrive here percent-encoded, and encoding leaves "%" alone, so a dot written as %2e in
// the URL is still recognised.
bool single_dot(std::string_view s) { return s == "." || util::iequals_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || util::iequals_ascii(s, ".%2e") || util::iequals_ascii(s, "%2e.") || util::iequals_ascii(s, "%2e%2e");
}

void shorten(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
};

bool c0_or_space(char32_t c) { return c <= 0x20; }

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::serialize(bool exclude_fragment) const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (has_opaque_path) {
        out += opaque_path;
    } else {
        // Without a host, the segments "" and "x" would be written as "//x" and read back as host
        // "x". The added "/." prevents that, and parsing drops it again.
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (!exclude_fragment && fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse_url(std::string_view text, const Url* base) {
    std::u32string input = code_points(text);
    while (!input.empty() && c0_or_space(input.front())) input.erase(input.begin());
    while (!input.empty() && c0_or_space(input.back())) input.pop_back();
    // These go from the middle of the text too, so a line break inside "http" does not split the
    // scheme. It has to happen before `size` is taken, since the states index into the stripped
    // text.
    std::erase_if(input, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

    Url url;
    State state = State::SchemeStart;
    std::u32string buffer;  // scheme, authority and host text
    std::string segment;    // the path segment being read, already percent-encoded
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < size ? input[static_cast<std::size_t>(i)] : kEof; };

    // The turn at the end of the input has kEof as its character, on which a state finishes its
    // part. Where a state does `--pointer`, it cancels the step of the loop and hands the same
    // character to the next state; at the end this also holds off the exit test below until that
    // state has run.
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const char32_t c = at(pointer);
        auto remaining_starts = [&](char32_t x) { return c != kEof && at(pointer + 1) == x; };
        // Taken at the start of the turn. Scheme and Relative set the scheme during their turn, so
        // they ask url.is_special() afresh.
        const bool special = url.is_special();
        switch (state) {
            case State::SchemeStart:
                if (ascii_alpha(c)) {
                    buffer.push_back(ascii_lower(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --pointer;
                }
                break;

            case State::Scheme:
                if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(c));
                } else if (c == ':') {
                    url.scheme.clear();
                    for (char32_t s : buffer) url.scheme.push_back(static_cast<char>(s));
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts('/')) {
                        state = State::PathOrAuthority;
                        ++pointer;
                    } else {
                        url.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // The text had no scheme after all, as in "a/b:c", so it is read again from
                    // the start; the step of the loop turns -1 into 0.
                    buffer.clear();
                    state = State::NoScheme;
                    pointer = -1;
                }
                break;

            case State::NoScheme:
                // Relative text needs a base. An opaque base has no segments to resolve against,
                // so only a fragment can be put on it.
                if (base == nullptr || (base->has_opaque_path && c != '#')) return std::nullopt;
                if (base->has_opaque_path) {
                    url.scheme = base->scheme;
                    url.has_opaque_path = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::Fragment;
                } else {
                    state = base->scheme != "file" ? State::Relative : State::File;
                    --pointer;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::Relative;
                    --pointer;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::Relative:
                // The base is not null here or in RelativeSlash, as the states leading here have
                // tested it.
                url.scheme = base->scheme;
                if (c == '/' || (url.is_special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    // Empty input matches none of these branches and leaves the copy of the base,
                    // without its fragment. A "?" replaces the query, and a "#" keeps it.
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // New path text drops the query and the last segment of the base: "x"
                        // against "/a/b?q" gives "/a/x".
                        url.query.reset();
                        shorten(url);
                        state = State::Path;
                        --pointer;
                    }
                }
                break;

            case State::RelativeSlash:
                // A second slash begins a new authority, so only the scheme is taken from the
                // base.
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // After a single slash the authority of the base is kept and its path is not,
                    // so "/x" replaces the whole path.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts('/')) {
                    ++pointer;
                } else {
                    --pointer;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // The previous "@" was not the one before the host, so it joins the user
                    // information in encoded form: "a@b@h" gives user name "a%40b" and host "h".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // Only the first colon separates name and password; later ones are encoded
                        // into the password as %3A.
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, cp, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --pointer;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::Port:
                if (ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // A colon with no digits after it leaves the port unset.
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested at each digit, so the sum cannot overflow however many digits
                            // follow. Leading zeros are accepted.
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) == port) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url.scheme = "file";
                // Set to empty, not left absent, so that serialize writes the "//".
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // Text that names its own drive replaces the whole base path; otherwise
                        // only the last segment gives way.
                        if (!starts_with_drive_letter(input, static_cast<std::size_t>(pointer))) shorten(url);
                        else url.path.clear();
                        state = State::Path;
                        --pointer;
                    }
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base != nullptr && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_drive_letter(input, static_cast<std::size_t>(pointer)) && !base->path.empty() &&
                            normalized_drive_letter(base->path[0])) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (windows_drive_letter(buffer)) {
                        // The letter starts the path: the path state reads it from here.
                        for (char32_t cp : buffer) segment.push_back(static_cast<char>(cp));
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        // For file URLs "localhost" is stored as the empty host, so both spellings
                        // compare and serialize alike.
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // A dot segment that ends the path leaves an empty segment in its place, which
                    // keeps the final slash: "/a/b/.." gives "/a/", while "/a/b/../c" gives
                    // "/a/c".
                    if (double_dot(segment)) {
                        shorten(url);
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(segment)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // Only the first segment can be a drive letter. The bar is not in the Path
                        // set, so "C|" is still two bytes long here and can become "C:".
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(segment)) segment[1] = ':';
                        url.path.push_back(segment);
                    }
                    segment.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(segment, c, EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // Only a space directly before "?" or "#" is encoded; others inside an opaque
                    // path stay as they are.
                    url.opaque_path += remaining_starts('?') || remaining_starts('#') ? "%20" : " ";
                } else if (c != kEof) {
                    percent_encode(url.opaque_path, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Every transition into this state sets url.query first, so the optional holds
                    // a string here; url.fragment is treated the same way for the state below.
                    percent_encode(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
                break;
        }
        if (pointer >= size) break;
    }
    return url;
}

// Asks for a literal "://", so "http:h", which the parser accepts, gives an empty result, as does
// text that fails to parse or has no host. IPv6 hosts are returned with their brackets.
std::string url_host(std::string_view text) {
    const auto authority = text.find("://");
    if (authority == std::string_view::npos) return {};
    const std::string_view rest = text.substr(authority + 3);
    // The parser skips the slashes after a special scheme: "https:///x" would name "x".
    if (rest.empty() || rest.front() == '/' || rest.front() == '\\') return {};
    auto url = parse_url(text);
    if (!url || !url->host) return {};
    return *url->host;
}

std::string Origin::serialize() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::optional<Origin> url_origin(const Url& url) {
    auto port = default_port(url.scheme);
    // An origin needs a scheme with a default port, even if the URL gives a port itself, and a
    // host that is not empty.
    if (!port || !url.host || url.host->empty()) return std::nullopt;
    return Origin{url.scheme, *url.host, url.port.value_or(*port)};
}

// Parsed without a base, so relative text has no origin.
std::optional<Origin> url_origin(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    return url_origin(*parsed);
}

}  // namespace vorna::util
