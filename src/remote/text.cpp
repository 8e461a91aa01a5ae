/*
 * Text helpers for guest paths and guest output, working on bytes in memory alone. The path
 * functions rebuild a path from its segments, while the output functions cut text by characters or
 * by lines, so what they return does not end inside a valid UTF-8 sequence. `OutputWindow` is the
 * one part with state: chunks are fed in stream order, fill a fixed head first and then a sliding
 * tail, and are searched for a needle on the way. Bytes that are not valid UTF-8 are tolerated
 * throughout, counted as one character each or written as an escape.
 */
#include "remote/text.hpp"

#include <algorithm>

#include <utf8proc.h>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

constexpr std::size_t kBannerWindow = 8192;  // characters searched for the greeting

// The pieces are views into `text`, which must outlive them. Neighbouring separators give empty
// pieces, and an empty text gives one empty piece, so both joins filter them out.
std::vector<std::string_view> split_at(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length in bytes of the character at byte `i`; a byte that starts no valid
// character counts as one.
std::size_t char_length(std::string_view text, std::size_t i) {
    std::int32_t cp;
    return util::decode_utf8(text, i, cp);
}

// Byte offset after the first `n` characters (or the text's size).
std::size_t offset_after_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        i += char_length(text, i);
    }
    return i;
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        i += char_length(text, i);
    }
    return count;
}

// A part that starts with "/" discards everything before it: {"a", "/b/", "./c"} gives "/b/c".
// Empty and "." segments vanish, but ".." is kept as written, since resolving it without the guest
// could be wrong where a folder is a link.
std::string posix_join(const std::vector<std::string>& parts) {
    std::vector<std::string_view> segments;
    bool absolute = false;
    for (const auto& part : parts) {
        if (!part.empty() && part.front() == '/') {
            segments.clear();
            absolute = true;
        }
        for (auto piece : split_at(part, '/')) {
            if (!piece.empty() && piece != ".") segments.push_back(piece);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) joined += '/';
        joined += segments[i];
    }
    if (absolute) return "/" + joined;
    return joined.empty() ? "." : joined;
}

// Follows the parts from left to right, with later ones overriding earlier: {"C:/work", "a/b"}
// gives "C:\work\a\b", and {"C:\x", "\y"} gives "C:\y", because a rooted part drops the segments
// but keeps the drive.
std::string windows_join(const std::vector<std::string>& parts) {
    std::string drive;
    // Owned strings, not views as in `posix_join`: the pieces point into `part`, which is gone
    // after each round of the loop.
    std::vector<std::string> segments;
    bool rooted = false;
    for (const auto& raw : parts) {
        std::string part = raw;
        for (char& c : part) {
            if (c == '/') c = '\\';
        }
        std::string_view rest = part;
        if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
            drive = std::string(rest.substr(0, 2));
            segments.clear();
            // The root belongs to the earlier drive. Without this reset, {"\x", "C:y"} would
            // become "C:\y" instead of the drive-relative "C:y".
            rooted = false;
            rest.remove_prefix(2);
        }
        if (!rest.empty() && rest.front() == '\\') {
            segments.clear();
            rooted = true;
        }
        for (auto piece : split_at(rest, '\\')) {
            if (!piece.empty() && piece != ".") segments.emplace_back(piece);
        }
    }
    std::string out = drive;
    if (rooted) out += '\\';
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '\\';
        out += segments[i];
    }
    return out.empty() ? "." : out;
}

// Joining first normalises the path, so a trailing slash does no harm: "a/b/" gives "b". A path
// that names no entry ("", ".", "/") gives an empty string.
std::string posix_basename(std::string_view path) {
    const std::string joined = posix_join({std::string(path)});
    if (joined == "." || joined == "/") return {};
    const auto slash = joined.rfind('/');
    return slash == std::string::npos ? joined : joined.substr(slash + 1);
}

// Trimming the whole text first drops trailing blank lines, so "x\r\nYES \r\n\r\n" gives "YES".
// Blank text gives an empty string.
std::string last_line(std::string_view text) {
    const auto lines = split_lines(util::trim_unicode_space(text));
    return lines.empty() ? std::string() : std::string(util::trim_unicode_space(lines.back()));
}

// LF, CR and CRLF each end a line. Blank lines inside the text are kept, but a final line end adds
// no empty line: "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.emplace_back(text.substr(start, i - start));
        // Takes the LF of a CRLF together with its CR; otherwise each such pair would add an empty
        // line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string first_chars(std::string_view text, std::size_t n) {
    return std::string(text.substr(0, offset_after_chars(text, n)));
}

// Walks from the front, since characters vary in length: of 10 characters with `n` 3, the first 7
// are skipped.
std::string last_chars(std::string_view text, std::size_t n) {
    const std::size_t total = char_count(text);
    if (total <= n) return std::string(text);
    return std::string(text.substr(offset_after_chars(text, total - n)));
}

std::string strip_banner(std::string_view text) {
    const std::string_view window = text.substr(0, offset_after_chars(text, kBannerWindow));
    const auto at = window.find("Enjoy.");
    if (at == std::string_view::npos) return std::string(text);
    // Searched in the whole text, not the window, as the greeting's line may end beyond it. With
    // no line end after the greeting, nothing follows it and the result is empty.
    const auto newline = text.find('\n', at);
    if (newline == std::string_view::npos) return {};
    return std::string(text.substr(newline + 1));
}

// The tail is at least as long as the needle, so a cut in `feed` cannot drop the start of a needle
// whose rest is still to come.
OutputWindow::OutputWindow(std::size_t head, std::size_t tail, std::string needle)
    : head_size_(head), tail_size_(std::max<std::size_t>(tail, needle.size())), needle_(std::move(needle)) {}

void OutputWindow::feed(std::string_view chunk) {
    // A chunk may be split: with 8 of 10 head bytes filled, a chunk of 5 gives 2 to the head and 3
    // to the tail.
    const std::size_t into_head = std::min(chunk.size(), head_size_ - head_.size());
    head_.append(chunk.substr(0, into_head));
    chunk.remove_prefix(into_head);
    if (chunk.empty()) return;
    // The needle may straddle chunks: search from the end of what is already kept.
    const std::size_t before = tail_.size();
    tail_.append(chunk);
    if (!needle_.empty() && !needle_seen_) {
        // Steps back one byte less than the needle's length, enough for a match that ends in the
        // new chunk. With 20 bytes kept and a needle of 5, the search starts at 16.
        const std::size_t from = before >= needle_.size() ? before - needle_.size() + 1 : 0;
        needle_seen_ = tail_.find(needle_, from) != std::string::npos;
        if (before == 0 && !head_.empty()) {
            // Across the end of the head.
            const std::size_t n = needle_.size() - 1;
            // At most `n` bytes from either side, one fewer than the needle has, so a match here
            // must use bytes of both.
            const std::string seam = head_.substr(head_.size() - std::min(n, head_.size())) + tail_.substr(0, n);
            needle_seen_ = needle_seen_ || seam.find(needle_) != std::string::npos;
        }
    }
    // Cut back only once twice the span is kept, so each byte is moved a few times at most.
    if (tail_.size() > 2 * tail_size_) {
        tail_.erase(0, tail_.size() - tail_size_);
        dropped_ = true;
    }
}

// A view into the window's own buffer, valid until the next `feed`. It may hold up to twice the
// tail size, as cuts are put off.
std::string_view OutputWindow::tail() const {
    std::string_view kept = tail_;
    if (!dropped_) return kept;
    // A cut may fall inside a UTF-8 sequence: its continuation bytes go.
    std::size_t skip = 0;
    while (skip < 3 && skip < kept.size() && (static_cast<unsigned char>(kept[skip]) & 0xC0) == 0x80) ++skip;
    return kept.substr(skip);
}

// Compiled once, on the first call, then shared. The pattern has no anchors, so whether the whole
// text must be a number depends on how the caller matches.
const util::Regex& integer_pattern() {
    static const util::Regex pattern = *util::Regex::compile("-?\\d+");
    return pattern;
}

const util::Regex& base64_pattern() {
    static const util::Regex pattern = *util::Regex::compile("[A-Za-z0-9+/]+={0,2}");
    return pattern;
}

// Makes a name printable as UTF-8: the bytes 61 FF 62 become `a\xFF`, then `b`. A backslash
// already in the name is copied unchanged, so the result is for display and cannot be turned back
// reliably.
std::string escaped_name(std::string_view bytes) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    const auto size = static_cast<utf8proc_ssize_t>(bytes.size());
    for (utf8proc_ssize_t pos = 0; pos < size;) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p + pos, size - pos, &c);
        if (n <= 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(p[pos]));
            // Moves on by a single byte, so a valid character right after a bad byte is still
            // decoded.
            ++pos;
            continue;
        }
        out.append(bytes.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n)));
        pos += n;
    }
    return out;
}

}  // namespace vorna::remote
