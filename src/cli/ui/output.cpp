// Styles, the stream writers and the status marks.
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "cli/ui/terminal.hpp"
#include "cli/ui/ui.hpp"
#include "util/console.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::ui {

namespace {

constexpr std::string_view kClearLine = "\r\x1b[2K";

bool g_live[2] = {false, false};  // a spinner line is drawn on Out / Err

int index_of(Stream s) { return s == Stream::Out ? 0 : 1; }
int fd_of(Stream s) { return s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// A failure is counted by the writer, for the command to report at its end.
void put(Stream s, std::string_view bytes) { (void)util::write_stream(fd_of(s), bytes); }

}  // namespace

// ---- terminal ----------------------------------------------------------------------

namespace terminal {

void write(Stream s, std::string_view bytes) {
    std::lock_guard lock(util::console_mutex());
    bool& live = g_live[index_of(s)];
    if (live) {
        put(s, kClearLine);
        live = false;
    }
    put(s, bytes);
}

void draw_live(Stream s, std::string_view line) {
    std::lock_guard lock(util::console_mutex());
    std::string bytes(kClearLine);
    bytes += line;
    put(s, bytes);
    g_live[index_of(s)] = true;
}

void clear_live(Stream s) {
    std::lock_guard lock(util::console_mutex());
    bool& live = g_live[index_of(s)];
    if (!live) return;
    put(s, kClearLine);
    live = false;
}

unsigned short columns(Stream s) {
    winsize ws{};
    if (::ioctl(fd_of(s), TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

}  // namespace terminal

// ---- styles --------------------------------------------------------------------------

std::string Style::apply(std::string_view text) const {
    std::string codes;
    auto add = [&](int code) {
        if (!codes.empty()) codes += ';';
        codes += std::to_string(code);
    };
    static constexpr int kAttributeCodes[] = {1, 2, 3, 4, 5, 7, 8, 9};
    for (int bit = 0; bit < 8; ++bit) {
        if (attributes & (1 << bit)) add(kAttributeCodes[bit]);
    }
    if (fg) add((fg_bright ? 90 : 30) + static_cast<int>(*fg));
    if (bg) add((bg_bright ? 100 : 40) + static_cast<int>(*bg));
    if (codes.empty()) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

Stream routed() { return stdout_to_stderr.load() ? Stream::Err : Stream::Out; }
bool is_terminal(Stream s) { return ::isatty(fd_of(s)) == 1; }
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string styled_if_tty(std::string_view text, const std::optional<Style>& style, bool is_tty) {
    if (style && is_tty) return style->apply(text);
    return std::string(text);
}

// ---- line writers ----------------------------------------------------------------------

// A message is cleaned of control characters wherever it goes: it may carry
// outside text (a desktop name, an error body) that must not drive the terminal.
// The line breaks a command writes itself stay. Plain data is written byte for
// byte unless the stream is a terminal.
namespace {
void message_to(Stream s, std::string_view text, const std::optional<Style>& style) {
    write_line(s, styled_if_tty(util::printable_text(text, true), style, is_terminal(s)));
}
void data_to(Stream s, std::string_view text) {
    write_line(s, is_terminal(s) ? util::printable_text(text, true) : std::string(text));
}
}  // namespace

void write_line(Stream s, std::string line) {
    line += '\n';
    terminal::write(s, line);
}

void print_line(std::string_view text, const std::optional<Style>& style) { message_to(routed(), text, style); }
void print_plain(std::string_view text) { data_to(routed(), text); }
void eprint_line(std::string_view text, const std::optional<Style>& style) { message_to(Stream::Err, text, style); }
void eprint_plain(std::string_view text) { data_to(Stream::Err, text); }

// ---- status marks ----------------------------------------------------------------------

namespace {
void mark_line(Stream s, std::string_view mark, const Style& style, std::string_view message) {
    write_line(s, fmt::format("{} {}", styled_if_tty(mark, style, is_terminal(s)), util::printable_text(message)));
}
void mark_line(Spinner& spinner, Stream s, std::string_view mark, const Style& style, std::string_view message) {
    spinner.finish();
    mark_line(s, mark, style, message);
}
}  // namespace

void succeed(Spinner& spinner, std::string_view message) {
    mark_line(spinner, routed(), "\u2713", Style::green(), message);
}

void fail(Spinner& spinner, std::string_view message) {
    mark_line(spinner, Stream::Err, "\u2717", Style::red(), message);
}

void esucceed(std::string_view message) { mark_line(Stream::Err, "\u2713", Style::green(), message); }

void fail(std::string_view message) { mark_line(Stream::Err, "\u2717", Style::red(), message); }

}  // namespace vorna::cli::ui
