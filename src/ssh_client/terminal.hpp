// The local terminal during an embedded SSH session: its window size and raw mode.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

namespace vorna::ssh_client {

struct TerminalSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const TerminalSize&) const = default;
};

// The window size of the terminal on `fd`, when it is a terminal that reports
// non-zero rows and columns.
std::optional<TerminalSize> terminal_size(int fd);

// The settings of a terminal as they were before raw mode; writes them back, once
// pending output has been transmitted, when destroyed.
class RawModeGuard {
public:
    RawModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    RawModeGuard(RawModeGuard&& other) noexcept : fd_(other.fd_), saved_(other.saved_) { other.fd_ = -1; }
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    RawModeGuard& operator=(RawModeGuard&&) = delete;
    ~RawModeGuard();

private:
    int fd_;
    termios saved_;
};

// Puts the terminal on `fd` into raw mode (cfmakeraw: no echo, no line editing, no
// signal keys, no output processing, a read returns after one byte) and returns the
// guard of its previous settings; nothing, and nothing changed, when `fd` is not a
// terminal.
std::optional<RawModeGuard> enter_raw_mode(int fd);

}  // namespace vorna::ssh_client
