// Guest paths, "~" expansion, lines, character cuts and the bastion's greeting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_override.hpp"
#include "remote/text.hpp"
#include "util/paths.hpp"

namespace remote = vorna::remote;
namespace util = vorna::util;
using vorna::test::EnvOverride;

namespace {

using Parts = std::vector<std::string>;

// A part that starts with a slash throws away what came before it, so "home" is lost to "/srv". A
// ".." stays as written: dropping it together with the piece before could name another directory
// where that piece is a symbolic link.
TEST(PosixJoin, AbsolutePartsRestartAndEmptyOrDotPiecesGo) {
    struct Case {
        Parts parts;
        std::string out;
    } cases[] = {
        {{"home", "/srv", "a/./b//c"}, "/srv/a/b/c"},
        {{}, "."},
        {{"/"}, "/"},
        {{"jobs", "run.sh"}, "jobs/run.sh"},
        {{"a", "..", "b"}, "a/../b"},
        {{"", "."}, "."},
        {{"/x/", "y/"}, "/x/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::posix_join(c.parts), c.out);
}

// A root without a drive keeps the drive already reached: "C:\work" then "\top" gives "C:\top". A
// bare "C:" takes no separator after it, because "C:x" is relative to the drive's current
// directory while "C:\x" starts at its root.
TEST(WindowsJoin, DrivesAndRootsRestartAndSlashesBecomeBackslashes) {
    struct Case {
        Parts parts;
        std::string out;
    } cases[] = {
        {{"C:/work", "jobs"}, "C:\\work\\jobs"},
        {{"C:", "x"}, "C:x"},
        {{"a", "D:\\y"}, "D:\\y"},
        {{"\\", "x"}, "\\x"},
        {{}, "."},
        {{"C:\\work\\", ".\\a", "b/c"}, "C:\\work\\a\\b\\c"},
        {{"C:\\work", "\\top"}, "C:\\top"},
        {{"c:"}, "c:"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::windows_join(c.parts), c.out);
}

// Trailing slashes are passed over before the last component is taken. A path made only of the
// root or of "." has no component, hence the empty result.
TEST(PosixBasename, LastComponentOrEmpty) {
    EXPECT_EQ(remote::posix_basename("/srv/app/run.sh/"), "run.sh");
    EXPECT_EQ(remote::posix_basename("/"), "");
    EXPECT_EQ(remote::posix_basename("."), "");
    EXPECT_EQ(remote::posix_basename("file"), "file");
}

TEST(ExpandHome, OnlyALeadingTildeOrTildeSlash) {
    EnvOverride home("HOME", "/home/tester");
    EXPECT_EQ(util::expand_home("~"), "/home/tester");
    EXPECT_EQ(util::expand_home("~/a/b"), "/home/tester/a/b");
    EXPECT_EQ(util::expand_home("~other/a"), "~other/a");
    EXPECT_EQ(util::expand_home("a/~/b"), "a/~/b");
    EXPECT_EQ(util::expand_home("/abs"), "/abs");
    // With a HOME that ends in a slash the join must still hold a single one, so "~/x" does not
    // become "/home/tester//x".
    EnvOverride slash("HOME", "/home/tester/");
    EXPECT_EQ(util::expand_home("~/x"), "/home/tester/x");
}

// A terminator ends a line and does not open another: "a\n" is one line, "\n" one empty line, and
// empty text none. CR LF counts once, so "a\r\nb\rc\n\nd" has five lines, the fourth of them
// empty.
TEST(SplitLines, LfCrLfAndLoneCrEndLines) {
    struct Case {
        std::string text;
        Parts lines;
    } cases[] = {
        {"", {}},
        {"a\n", {"a"}},
        {"a", {"a"}},
        {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
        {"\n", {""}},
        {"x\r", {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::split_lines(c.text), c.lines) << c.text;
}

TEST(CharacterCuts, CountCharactersNotBytes) {
    // Four characters in six bytes, so a cut that counted bytes would split an accented letter or
    // return too little.
    const std::string text = "\xc3\xa9t\xc3\xa9!";  // "été!"
    EXPECT_EQ(remote::first_chars(text, 1), "\xc3\xa9");
    EXPECT_EQ(remote::first_chars(text, 2), "\xc3\xa9t");
    EXPECT_EQ(remote::first_chars(text, 10), text);
    EXPECT_EQ(remote::last_chars(text, 2), "\xc3\xa9!");
    EXPECT_EQ(remote::last_chars(text, 0), "");
    EXPECT_EQ(remote::last_chars(text, 4), text);
}

// The cut runs to the end of the line that holds "Enjoy.", so " your stay" goes as well. With no
// line break after the word nothing is left.
TEST(StripBanner, RemovesTheGreetingWithinTheFirst8192Characters) {
    EXPECT_EQ(remote::strip_banner("Welcome to the bastion.\nEnjoy.\nreal output\n"), "real output\n");
    EXPECT_EQ(remote::strip_banner("no greeting here\n"), "no greeting here\n");
    EXPECT_EQ(remote::strip_banner("Hi. Enjoy."), "");
    EXPECT_EQ(remote::strip_banner("Enjoy. your stay\nrest"), "rest");

    // Characters, not bytes: 8186 two-byte characters and "Enjoy." end exactly at 8192.
    std::string wide;
    for (int i = 0; i < 8186; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(remote::strip_banner(wide + "Enjoy.\nout"), "out");
    // One character more and the word no longer lies within the window.
    EXPECT_EQ(remote::strip_banner("x" + wide + "Enjoy.\nout"), "x" + wide + "Enjoy.\nout");
}

TEST(OutputWindow, KeepsTheHeadAndTheEndAndFindsTheNeedleAcrossEveryCut) {
    // A head of 4 bytes, an end of 8 (up to 16 kept between cuts), the needle "@@".
    struct Case {
        const char* what;
        std::string stream;
        std::size_t piece;  // bytes fed at a time
        bool whole;
        std::string head;
        // In the flood case the first 100 bytes are cut to 8, then "end" makes 11; that is within
        // 16, so no second cut follows and all 11 stay.
        std::string kept;  // the stream itself when whole
        // A match counts once it reaches past the head: "ab@@" lies wholly inside the 4 bytes and
        // gives false, while in "abc@@" the second "@" is the fifth byte and gives true.
        bool needle;       // after the head
    } cases[] = {
        {"short: all of it", "abcdefghij", 3, true, "abcd", "abcdefghij", false},
        {"needle within the head only", "ab@@cdefgh", 4, true, "ab@@", "ab@@cdefgh", false},
        {"needle across the head's end", "abc@@defgh", 1, true, "abc@", "abc@@defgh", true},
        {"needle across two pieces", std::string(40, 'x') + "@@" + std::string(40, 'y'), 41, false, "xxxx",
         std::string(8, 'y'), true},
        {"a flood without the needle", std::string(100, 'x') + "end", 100, false, "xxxx", "xxxxxxxxend", false},
        // The cut falls inside a two-byte character: its second byte goes too.
        {"the end from a whole character", std::string(30, 'x') + "\xc3\xa9" + "abcdefg", 39, false, "xxxx",
         "abcdefg", false},
    };
    for (const auto& c : cases) {
        remote::OutputWindow window(4, 8, "@@");
        // The last piece may be shorter, since substr stops at the end of the stream: 10 bytes in
        // pieces of 3 arrive as 3, 3, 3 and 1.
        for (std::size_t at = 0; at < c.stream.size(); at += c.piece) {
            window.feed(std::string_view(c.stream).substr(at, c.piece));
        }
        EXPECT_EQ(window.whole(), c.whole) << c.what;
        EXPECT_EQ(window.head(), c.head) << c.what;
        EXPECT_EQ(window.kept(), c.kept) << c.what;
        EXPECT_EQ(window.needle_after_head(), c.needle) << c.what;
    }
}

// Group 0 is the whole match: the sign belongs to the number and the "=" padding to the base64
// text, while the blanks around them do not.
TEST(Patterns, IntegerAndBase64) {
    EXPECT_EQ(remote::integer_pattern().capture("exit -12 now", 0), "-12");
    EXPECT_FALSE(remote::integer_pattern().is_match("none"));
    EXPECT_EQ(remote::base64_pattern().capture("  aGVsbG8= \n", 0), "aGVsbG8=");
}

}  // namespace
