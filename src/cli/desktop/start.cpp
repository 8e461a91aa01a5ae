// `vorna start`: the start request, a booking when the platform asks for one and
// --book allows it, and the wait for the desktop to run.
#include <fmt/format.h>

#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"

namespace vorna::cli::desktop {

namespace {

// Sends a start request for one desktop and turns the answer into console output and an exit code.
// A request accepted at once and one accepted after a booking end in the same helper, which closes
// the spinner and, with the wait flag, goes on to wait for the desktop to be started. A refusal
// for want of a booking leads to one only when the arguments allow it; other failures of the
// request are reported with exit code 1.
CommandResult accepted(session::CliSession& s, ui::Spinner& spinner, const Desktop& d, const std::string& status,
                       const StartArgs& args) {
    // An empty status is shown as "Starting", so a desktop named box gives "box → Starting".
    ui::succeed(spinner, fmt::format("{} \u2192 {}", d.name, status.empty() ? "Starting" : status));
    if (args.wait) return wait_and_report(s, d, "Started", args.timeout);
    return Done{};
}

}  // namespace

CommandResult start(const StartArgs& args) {
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto d = resolve::desktop_with_spinner(*s, args.name);
    if (!d) return d.error();

    ui::Spinner spinner(fmt::format("Sending start request for {}...", d->name));
    // The spinner is still open after this call. Each path below ends it, through accepted or
    // ui::fail, before printing lines of its own.
    auto started = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(d->id); });
    if (started) return accepted(*s, spinner, *d, *started, args);

    const Error& e = started.error();
    if (e.is(Error::Kind::BookingRequired) && args.book) {
        auto booked = book_and_start(*s, spinner, *d, args.book_minutes);
        if (booked) return accepted(*s, spinner, *d, *booked, args);
        // book_and_start keeps retrying the start on this one error until its time limit, so
        // getting it back from there means the booking itself had gone through. Any other error
        // may come from either the booking or the start, which is why the message below names
        // both.
        if (booked.error().is(Error::Kind::BookingRequired)) {
            ui::fail(spinner, fmt::format("Cannot start {}: booking required", d->name));
            ui::eprint_line(
                "The booking was made, but the platform still refused the start after two minutes. Try `vorna "
                "start` again in a moment.");
        } else {
            ui::fail(spinner, fmt::format("Failed to book or start {}", d->name));
            ui::eprint_line(fmt::format("Failed to book or start: {}", booked.error().fmt()));
        }
        return Exit{1};
    }
    // Reached with this error only when --book was not given, because the branch above returns on
    // each of its paths.
    if (e.is(Error::Kind::BookingRequired)) {
        ui::fail(spinner, fmt::format("Cannot start {}: booking required", d->name));
        ui::eprint_line(
            fmt::format("Cannot start {}: a booking is required before this desktop can be started.",
                        ui::one_line(d->name)));
        ui::eprint_line("Re-run with --book to create a booking starting now, or visit the VornaVDI web interface.");
        return Exit{1};
    }
    ui::fail(spinner, fmt::format("Failed to start {}", d->name));
    ui::eprint_line(fmt::format("Failed to start desktop: {}", e.fmt()));
    return Exit{1};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string StartArgs::about() { return "Start a stopped desktop"; }
std::string StartArgs::long_about() { return {}; }

Options<StartArgs> StartArgs::options() {
    return {
        name_arg(&StartArgs::name),
        flag(&StartArgs::wait, 'w', "wait").help("Wait until the desktop is Started"),
        seconds(&StartArgs::timeout, "timeout").help("Seconds to wait with --wait"),
        flag(&StartArgs::book, 'b', "book").help("If a booking is required, create one and retry"),
        option(&StartArgs::book_minutes, "book-minutes").help("Booking length"),
    };
}

CommandResult StartArgs::run() const { return desktop::start(*this); }

}  // namespace vorna::cli
