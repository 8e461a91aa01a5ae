#include "cli/main.hpp"

#include <signal.h>

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/interrupt.hpp"
#include "cli/logging.hpp"
#include "cli/ui/terminal.hpp"
#include "cli/ui/ui.hpp"
#include "util/console.hpp"
#include "util/descriptors.hpp"
#include "util/unicode.hpp"
#include "viewer/cleanup.hpp"

namespace vorna::cli {

namespace {

// Error messages may run over lines of our own making; the outside text in them
// (an answer's detail, a page's message) was made one line where it was put in,
// and no control character reaches the terminal.
void print_error(const Error& error) {
    const std::string text = util::printable_text(fmt::format("error: {}", error.fmt()), true);
    ui::write_line(ui::Stream::Err, ui::styled_if_tty(text, ui::Style::red(), ui::is_terminal(ui::Stream::Err)));
}

int exit_code(const CommandResult& result) {
    if (const Exit* e = result.exit()) return e->code;
    if (const Error* err = result.error()) {
        print_error(*err);
        return 1;
    }
    return 0;
}

// A command that succeeded but could not write all it printed on standard output (a
// full disk, a closed stream) failed: a script must not take a cut or empty output
// for the whole. A reader that went away is no failure, and a command that already
// failed keeps its own code.
int checked_output(int code, std::uint64_t failures_before) {
    if (code != 0 || util::stdout_failures() == failures_before) return code;
    print_error(Error::other(fmt::format("write standard output: {}",
                                         std::generic_category().message(util::last_stdout_failure()))));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output or error is a reader gone, not a reason to
    // die; the write fails and the command goes on. Any other failed write on
    // standard output ends a command that succeeded as failed (checked_output).
    ::signal(SIGPIPE, SIG_IGN);
    const std::uint64_t failures_before = util::stdout_failures();
    init_logging();

    std::vector<std::string> args(argv, argv + argc);
    ParseOutcome parsed = parse_args(args);
    switch (parsed.kind) {
        case ParseOutcome::Kind::Help:
            ui::terminal::write(ui::Stream::Out, parsed.text);
            return checked_output(0, failures_before);
        case ParseOutcome::Kind::Usage:
            ui::terminal::write(ui::Stream::Err, parsed.text);
            return 2;
        case ParseOutcome::Kind::Run:
            break;
    }
    // Ctrl-C's watcher is a thread of its own; `version` and the help pages hold
    // nothing to put back, so they end on Ctrl-C as any program does and start
    // no thread.
    if (!std::holds_alternative<VersionArgs>(parsed.cli->command)) ui::install_interrupt_handler();

    int code = 1;
    try {
        code = exit_code(dispatch(std::move(parsed.cli->command)));
    } catch (const std::exception& e) {
        // A library exception that a command failed to catch still ends as one error line.
        print_error(Error::other(e.what()));
    }
    viewer::wait_for_viewers();
    return checked_output(code, failures_before);
}

int main_in_host(int argc, char** argv) {
    // The host's closed standard streams are held for the command as the `vorna`
    // program holds its caller's, and closed again after it.
    util::StandardStreamHold hold;
    ui::install_interrupt_handler();
    return main(argc, argv);
}

}  // namespace vorna::cli
