/*
 * Reads the local terminal's size and switches it to raw mode and back. enter_raw_mode hands the
 * saved settings to a RawModeGuard, whose destructor writes them back, so the guard must outlive
 * the session's terminal use. The last two functions supply session defaults.
 */
#include "ssh_client/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ssh_client/ssh_client.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace vorna::ssh_client {

std::optional<TerminalSize> terminal_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
    return TerminalSize{ws.ws_row, ws.ws_col};
}

RawModeGuard::~RawModeGuard() {
    // A moved-from guard holds -1, so the settings are written back once, by the final owner.
    if (fd_ < 0) return;
    // Waiting for output to drain can be interrupted by a signal; other errors end the loop.
    while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
    }
}

std::optional<RawModeGuard> enter_raw_mode(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    return RawModeGuard(fd, saved);
}

std::string terminal_type() {
    const char* term = std::getenv("TERM");
    if (term != nullptr && util::valid_utf8(term)) return term;
    return "xterm-256color";
}

std::filesystem::path default_known_hosts() {
    const std::string home = util::home_dir();
    if (home.empty()) return {};
    return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

}  // namespace vorna::ssh_client
