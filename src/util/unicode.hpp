// Unicode helpers over UTF-8 text (utf8proc; locale-free).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::util {

// The text without Unicode white space (the White_Space property) at either end.
// Bytes that are not valid UTF-8 count as text.
std::string_view trim_unicode_space(std::string_view text);

// Decodes the character at byte `i` into `cp` and returns its length in bytes; a
// byte that starts no valid character stands for itself (length 1, `cp` = -1).
std::size_t decode_utf8(std::string_view text, std::size_t i, std::int32_t& cp);

// Bytes as UTF-8, each malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8 (no stray, overlong or surrogate encodings).
bool valid_utf8(std::string_view text);

// Length in characters (Unicode scalar values); nothing when the text is not UTF-8.
std::optional<std::size_t> char_count(std::string_view text);

// The text lower-cased by the full Unicode mapping, as Python's str.lower does it:
// capital I with dot above becomes "i" and a combining dot, and a capital sigma at the
// end of a word becomes the final sigma; bytes that are not UTF-8 are kept as they are.
// Every comparison of names, and every filter, ignores case through this.
std::string lowercase(std::string_view text);

}  // namespace vorna::util

namespace vorna::util {

// Outside text made safe to show on a terminal or in a log line: every control
// character (C0 but tab, and line feed when `keep_line_feeds`; DEL; C1) and every
// byte that is not part of valid UTF-8 becomes U+FFFD, so the text can neither
// move the cursor, set a window title or the clipboard, clear the screen nor
// start a line of its own. Every other character that is not shown as a glyph of
// its own is written as the escape \u{hex}: the format characters (among them the
// direction marks, embeddings, overrides and isolates that reorder a line), the
// line and paragraph separators, the spaces but the ASCII one, and private-use,
// surrogate and unassigned code points; the characters kept are those Python's
// str.isprintable keeps (letters, marks, numbers, punctuation, symbols, the space).
std::string printable_text(std::string_view text, bool keep_line_feeds = false);

// At most `max_chars` characters (Unicode scalar values) of the text; a text that
// was longer ends with "… (cut from {N} bytes)".
std::string cut_text(std::string_view text, std::size_t max_chars);

// Error details taken from an answer body are cut to this many characters.
inline constexpr std::size_t kMaxDetailChars = 1000;

// Characters by what they look like: C0, DEL and C1 controls; and every character
// that Python's str.isprintable calls not printable (those controls, format and
// separator characters such as U+202E, U+2028, U+200B and U+FEFF, surrogates,
// unassigned and private-use code points, every space but the ASCII one), by
// utf8proc's data.
bool is_control(std::int32_t cp);
bool is_not_printable(std::int32_t cp);

// The text with backslash escapes for the backslash, for `quote` unless it is NUL,
// for tab, CR, LF and NUL by name, and for every other character `hidden` picks as
// \u{hex} (lowercase); every other character stays as it is, and so does every byte
// that is not UTF-8 unless `bytes` asks for it as \xhh (lowercase).
std::string escaped(std::string_view text, bool (*hidden)(std::int32_t), char quote = '\0', bool bytes = false);

// A caller's text repeated in a message: cut to this many characters, with what is
// not printable escaped, so that a name or URL of any size or content shows as one
// readable piece.
inline constexpr std::size_t kMaxShownChars = 200;
std::string shown_text(std::string_view text);
// The same between double quotes, a double quote in it escaped too (\"), so that
// the quotes around it are the only ones that stand alone.
std::string shown_quoted(std::string_view text);

// A local path named in a message: as it is when it is UTF-8 text with every
// character printable, otherwise escaped (`escaped`, with each byte that is not
// UTF-8 as \xhh), so that the message names the very path it means and never one
// that merely looks like it; never cut.
std::string shown_path(std::string_view path);

}  // namespace vorna::util
