// Terminal output of the command line: message lines on the two streams, the
// status marks, the spinner, prompts and aligned tables.
//
// Standard output carries a command's results; standard error its failures.
// Styles are applied only when the target stream is a terminal. Prompts never
// wait without a terminal on standard input: they fail with a message saying
// what to set instead (a yes/no question takes its default).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"

namespace vorna::cli::ui {

// While set, what would go to standard output goes to standard error, so that
// standard output carries only a command's data.
inline std::atomic<bool> stdout_to_stderr{false};

// Sets the routing flag for a scope and puts the previous value back on every way out.
class RouteToStderr {
public:
    RouteToStderr() : previous_(stdout_to_stderr.exchange(true)) {}
    ~RouteToStderr() { stdout_to_stderr.store(previous_); }
    RouteToStderr(const RouteToStderr&) = delete;
    RouteToStderr& operator=(const RouteToStderr&) = delete;

private:
    bool previous_;
};

// ---- styles ------------------------------------------------------------------

enum class Color : std::uint8_t { Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

enum Attribute : std::uint8_t {
    Bold = 1 << 0,
    Dim = 1 << 1,
    Italic = 1 << 2,
    Underlined = 1 << 3,
    Blink = 1 << 4,
    Reverse = 1 << 5,
    Hidden = 1 << 6,
    StrikeThrough = 1 << 7,
};

struct Style {
    std::optional<Color> fg;
    std::optional<Color> bg;
    bool fg_bright = false;
    bool bg_bright = false;
    std::uint8_t attributes = 0;

    static Style foreground(Color c) {
        Style s;
        s.fg = c;
        return s;
    }
    static Style red() { return foreground(Color::Red); }
    static Style green() { return foreground(Color::Green); }
    static Style yellow() { return foreground(Color::Yellow); }
    static Style cyan() { return foreground(Color::Cyan); }
    static Style bold() {
        Style s;
        s.attributes = Bold;
        return s;
    }

    // The text wrapped in this style's control sequences (unconditionally).
    std::string apply(std::string_view text) const;
};

enum class Stream { Out, Err };

// Standard output, or standard error while the routing flag is set.
Stream routed();
bool is_terminal(Stream s);
bool stdin_is_terminal();

// The text in the style when one is given and the stream is a terminal; else a copy.
std::string styled_if_tty(std::string_view text, const std::optional<Style>& style, bool is_tty);

// ---- line writers --------------------------------------------------------------
// One text and a line break, under the stream's lock; write failures are ignored.
// Messages (print_line, eprint_line) may carry outside text: every control
// character in them but tab and line feed is shown as U+FFFD. Mark lines and
// table cells are single lines: their line feeds are shown as U+FFFD too. The plain
// writers carry data: exact in a file or pipe, and on a terminal cleaned of control
// characters other than tab and line feed.

void print_line(std::string_view text, const std::optional<Style>& style = std::nullopt);  // routed
inline void print_line_str(std::string_view text, const std::optional<Style>& style = std::nullopt) {
    print_line(text, style);
}
void print_plain(std::string_view text);  // routed, never styled
void eprint_line(std::string_view text, const std::optional<Style>& style = std::nullopt);  // standard error
void eprint_plain(std::string_view text);  // standard error, never styled
// A finished line (its parts already cleaned and styled) and a line break.
void write_line(Stream s, std::string line);

// ---- spinner -------------------------------------------------------------------

// A one-line animated indicator for one command step. It draws on the routed stream
// (chosen when it starts) and only when that stream is a terminal; its own timer
// thread advances it every 80 milliseconds. Finishing or destroying it clears its line.
class Spinner {
public:
    explicit Spinner(std::string message);  // starts at once
    ~Spinner();
    Spinner(Spinner&&) noexcept;
    Spinner& operator=(Spinner&&) = delete;
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void start();
    void set_message(std::string message);
    void finish();
    bool is_running() const;
    std::string message() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// ---- status marks ----------------------------------------------------------------
// Each stops the step's spinner (clearing its line), then prints the mark line.
// Only the mark is coloured, and only on a terminal.

void succeed(Spinner& spinner, std::string_view message);  // "✓ {}" routed
void fail(Spinner& spinner, std::string_view message);  // "✗ {}" on standard error
// The same marks for an outcome that had no spinner, both on standard error.
void esucceed(std::string_view message);  // "✓ {}"
void fail(std::string_view message);      // "✗ {}"

// ---- prompts -------------------------------------------------------------------------
// The prompt text always goes to standard output, whatever the routing flag says.

// The line read from standard input without its line ending; nothing at end of input.
Result<std::optional<std::string>> read_line(std::string_view prompt);
// Fails without a terminal, naming the label. An empty answer gives the default.
Result<std::string> prompt_text(std::string_view label, std::string_view default_text);
// Read from the terminal device with echo off; not trimmed. An empty line is an
// empty answer; the end of input before anything was typed fails, as for prompt_text.
Result<std::string> prompt_password(std::string_view prompt);
// A number from 1 to n, asked again until one is given.
Result<std::uint64_t> prompt_number(std::string_view label, std::uint64_t n, std::uint64_t default_number);
// The zero-based index of the chosen item.
Result<std::size_t> select(std::string_view title, const std::vector<std::string>& labels, std::string_view query,
                           std::string_view noun);
// Never fails: without a terminal the default, at end of input no.
bool confirm(std::string_view question, bool default_yes);

// ---- text helpers --------------------------------------------------------------------

// The value quoted for a message: 'abc', "it's", or 'it\'s "x"'.
std::string quote(std::string_view value);
// Outside text set into a message of several lines: every control character, line
// feed included, shown as U+FFFD (and a character without a glyph as an escape, as
// every writer does), so that it stays on the line it was put in and cannot add a
// line of its own to the message.
std::string one_line(std::string_view text);
// At most `max_chars` characters (Unicode scalar values), ending with "…" when cut.
std::string truncate(std::string_view text, std::size_t max_chars);
// A table cell: the text, or "-" when it is absent or empty.
std::string or_dash(const std::optional<std::string>& text);
// A table cell: "{amount} {unit}", or "-" when the amount is absent or 0.
std::string amount_or_dash(const std::optional<std::int64_t>& amount, std::string_view unit);
// Each label in double quotes, as one line (one_line).
std::vector<std::string> select_label(const std::vector<std::string>& labels);

// Terminal columns of one text: byte length for printable ASCII, otherwise the
// Unicode display width with control sequences counted as zero.
std::size_t display_width(std::string_view text);
// The display width of every cell, appended in cell order to `widths`.
void cell_width(const std::vector<std::string>& cells, std::vector<std::size_t>& widths);

using Row = std::vector<std::string>;
// One line: each cell cleaned as one_line (so that no escape sequence or line feed of
// its text reaches the terminal), then styled when a style is given; every cell but
// the last padded to its column's width plus two blanks.
std::string format_row(const Row& cells, const std::vector<std::size_t>& widths, const std::optional<Style>& style);
// The header line (bold when `styled`) and one line per row.
std::vector<std::string> format_table(const Row& header, const std::vector<Row>& rows, bool styled);
// Prints the table on the routed stream; the header is bold on a terminal.
void print_table(const Row& header, const std::vector<Row>& rows);

}  // namespace vorna::cli::ui
