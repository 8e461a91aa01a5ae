// `vorna start`: the start request, a booking when the platform asks for one and
// --book allows it, and the wait for the desktop to run.
#include <fmt/format.h>

#include "cli/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/records.hpp"
#include "cli/resolve.hpp"

namespace vorna::cli::desktop {

namespace {

CommandResult accepted(session::CliSession& s, ui::Spinner& spinner, const Desktop& d, const std::string& status,
                       const StartArgs& args) {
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
    auto started = session::with_reauth(*s, &spinner, session::call_start_desktop, d->id);
    if (started) return accepted(*s, spinner, *d, *started, args);

    const Error& e = started.error();
    if (e.is(Error::Kind::BookingRequired) && args.book) {
        auto booked = book_and_start(*s, spinner, *d, args.book_minutes);
        if (booked) return accepted(*s, spinner, *d, *booked, args);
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
    if (e.is(Error::Kind::BookingRequired)) {
        ui::fail(spinner, fmt::format("Cannot start {}: booking required", d->name));
        ui::eprint_line(
            fmt::format("Cannot start {}: a booking is required before this desktop can be started.", d->name));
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

const std::string& StartArgs::default_timeout() {
    static const std::string text = real_text(120);
    return text;
}

const std::string& StartArgs::default_book_minutes() {
    static const std::string text = std::to_string(60);
    return text;
}

Command StartArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::flag("wait").short_('w').long_("wait"))
                         .arg(seconds_arg("timeout", "timeout").default_text(default_timeout()))
                         .arg(Arg::flag("book").short_('b').long_("book").help_text(
                             "If a booking is required, create one and retry"))
                         .arg(Arg::option("book_minutes", ValueKind::Integer)
                                  .long_("book-minutes")
                                  .default_text(default_book_minutes())
                                  .help_text("Booking length")));
}

std::expected<StartArgs, UsageError> StartArgs::from_arg_matches(Matches& m) {
    StartArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.wait, flag(m, "wait"));
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.book, flag(m, "book"));
    VORNA_TAKE(a.book_minutes, integer(m, "book_minutes"));
    return a;
}

CommandResult StartArgs::run() const { return desktop::start(*this); }

}  // namespace vorna::cli
