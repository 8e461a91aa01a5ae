// Ctrl-C: a handler that runs on a watcher thread of its own, prints the current
// interrupt message on standard error and ends the process with status 130.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace vorna::cli::ui {

// Installs the handler once per process (replacing any earlier SIGINT handler);
// later calls, and failures, are ignored. A child made by fork() does not keep it,
// as it does not have the thread: there Ctrl-C has its default action (it ends the
// child, and only the child) until a call in the child installs the handler anew.
void install_interrupt_handler();

// The handler body: puts back a terminal left without echo, removes the temporary
// files still held (viewer files waiting for their clean-up, a seed image being
// written), shows the cursor when standard
// error is a terminal, prints the message and a line break, and exits with 130.
[[noreturn]] void on_interrupt();

// The message Ctrl-C prints; "\nAborted." unless replaced.
std::string interrupt_message();
// Stores the text; returns what was stored before (nothing while the default held).
std::optional<std::string> set_interrupt_message(std::string text);
void restore_interrupt_message(std::optional<std::string> previous);

// Replaces the interrupt message for a scope; the previous one comes back on every way out.
class InterruptMessageScope {
public:
    explicit InterruptMessageScope(std::string text) : previous_(set_interrupt_message(std::move(text))) {}
    ~InterruptMessageScope() { restore_interrupt_message(std::move(previous_)); }
    InterruptMessageScope(const InterruptMessageScope&) = delete;
    InterruptMessageScope& operator=(const InterruptMessageScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// Remembers terminal settings that Ctrl-C must put back (a password prompt turns
// echo off) for as long as the scope lasts. SIGTERM, SIGHUP and SIGQUIT, when left
// at their default action, put them back too before they end the process.
class TerminalSettingsScope {
public:
    TerminalSettingsScope(int fd, const termios& saved);
    ~TerminalSettingsScope();
    TerminalSettingsScope(const TerminalSettingsScope&) = delete;
    TerminalSettingsScope& operator=(const TerminalSettingsScope&) = delete;
};

}  // namespace vorna::cli::ui
