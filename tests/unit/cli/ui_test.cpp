// Terminal output: widths, tables, quoting, routing, marks, spinner and prompts.
// Prompts run against a real pseudo-terminal on standard input (or a pipe, for the
// no-terminal cases); standard output and error are captured in files.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/ui/ui.hpp"
#include "std_streams.hpp"

namespace ui = vorna::cli::ui;
using vorna::test::Capture;
using vorna::test::FdSwap;
using vorna::test::PipeStdin;
using vorna::test::Pty;
using ui::Row;

namespace {

const std::string kGreen = "\x1b[32m";
const std::string kBold = "\x1b[1m";
const std::string kReset = "\x1b[0m";

}  // namespace

TEST(CellWidth, CountsWhatTheTerminalShows) {
    struct Case {
        std::string cell;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"NAME", 4},
        {"with blank", 10},
        {"\xe6\x97\xa5\xe6\x9c\xac", 4},                      // two East Asian wide characters
        {kGreen + "Started" + kReset, 7},                       // colour codes count zero
        {"e\xcc\x81", 1},                                       // combining accent counts zero
        {"\xc2\x9b" "31mX", 1},                                 // the one-character CSI form
        {"\x1b]8;;https://x\x07link\x1b]8;;\x07", 4},           // a hyperlink escape
        {"\xc3\xa9t\xc3\xa9", 3},
    };
    std::vector<std::string> cells;
    for (const auto& c : cases) cells.push_back(c.cell);
    std::vector<std::size_t> widths{99};  // appends after what the caller has
    ui::cell_width(cells, widths);
    ASSERT_EQ(widths.size(), cells.size() + 1);
    EXPECT_EQ(widths[0], 99u);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(widths[i + 1], cases[i].width) << i;
}

TEST(Table, ColumnsAlignWithoutTrailingBlanks) {
    Row header{"NAME", "STATE"};
    std::vector<Row> rows{{"a", "Started"}, {"long-name", "Stopped"}};
    auto plain = ui::format_table(header, rows, false);
    EXPECT_EQ(plain, (std::vector<std::string>{"NAME       STATE", "a          Started", "long-name  Stopped"}));

    auto styled = ui::format_table(header, rows, true);
    EXPECT_EQ(styled[0], kBold + "NAME" + kReset + "       " + kBold + "STATE" + kReset);
    EXPECT_EQ(styled[1], plain[1]);

    // Wide cells line up by their display width; a cell's own colour codes are text.
    auto wide = ui::format_table({"N", "X"}, {{"\xe6\x97\xa5\xe6\x9c\xac", "1"}, {kGreen + "ok" + kReset, "2"}}, false);
    EXPECT_EQ(wide[0], "N" + std::string(12, ' ') + "X");
    EXPECT_EQ(wide[1], "\xe6\x97\xa5\xe6\x9c\xac" + std::string(9, ' ') + "1");
    EXPECT_EQ(wide[2], "\ufffd[32mok\ufffd[0m  2");
}

// A cell is outside text: none of its escape sequences reaches the terminal, colour
// and attribute sequences included (a name that hides the rest of its row, blinks or
// reverses it), on a terminal or not; only the table's own style does.
TEST(Table, CellsCarryNoEscapeSequenceOfTheirOwn) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string cell, shown;
    } cases[] = {
        {"prod\x1b[8m-attacker", "prod" + R + "[8m-attacker"},  // concealed
        {"\x1b[30;40mblack", R + "[30;40mblack"},
        {"\x1b[5;7mblink", R + "[5;7mblink"},
        {kGreen + "ok" + kReset, R + "[32mok" + R + "[0m"},
        {"\x1b]0;title\x07", R + "]0;title" + R},
        {"\x1b[2J\x1b[Hx", R + "[2J" + R + "[Hx"},
        {"\xc2\x9b" "31mred", R + "31mred"},  // the one-character CSI
        {"line\nbreak\r", "line" + R + "break" + R},
        {"lab\u202e1", "lab\\u{202e}1"},  // a direction control cannot reorder the row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        for (bool styled : {false, true}) {
            auto lines = ui::format_table({"NAME", "STATE"}, {{c.cell, "Stopped"}, {"x", c.cell}}, styled);
            ASSERT_EQ(lines.size(), 3u);
            const std::string header = styled ? kBold + "NAME" + kReset : std::string("NAME");
            EXPECT_TRUE(lines[0].starts_with(header)) << lines[0];
            EXPECT_TRUE(lines[1].starts_with(c.shown + "  ")) << lines[1];
            EXPECT_TRUE(lines[1].ends_with("  Stopped")) << lines[1];
            EXPECT_TRUE(lines[2].ends_with("  " + c.shown)) << lines[2];
            for (std::size_t i = 1; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << lines[i];
                EXPECT_EQ(lines[i].find("\xc2\x9b"), std::string::npos) << lines[i];
            }
        }
    }
}

TEST(TextHelpers, QuoteTruncateAndLabels) {
    EXPECT_EQ(ui::quote("abc"), "'abc'");
    EXPECT_EQ(ui::quote("it's"), "\"it's\"");
    EXPECT_EQ(ui::quote("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(ui::quote(""), "''");

    EXPECT_EQ(ui::truncate("abcdefghij", 8), "abcdefg\u2026");
    EXPECT_EQ(ui::truncate("abcdefgh", 8), "abcdefgh");
    EXPECT_EQ(ui::truncate("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\u2026");  // counts characters, not bytes
    EXPECT_EQ(ui::truncate("abc", 0), "\u2026");

    EXPECT_EQ(ui::select_label({"a  (Started)", "b"}), (std::vector<std::string>{"\"a  (Started)\"", "\"b\""}));
    // A label is one line, whatever the name in it holds.
    EXPECT_EQ(ui::select_label({"a\n  2. b\u2067"}), (std::vector<std::string>{"\"a\ufffd  2. b\\u{2067}\""}));
    EXPECT_EQ(ui::one_line("x\r\n  ID   : m\u202e"), "x\ufffd\ufffd  ID   : m\\u{202e}");
}

TEST(Output, StylesOnlyOnATerminal) {
    EXPECT_EQ(ui::styled_if_tty("x", ui::Style::red(), true), "\x1b[31mx" + kReset);
    EXPECT_EQ(ui::styled_if_tty("x", ui::Style::red(), false), "x");
    EXPECT_EQ(ui::styled_if_tty("x", std::nullopt, true), "x");

    std::string file_text, tty_text;
    bool running = true;
    {
        Capture out(STDOUT_FILENO);
        ui::Spinner sp("working");  // stdout is a file: draws nothing
        ui::succeed(sp, "done");
        running = sp.is_running();
        ui::print_line("styled", ui::Style::bold());
        file_text = out.text();
    }
    {
        Pty pty;
        FdSwap err(STDERR_FILENO, pty.slave());
        ui::Spinner sp("working");
        ui::fail(sp, "broke");
        ui::eprint_line("plain", std::nullopt);
        tty_text = pty.drain();
    }
    EXPECT_FALSE(running);
    EXPECT_EQ(file_text, "\u2713 done\nstyled\n");
    // The terminal turns "\n" into "\r\n"; only the mark is coloured.
    EXPECT_NE(tty_text.find("\x1b[31m\u2717" + kReset + " broke\r\n"), std::string::npos) << tty_text;
    EXPECT_NE(tty_text.find("plain\r\n"), std::string::npos);
}

TEST(Output, RoutingSendsMessagesToStandardError) {
    std::string out_text, err_text;
    bool confirmed = false, got_line = true;
    {
        Capture out(STDOUT_FILENO);
        Capture err(STDERR_FILENO);
        {
            ui::RouteToStderr routed;
            ui::print_line("message");
            ui::Spinner sp("x");
            ui::succeed(sp, "ok");
            ui::print_table({"A", "B"}, {{"1", "2"}});
            PipeStdin in("");
            confirmed = ui::confirm("Sure?", false);  // not a terminal: the default, nothing printed
            got_line = ui::read_line("prompt> ").value().has_value();
        }
        ui::print_line("after");
        out_text = out.text();
        err_text = err.text();
    }
    EXPECT_FALSE(confirmed);
    EXPECT_FALSE(got_line);
    EXPECT_FALSE(ui::stdout_to_stderr.load());
    EXPECT_EQ(out_text, "prompt> after\n");  // the prompt still goes to standard output
    EXPECT_EQ(err_text, "message\n\u2713 ok\nA  B\n1  2\n");
}

TEST(Output, OutsideTextCannotDriveTheTerminal) {
    const std::string R = "\xEF\xBF\xBD";
    const std::string evil = "n\x1b]0;t\x07\r\nx";
    const std::string shown = "n" + R + "]0;t" + R + R + R + "x";       // one line
    const std::string message = "n" + R + "]0;t" + R + R + "\nx";      // the caller's line breaks stay
    std::string out_text, err_text, tty_text;
    {
        Capture out(STDOUT_FILENO);
        Capture err(STDERR_FILENO);
        ui::print_line(evil);
        ui::print_line(evil, ui::Style::bold());
        ui::print_plain("a\x1b[2J\nb");  // data: its line feeds stay
        ui::eprint_line(evil);
        ui::eprint_plain(evil);
        ui::Spinner sp("s");
        ui::succeed(sp, evil);
        ui::fail(sp, evil);
        ui::print_table({"NAME", "STATE"}, {{evil, "Started"}});
        out_text = out.text();
        err_text = err.text();
    }
    {
        Pty pty;
        FdSwap o(STDOUT_FILENO, pty.slave());
        ui::print_table({"NAME"}, {{evil}});
        ui::print_plain("a\rb");
        tty_text = pty.drain();
    }
    // Message lines are cleaned wherever they go; data written plain stays exact
    // in a file and is cleaned (line feeds kept) only on a terminal.
    EXPECT_EQ(out_text, message + "\n" + message + "\na\x1b[2J\nb\n\u2713 " + shown + "\nNAME        STATE\n" + shown +
                            "  Started\n")
        << out_text;
    EXPECT_EQ(err_text, message + "\n" + evil + "\n\u2717 " + shown + "\n") << err_text;
    EXPECT_EQ(tty_text.find("\x1b]"), std::string::npos) << tty_text;
    EXPECT_NE(tty_text.find("a" + R + "b"), std::string::npos) << tty_text;
    EXPECT_NE(tty_text.find(kBold + "NAME" + kReset), std::string::npos) << "our own styles stay";
}

TEST(Spinner, AnimatesOnATerminalAndClearsItsLine) {
    Pty pty;
    std::string first, second, third;
    bool running_after_finish = true, running_after_start = false;
    {
        FdSwap out(STDOUT_FILENO, pty.slave());
        ui::Spinner sp("Resolving desktop...");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Wait for the second frame, drawn by the spinner's own timer.
        while (first.find("\u2819") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            first += pty.drain(100);

        sp.set_message("Fetching");
        ui::print_line("a line");  // clears the live line before writing
        sp.finish();
        running_after_finish = sp.is_running();
        second = pty.drain();

        sp.start();  // can run again with its message
        running_after_start = sp.is_running();
        third = pty.drain();
    }
    EXPECT_NE(first.find("\x1b[32m\u280B" + kReset + " \x1b[36mResolving desktop..." + kReset), std::string::npos)
        << first;
    EXPECT_NE(first.find("\u2819"), std::string::npos);
    EXPECT_FALSE(running_after_finish);
    EXPECT_NE(second.find("\r\x1b[2Ka line\r\n"), std::string::npos) << second;
    // Whatever the spinner drew last is cleared again: nothing of it stays on the line.
    auto last_draw = second.rfind("\x1b[36m");
    EXPECT_TRUE(last_draw == std::string::npos || second.rfind("\r\x1b[2K") > last_draw) << second;
    EXPECT_TRUE(running_after_start);
    EXPECT_NE(third.find("Fetching"), std::string::npos);
}

// Runs prompts with standard input on a pseudo-terminal and standard output in a
// file; the assertions run after both are back.
class Prompts : public ::testing::Test {
protected:
    Pty pty;
    std::string out;

    template <class F>
    auto ask(F f) {
        FdSwap in(STDIN_FILENO, pty.slave());
        Capture capture(STDOUT_FILENO);
        auto r = f();
        out += capture.text();
        return r;
    }
};

TEST_F(Prompts, NumberAsksAgainUntilInRange) {
    pty.type("\n+2\n0\n4\n-1\n2x\n99999999999999999999\n3\n");
    auto number = [] { return ui::prompt_number("Select", 3, 1); };
    EXPECT_EQ(ask(number).value(), 1u);
    EXPECT_EQ(ask(number).value(), 2u);
    EXPECT_EQ(ask(number).value(), 3u);
    std::string again = "Please enter a number between 1 and 3\n";
    std::size_t count = 0;
    for (auto p = out.find(again); p != std::string::npos; p = out.find(again, p + 1)) ++count;
    EXPECT_EQ(count, 5u) << out;
    EXPECT_TRUE(out.starts_with("Select (1-3) [1]: Select (1-3) [1]: ")) << out;
    EXPECT_EQ(ask([] { return ui::prompt_number("Select", 0, 1); }).error().fmt(), "nothing to select from");
}

TEST_F(Prompts, ConfirmReadsYesAndNo) {
    struct Case {
        const char* answer;
        bool default_yes;
        bool expected;
    } cases[] = {
        {"Y\n", false, true},   {"  yes \n", false, true}, {"YES\n", false, true}, {"\n", false, false},
        {"n\n", true, false},   {"sure\n", false, false},  {"\n", true, true},     {"yep\n", true, false},
    };
    for (const auto& c : cases) {
        pty.type(c.answer);
        EXPECT_EQ(ask([&] { return ui::confirm("Delete?", c.default_yes); }), c.expected) << c.answer;
    }
    EXPECT_TRUE(out.starts_with("Delete? [y/N] Delete? [y/N] Delete? [y/N] Delete? [y/N] Delete? [Y/n] ")) << out;
}

TEST_F(Prompts, TextTrimsAndFallsBackToTheDefault) {
    pty.type("  answer \t\n\n\r\n");
    EXPECT_EQ(ask([] { return ui::prompt_text("Name", ""); }).value(), "answer");
    EXPECT_EQ(ask([] { return ui::prompt_text("Name", "dflt"); }).value(), "dflt");
    EXPECT_EQ(ask([] { return ui::prompt_text("Name", ""); }).value(), "");
    EXPECT_EQ(out, "Name: Name [dflt]: Name: ");
}

TEST_F(Prompts, SelectListsItemsAndReturnsTheIndex) {
    pty.type("2\n");
    auto chosen = ask([] {
        // A name holding a line feed cannot add an item of its own to the menu.
        return ui::select("Multiple desktops match 'web':", {"web1  (Started)", "web2\n  3. web3  (Stopped)"}, "web",
                          "desktop");
    });
    EXPECT_EQ(chosen.value(), 1u);
    EXPECT_EQ(out, "Multiple desktops match 'web':\n  1. web1  (Started)\n  2. web2\ufffd  3. web3  (Stopped)\n"
                   "Select (1-2) [1]: ");
}

TEST_F(Prompts, EndOfInputEndsTextAndConfirm) {
    pty.type("\x04");  // end of input on an empty line
    EXPECT_EQ(ask([] { return ui::prompt_text("Name", "x"); }).error().fmt(), "EOF while reading a prompt");
    pty.type("\x04");
    EXPECT_FALSE(ask([] { return ui::confirm("Go?", true); }));  // end of input answers no, whatever the default
    EXPECT_EQ(out, "Name [x]: Go? [Y/n] \n");
}

TEST(PromptsWithoutTerminal, FailAtOnceNamingWhatToSet) {
    std::vector<std::string> errors;
    bool yes = false, no = true;
    std::string out_text;
    {
        Capture out(STDOUT_FILENO);
        PipeStdin in("ignored\n");
        errors.push_back(ui::prompt_text("Username", "").error().fmt());
        errors.push_back(ui::prompt_number("Select", 3, 1).error().fmt());
        errors.push_back(ui::prompt_password("Password: ").error().fmt());
        errors.push_back(ui::select("Pick:", {"a  (Started)", "b  (Stopped)"}, "x", "desktop").error().fmt());
        yes = ui::confirm("Sure?", true);
        no = ui::confirm("Sure?", false);
        out_text = out.text();
    }
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "stdin is not a terminal: cannot prompt for 'Username'. Pass the value as a flag or run "
                          "from an interactive shell.",
                          "stdin is not a terminal: cannot prompt for 'Select (1-3)'. Pass the value as a flag or "
                          "run from an interactive shell.",
                          "stdin is not a terminal: cannot prompt for a password.",
                          "'x' matches more than one desktop (\"a  (Started)\", \"b  (Stopped)\"). Be more specific.",
                      }));
    EXPECT_TRUE(yes);
    EXPECT_FALSE(no);
    EXPECT_EQ(out_text, "");  // nothing asked, nothing printed
}

TEST(ReadLine, EndOfInputAndLineEndings) {
    std::vector<std::optional<std::string>> lines;
    std::string bad;
    {
        Capture out(STDOUT_FILENO);
        {
            PipeStdin in("one\r\n\r\ntwo");
            for (int i = 0; i < 4; ++i) lines.push_back(ui::read_line("> ").value());
        }
        PipeStdin in("\xff\xfe\n");
        bad = ui::read_line("> ").error().fmt();
    }
    // The last line has no line feed before the end; then the end of input.
    EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"one", "", "two", std::nullopt}));
    EXPECT_EQ(bad, "I/O error: stream did not contain valid UTF-8");
}
