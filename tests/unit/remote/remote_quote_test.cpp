// Quoting for the guests' PowerShell and cmd and decoding of guest output. POSIX
// quoting is util::sh_quote (shell_test.cpp); round trips of hostile values through
// a real sh over a real sshd are in remote_sshd_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "powershell_literals.hpp"
#include "remote/quote.hpp"

namespace remote = vorna::remote;

namespace {

TEST(PsQuote, AlwaysSingleQuotedWithQuotesDoubled) {
    EXPECT_EQ(remote::ps_quote(""), "''");
    EXPECT_EQ(remote::ps_quote("C:\\work"), "'C:\\work'");
    EXPECT_EQ(remote::ps_quote("O'Brien"), "'O''Brien'");
    EXPECT_EQ(remote::ps_quote("plain"), "'plain'");
    EXPECT_EQ(remote::ps_quote("$env:USERNAME"), "'$env:USERNAME'");
}

// PowerShell ends a single-quoted literal at any of five characters, not only at
// the ASCII quote: each is doubled, while the double quotes (ASCII and typographic)
// mean nothing inside the literal and stay single.
TEST(PsQuote, EveryCharacterPowerShellReadsAsASingleQuoteIsDoubled) {
    struct Case {
        std::string mark;
        bool doubled;
    } cases[] = {
        {"'", true},
        {"\u2018", true},  // left single quotation mark
        {"\u2019", true},  // right single quotation mark, the typographic apostrophe
        {"\u201A", true},  // single low-9 quotation mark
        {"\u201B", true},  // single high-reversed-9 quotation mark
        {"\"", false},
        {"\u201C", false},
        {"\u201D", false},
        {"\u201E", false},
        {"\u2032", false},  // prime: looks like one, is none
        {"\u201F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        const std::string mark = c.doubled ? c.mark + c.mark : c.mark;
        EXPECT_EQ(remote::ps_quote("Bob" + c.mark + "s notes.txt"), "'Bob" + mark + "s notes.txt'");
        EXPECT_EQ(remote::ps_quote(c.mark), "'" + mark + "'");
    }

    // Read back as PowerShell reads it, each value is one literal holding exactly
    // the value, and nothing of it is left outside to run.
    const std::vector<std::string> values = {
        "C:\\data\\a\u2019; Start-Process calc; \u2019.txt",
        "z\u2019,\u2019victim.txt\u2019,\u2019w",
        "\u2018\u2018\u2019\u201A\u201B''",
        "end\u201B",
        "\u201C$(Start-Process calc)\u201D",
        "'; Start-Process calc; '",
        "\xe2\u2019 a stray byte before the quote",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        const auto reading = vorna::test::read_ps_literals(remote::ps_quote(value));
        EXPECT_EQ(reading.literals, std::vector<std::string>{value});
        EXPECT_EQ(reading.outside, "");
        EXPECT_FALSE(reading.unterminated);
    }
    const auto list = vorna::test::read_ps_literals(remote::ps_quote_list({"a\u2019", "\u2018b"}));
    EXPECT_EQ(list.literals, (std::vector<std::string>{"a\u2019", "\u2018b"}));
    EXPECT_EQ(list.outside, ",");
}

TEST(CmdQuote, OnlyTextsWithSpecialCharactersAreQuoted) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a&b", "\"a&b\""},  {"a|b", "\"a|b\""}, {"a<b", "\"a<b\""}, {"a>b", "\"a>b\""},
        {"a^b", "\"a^b\""},  {"%x%", "\"%x%\""}, {"(x)", "\"(x)\""}, {"x!", "x!"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::cmd_quote(c.in), c.out) << c.in;
}

TEST(QuoteLists, PosixJoinedByBlanksPowerShellByCommas) {
    EXPECT_EQ(remote::sh_quote_list({"a", "b c", ""}), "a 'b c' ''");
    EXPECT_EQ(remote::ps_quote_list({"a", "it's"}), "'a','it''s'");
    EXPECT_EQ(remote::sh_quote_list({}), "");
    EXPECT_EQ(remote::ps_quote_list({}), "");
}

TEST(ConsoleDecoding, CodePage850MatchesAnIndependentDecoder) {
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b) bytes += static_cast<char>(b);
    std::string ours;
    remote::decode_console_bytes(bytes, ours);
    auto reference = vorna::testing::run_program(
        {"/usr/bin/python3", "-c",
         "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('cp850').encode('utf-8'))"},
        bytes);
    ASSERT_EQ(reference.code, 0);
    EXPECT_EQ(ours, reference.out);
}

TEST(ConsoleDecoding, StreamsAreUtf8WhenValidElseCodePage850AsAWhole) {
    std::string text;
    remote::decode_console_bytes("H\x82llo", text);
    EXPECT_EQ(text, "H\xc3\xa9llo");
    text.clear();
    remote::decode_console_bytes("\xff", text);
    EXPECT_EQ(text, "\xc2\xa0");
    text = "kept:";
    remote::decode_console_bytes("A", text);
    EXPECT_EQ(text, "kept:A");

    EXPECT_EQ(remote::decode_output("caf\xc3\xa9\n"), "caf\xc3\xa9\n");
    EXPECT_EQ(remote::decode_output("\x82\x41"), "\xc3\xa9" "A");
    // One invalid byte sends the whole stream through the code page: the two bytes
    // of the accented letter before it become two characters.
    EXPECT_EQ(remote::decode_output("caf\xc3\xa9\x82"), "caf\xe2\x94\x9c\xc2\xae\xc3\xa9");
    EXPECT_EQ(remote::decode_output(""), "");
}

}  // namespace
