// Text helpers of the guest commands: guest paths of either family, lines,
// character-counted cuts and the bastion's greeting. Counts are in characters
// (Unicode scalar values); a byte that is not UTF-8 counts as one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.hpp"

namespace vorna::remote {

// Joins POSIX guest path parts: a part starting with "/" restarts from the root;
// empty and "." pieces are dropped, ".." is kept; nothing left gives ".".
std::string posix_join(const std::vector<std::string>& parts);
// Joins Windows guest path parts: "/" counts as "\"; a part with a drive ("C:")
// restarts there, one starting with "\" restarts from the root of the drive.
std::string windows_join(const std::vector<std::string>& parts);
// The last component of a POSIX guest path; empty for "." and "/".
std::string posix_basename(std::string_view path);

// Lines ended by LF, CR LF or a lone CR, without their breaks; a final break
// starts no further line.
std::vector<std::string> split_lines(std::string_view text);
// The last line that holds more than blanks, trimmed: the answer word or number a
// guest command ends with. Empty when there is none.
std::string last_line(std::string_view text);
// The number of characters.
std::size_t char_count(std::string_view text);
// The longest prefix (suffix) of at most `n` characters.
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);

// A local name for a message: valid UTF-8 as it is, every other byte as \xNN.
std::string escaped_name(std::string_view bytes);

// The text without the bastion's greeting: when "Enjoy." lies within the first
// 8192 characters, everything up to and including the line feed after it goes
// (all of it when no line feed follows).
std::string strip_banner(std::string_view text);

// A stream of unknown length kept in bounded memory: its first `head` bytes, its
// last bytes (at least `tail` of them), and whether `needle` occurs in what came
// after the head.
class OutputWindow {
public:
    OutputWindow(std::size_t head, std::size_t tail, std::string needle = {});
    void feed(std::string_view chunk);
    // Nothing was dropped: `whole_text` is the stream.
    bool whole() const { return !dropped_; }
    std::string whole_text() const { return head_ + tail_; }
    const std::string& head() const { return head_; }
    // The kept end of the stream, from its first whole character on.
    std::string_view tail() const;
    bool needle_after_head() const { return needle_seen_; }
    // The stream when nothing was dropped, else its kept end.
    std::string kept() const { return dropped_ ? std::string(tail()) : whole_text(); }

private:
    std::size_t head_size_;
    std::size_t tail_size_;
    std::string needle_;
    std::string head_;
    std::string tail_;
    bool dropped_ = false;
    bool needle_seen_ = false;
};

// "-?\d+" and "[A-Za-z0-9+/]+={0,2}", compiled once and shared.
const util::Regex& integer_pattern();
const util::Regex& base64_pattern();

}  // namespace vorna::remote
