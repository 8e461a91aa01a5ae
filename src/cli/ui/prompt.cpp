// Prompts. Every prompt tests standard input for a terminal before asking; the
// prompt text goes to standard output whatever the routing flag says.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/interrupt.hpp"
#include "cli/ui/terminal.hpp"
#include "cli/ui/ui.hpp"
#include "util/fd.hpp"
#include "util/strings.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::ui {

namespace {

Error not_utf8() { return Error::from_io_error("stream did not contain valid UTF-8"); }
// Nothing typed before the end of input (Ctrl-D at the prompt): no answer at all,
// which is not the same as an empty one.
Error end_of_input() { return Error::other("EOF while reading a prompt"); }

// Reads up to and including the next line feed, or to the end of input.
Result<std::string> read_raw_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        auto n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_error(errno));
        if (n == 0) break;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

// The answer without Unicode white space at either end.
std::string trim(std::string_view s) { return std::string(util::trim_unicode_space(s)); }

// An unsigned decimal: an optional single "+", then digits only, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Result<std::optional<std::string>> read_line(std::string_view prompt) {
    terminal::write(Stream::Out, util::printable_text(prompt));
    auto raw = read_raw_line(STDIN_FILENO);
    if (!raw) return fail(raw.error());
    if (!util::valid_utf8(*raw)) return fail(not_utf8());
    if (raw->empty()) return std::optional<std::string>();
    std::string& line = *raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return std::optional<std::string>(std::move(line));
}

Result<std::string> prompt_text(std::string_view label, std::string_view default_text) {
    if (!stdin_is_terminal()) {
        return fail(Error::other(fmt::format(
            "stdin is not a terminal: cannot prompt for {}. Pass the value as a flag or run from an interactive shell.",
            quote(label))));
    }
    std::string prompt = default_text.empty() ? fmt::format("{}: ", label)
                                              : fmt::format("{} [{}]: ", label, default_text);
    auto line = read_line(prompt);
    if (!line) return fail(line.error());
    if (!*line) return fail(end_of_input());
    std::string answer = trim(**line);
    return answer.empty() ? std::string(default_text) : answer;
}

Result<std::string> prompt_password(std::string_view prompt) {
    if (!stdin_is_terminal()) return fail(Error::other("stdin is not a terminal: cannot prompt for a password."));
    const util::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int fd = tty.get();
    if (fd < 0) return fail(errno_error(errno));

    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return fail(errno_error(errno));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the user still sees the line end
    Result<std::string> raw = std::string();
    {
        // Echo goes off before the prompt appears, so that nothing typed as soon as
        // it shows is echoed; the settings come back on every way out, a signal
        // that ends the process included.
        TerminalSettingsScope restore_on_signal(fd, saved);
        if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(errno_error(errno));
        struct Restore {
            int fd;
            const termios& saved;
            ~Restore() { ::tcsetattr(fd, TCSANOW, &saved); }
        } restore{fd, saved};
        (void)util::write_all(fd, prompt);
        raw = read_raw_line(fd);
        // The terminal shows the line end only for a line feed typed; at the end of
        // input the line is ended here, so that what follows starts a line of its own.
        if (!raw || raw->empty() || raw->back() != '\n') (void)util::write_all(fd, "\n");
    }
    if (!raw) return fail(raw.error());
    if (raw->empty()) return fail(end_of_input());
    std::string& pw = *raw;
    if (!pw.empty() && pw.back() == '\n') pw.pop_back();
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    if (!util::valid_utf8(pw)) return fail(not_utf8());
    return std::move(pw);
}

Result<std::uint64_t> prompt_number(std::string_view label, std::uint64_t n, std::uint64_t default_number) {
    if (n == 0) return fail(Error::other("nothing to select from"));
    std::string full_label = fmt::format("{} (1-{})", label, n);
    std::string default_text = std::to_string(default_number);
    for (;;) {
        auto answer = prompt_text(full_label, default_text);
        if (!answer) return fail(answer.error());
        auto v = parse_unsigned(trim(*answer));
        if (v && *v >= 1 && *v <= n) return *v;
        print_line(fmt::format("Please enter a number between 1 and {}", n));
    }
}

Result<std::size_t> select(std::string_view title, const std::vector<std::string>& labels, std::string_view query,
                           std::string_view noun) {
    if (!stdin_is_terminal()) {
        return fail(Error::other(fmt::format("'{}' matches more than one {} ({}). Be more specific.", query, noun,
                                             fmt::join(select_label(labels), ", "))));
    }
    print_line_str(title);
    for (std::size_t i = 0; i < labels.size(); ++i) print_line(fmt::format("  {}. {}", i + 1, one_line(labels[i])));
    auto chosen = prompt_number("Select", labels.size(), 1);
    if (!chosen) return fail(chosen.error());
    return static_cast<std::size_t>(*chosen - 1);
}

bool confirm(std::string_view question, bool default_yes) {
    if (!stdin_is_terminal()) return default_yes;
    auto line = read_line(fmt::format("{} {} ", question, default_yes ? "[Y/n]" : "[y/N]"));
    if (!line || !*line) {
        print_line_str("");
        return false;
    }
    std::string answer = trim(**line);
    answer = util::ascii_lower(answer);
    if (answer.empty()) return default_yes;
    return answer == "y" || answer == "yes";
}

}  // namespace vorna::cli::ui
