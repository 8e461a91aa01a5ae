/*
 * Converts bytes to Base64 text and back for the standard and URL-safe alphabets. Both encoders
 * share one routine that differs by alphabet and padding. The decoders build a reverse table once,
 * on first use, strip trailing "=" by their own rules and pass the rest to a common
 * bit-accumulating loop. Empty input gives an empty string, not a failure.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace vorna::util {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The casts keep bytes of 0x80 and up from sign-extending over their neighbours' bits.
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        // One byte fills two characters, the second ending in four zero bits: "M" (0x4D) becomes
        // "TQ", which the strict decoders accept.
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::array<int, 256> table(const char* alphabet) {
    std::array<int, 256> t{};
    // Characters outside the alphabet stay at -1, "=" included, so padding inside the data fails
    // to decode.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[std::uint8_t(alphabet[i])] = i;
    return t;
}

// Decodes unpadded data; a final group of 1 character is invalid, and unless
// `loose` the bits that do not make a whole byte must be zero.
std::optional<std::string> decode_unpadded(std::string_view in, const std::array<int, 256>& t, bool loose = false) {
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = t[std::uint8_t(c)];
        if (v < 0) return std::nullopt;
        // Old bits shift out of the top harmlessly: at most 12 are pending at once.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    // Two final characters leave four spare bits, three leave two. "TR" leaves 0001, so it is
    // refused here, while the loose mode returns "M".
    if (!loose && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64_decode(std::string_view text) {
    static const auto t = table(kStd);
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // A third "=" stays in the body, where the table rejects it.
    std::string_view body = text.substr(0, text.size() - pad);
    if (body.size() % 4 == 1) return std::nullopt;
    if ((body.size() + pad) % 4 != 0) return std::nullopt;
    return decode_unpadded(body, t);
}

std::optional<std::string> base64_decode_loose(std::string_view text) {
    static const auto t = table(kStd);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return decode_unpadded(text, t, true);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    static const auto t = table(kUrl);
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    // Padding, once present, must complete the group: "TQ" and "TQ==" pass, "TQ=" does not.
    if (pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;
    return decode_unpadded(body, t);
}

}  // namespace vorna::util
