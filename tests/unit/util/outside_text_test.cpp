// Outside text (names, error bodies, page texts) on its way to a terminal or a
// log line: control characters are replaced, long details are cut with a mark.
#include <gtest/gtest.h>

#include <string>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace util = vorna::util;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(PrintableText, ControlCharactersAndBrokenBytesAreReplaced) {
    struct Case {
        const char* name;
        std::string in;
        std::string line;   // as one line
        std::string lines;  // line feeds kept
    } cases[] = {
        {"plain text", "desk-1 \u00e9\u65e5", "desk-1 \u00e9\u65e5", "desk-1 \u00e9\u65e5"},
        {"tab kept", "a\tb", "a\tb", "a\tb"},
        {"window title (OSC 0)", "\x1b]0;owned\x07x", R + "]0;owned" + R + "x", R + "]0;owned" + R + "x"},
        {"clipboard (OSC 52)", "\x1b]52;c;ZXZpbA==\x1b\\", R + "]52;c;ZXZpbA==" + R + "\\", R + "]52;c;ZXZpbA==" + R + "\\"},
        {"clear screen (CSI)", "\x1b[2J\x1b[H", R + "[2J" + R + "[H", R + "[2J" + R + "[H"},
        {"forged line", "ok\r\nerror: fake", "ok" + R + R + "error: fake", "ok" + R + "\nerror: fake"},
        {"bell, backspace, NUL", std::string("a\x07\x08\0b", 5), "a" + R + R + R + "b", "a" + R + R + R + "b"},
        {"DEL", "a\x7f" "b", "a" + R + "b", "a" + R + "b"},
        {"C1 CSI as a character", "a\u009b2Jb", "a" + R + "2Jb", "a" + R + "2Jb"},
        {"C1 NEL", "a\u0085b", "a" + R + "b", "a" + R + "b"},
        {"raw C1 byte", "a\x9b" "2J", "a" + R + "2J", "a" + R + "2J"},
        {"broken UTF-8", "a\xff\xc3", "a" + R + R, "a" + R + R},
        {"line feed alone", "a\nb", "a" + R + "b", "a\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::printable_text(c.in), c.line) << c.name;
        EXPECT_EQ(util::printable_text(c.in, true), c.lines) << c.name;
    }
}

TEST(PrintableText, CharactersThatShowNoGlyphOfTheirOwnAreEscaped) {
    // The direction controls reorder what follows them on the line ("evil\u202Egnp.exe"
    // shows as "evilexe.png"); they, and every other character without a glyph of its
    // own, are written as escapes. Visible text, right-to-left scripts included, stays.
    struct Case {
        const char* name;
        std::string in, shown;
    } cases[] = {
        {"left-to-right embedding", "a\u202Ab", "a\\u{202a}b"},
        {"right-to-left embedding", "a\u202Bb", "a\\u{202b}b"},
        {"pop directional formatting", "a\u202Cb", "a\\u{202c}b"},
        {"left-to-right override", "a\u202Db", "a\\u{202d}b"},
        {"right-to-left override", "evil\u202Egnp.exe", "evil\\u{202e}gnp.exe"},
        {"left-to-right isolate", "a\u2066b", "a\\u{2066}b"},
        {"right-to-left isolate", "a\u2067b", "a\\u{2067}b"},
        {"first strong isolate", "a\u2068b", "a\\u{2068}b"},
        {"pop directional isolate", "a\u2069b", "a\\u{2069}b"},
        {"left-to-right mark", "a\u200Eb", "a\\u{200e}b"},
        {"right-to-left mark", "a\u200Fb", "a\\u{200f}b"},
        {"Arabic letter mark", "a\u061Cb", "a\\u{61c}b"},
        {"line separator", "a\u2028b", "a\\u{2028}b"},
        {"paragraph separator", "a\u2029b", "a\\u{2029}b"},
        {"zero-width space", "a\u200Bb", "a\\u{200b}b"},
        {"byte order mark", "\uFEFFab", "\\u{feff}ab"},
        {"no-break space", "a\u00A0b", "a\\u{a0}b"},
        {"private use", "a\uE000b", "a\\u{e000}b"},
        {"unassigned", "a\U000E0080b", "a\\u{e0080}b"},
        {"Hebrew and Arabic letters", "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627",
         "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"},
        {"accents, wide, emoji, symbols", "e\u0301 \u65E5 \U0001F600 \u2713 \uFFFD",
         "e\u0301 \u65E5 \U0001F600 \u2713 \uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::printable_text(c.in), c.shown) << c.name;
        EXPECT_EQ(util::printable_text(c.in, true), c.shown) << c.name;
        EXPECT_EQ(util::printable_text(c.shown), c.shown) << c.name << ": cleaning again changes nothing";
    }
}

TEST(CutText, LongDetailsEndWithAMark) {
    EXPECT_EQ(util::cut_text("short", 10), "short");
    EXPECT_EQ(util::cut_text("exactly10!", 10), "exactly10!");
    EXPECT_EQ(util::cut_text("eleven chars", 10), "eleven cha\u2026 (cut from 12 bytes)");
    // Characters, not bytes: a multi-byte character is never split.
    EXPECT_EQ(util::cut_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026 (cut from 6 bytes)");
    const std::string five_mb(5 * 1024 * 1024, 'x');
    const std::string cut = util::cut_text(five_mb, util::kMaxDetailChars);
    EXPECT_EQ(cut, std::string(util::kMaxDetailChars, 'x') + "\u2026 (cut from 5242880 bytes)");
}

// A path in a message names that one path: a byte that is not text shows as
// itself escaped, never as U+FFFD, which would name another path that can exist.
TEST(ShownPath, APathThatIsNotPrintableTextIsEscapedByteForByte) {
    const std::string long_path = "/" + std::string(300, 'a');
    struct Case {
        const char* name;
        std::string in;
        std::string shown;
    } cases[] = {
        {"plain", "/home/ana/.config/vorna/vorna-vpn.conf", "/home/ana/.config/vorna/vorna-vpn.conf"},
        {"letters beyond ASCII and a backslash", "/tmp/\u00e9t\u00e9\\x", "/tmp/\u00e9t\u00e9\\x"},
        {"never cut", long_path, long_path},
        {"a byte that is not UTF-8", "/tmp/cfg\xff/vorna", "/tmp/cfg\\xff/vorna"},
        {"its look-alike stays itself", "/tmp/cfg\xEF\xBF\xBD/vorna", "/tmp/cfg\xEF\xBF\xBD/vorna"},
        {"an encoded surrogate", "/a\xed\xb3\xbf", "/a\\xed\\xb3\\xbf"},
        {"then every backslash is escaped too", "/a\\b\xc3", "/a\\\\b\\xc3"},
        {"a control character", "/a\x1b]0;x\x07", "/a\\u{1b}]0;x\\u{7}"},
        {"a line feed", "/a\nb", "/a\\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::shown_path(c.in), c.shown) << c.name;
}

TEST(LogLine, OutsideTextInAMessageCannotForgeLinesOrDriveTheTerminal) {
    EXPECT_EQ(vorna::log::format_line(vorna::log::Level::Info, "vorna::auth", "user \x1b]0;t\x07\nINFO fake: x"),
              "INFO vorna.auth: user " + R + "]0;t" + R + R + "INFO fake: x\n");
}
