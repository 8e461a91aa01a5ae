// Start-and-wait helpers shared by the desktop, guest and template commands.
#include "cli/desktop/start_wait.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

namespace vorna::cli::desktop {

// Starts desktops, books them and waits for them to reach a state. The polling loop belongs to
// vornavdi::wait_desktop_state; this code supplies a way to fetch the desktops, a clock, the
// options and an observer that turns callbacks into spinner text. One layer above, the outcome
// becomes messages and an exit code, and a desktop that already runs skips both the request and
// the wait. Booking stands apart: it repeats the start request itself and leaves the spinner to
// its caller.
bool is_running(std::string_view state) { return vornavdi::desktop_state_reached(state, "Started"); }

namespace {

// The spinner of a desktop wait: each poll's state, a retried network error, and
// the end, named by the desktop's name.
class StateSpinner final : public vornavdi::DesktopWaitObserver {
public:
    StateSpinner(std::string_view name, std::string_view target, session::WaitRelogin& relogin)
        : name_(name), target_(target), relogin_(relogin) {}

    // The spinner is created when the wait begins, not with the observer. The other callbacks
    // dereference it without a check, so they rely on this one having run first. It lives inside
    // this object, so the address given to relogin_ is good only as long as the object is.
    void started() override {
        spinner_.emplace(fmt::format("Waiting for {} to reach {}...", name_, target_));
        relogin_.spinner = &*spinner_;
    }
    void polled(std::string_view state, std::chrono::seconds elapsed) override {
        spinner_->set_message(fmt::format("{}: {} \u2192 {} (elapsed {}s)", name_, state, target_, elapsed.count()));
    }
    void retrying(const Error&, std::chrono::seconds elapsed) override {
        spinner_->set_message(fmt::format("{}: network error, retrying (elapsed {}s)", name_, elapsed.count()));
    }
    void reached(std::string_view state) override { ui::succeed(*spinner_, fmt::format("{} is now {}", name_, state)); }
    void timed_out(std::string_view last_state) override {
        ui::fail(*spinner_, fmt::format("Timed out waiting for {} (last state: {})", name_, last_state));
    }
    void failed(const Error&) override { spinner_->finish(); }

private:
    // These are views, not copies: the caller's strings must outlive the observer. wait_for_state
    // meets this by keeping it on the stack for a single call.
    std::string_view name_, target_;
    session::WaitRelogin& relogin_;
    std::optional<ui::Spinner> spinner_;
};

}  // namespace

// The desktop is found by desktop_id, while name serves only the spinner's messages.
Result<std::string> wait_for_state(session::CliSession& s, std::string_view desktop_id, std::string_view name,
                                   std::string_view target, double timeout_seconds) {
    session::WaitRelogin relogin(s);
    // Declared after relogin because it holds a reference to it.
    StateSpinner spinner(name, target, relogin);
    const vornavdi::WaitOptions options{.timeout = timeout_seconds,
                                        .poll = std::chrono::duration<double>(kStatePollInterval).count(),
                                        .retry_network = true,
                                        .relogin = &relogin};
    // Each poll fetches the whole desktop list and leaves picking out desktop_id to the wait.
    return vornavdi::wait_desktop_state(
        [&] { return s.once([](const vornavdi::ApiClient& c) { return c.get_desktops(); }); }, s.wait_clock(),
        desktop_id, target, options, spinner);
}

// The spinner has already shown how the wait ended; on failure this adds the error's own text on
// stderr and maps it to exit code 1.
CommandResult wait_and_report(session::CliSession& s, const Desktop& desktop, std::string_view target,
                              double timeout_seconds) {
    auto reached_state = wait_for_state(s, desktop.id, desktop.name, target, timeout_seconds);
    if (reached_state) return Done{};
    const Error& e = reached_state.error();
    if (e.is(Error::Kind::Timeout)) {
        ui::eprint_line(fmt::format("Timed out waiting: {}", e.fmt()));
    } else {
        ui::eprint_line(fmt::format("Error while waiting: {}", e.fmt()));
    }
    return Exit{1};
}

// Returns Done when the caller may go on, either at once or after a successful wait. The first
// check uses the state already held in desktop, with no fresh request.
CommandResult ensure_running(session::CliSession& s, const Desktop& desktop, double timeout_seconds) {
    if (is_running(desktop.state)) return Done{};
    ui::Spinner spinner(fmt::format("Starting {}...", desktop.name));
    auto started = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); });
    if (!started) {
        const Error& e = started.error();
        // No booking is attempted on this path, so the user is sent to the web interface instead
        // of being told to use --book.
        if (e.is(Error::Kind::BookingRequired)) {
            ui::fail(spinner, fmt::format("Cannot start {}: booking required", desktop.name));
            ui::eprint_line(fmt::format("Cannot start {}: a booking is required before this desktop can be started.",
                                        ui::one_line(desktop.name)));
            ui::eprint_line("Visit the VornaVDI web interface to make a booking.");
        } else {
            ui::fail(spinner, fmt::format("Failed to start {}", desktop.name));
            ui::eprint_line(fmt::format("Failed to start desktop: {}", e.fmt()));
        }
        return Exit{1};
    }
    ui::succeed(spinner, fmt::format("Start request sent for {}", desktop.name));
    return wait_and_report(s, desktop, "Started", timeout_seconds);
}

// The caller's spinner gets new messages here but is left open on success and failure alike, so
// the caller must close it.
Result<std::string> book_and_start(session::CliSession& s, ui::Spinner& spinner, const Desktop& desktop,
                                   std::int64_t minutes) {
    spinner.set_message(fmt::format("Booking {} now for {} min...", desktop.name, minutes));
    // The bound is checked before minutes * 60, since signed overflow is undefined. The limit is
    // 153722867280912930 minutes, which gives 9223372036854775800 seconds and still fits; one
    // minute more would not.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 60;
    if (minutes > limit || minutes < -limit) {
        return fail(Error::other(fmt::format("A booking of {} minutes is too long", minutes)));
    }
    const std::chrono::seconds length{minutes * 60};
    auto booked =
        s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.book_desktop_now(desktop.id, length); });
    if (!booked) return fail(std::move(booked.error()));

    spinner.set_message(fmt::format("Starting {} on its booking...", desktop.name));
    vornavdi::WaitClock& clock = s.wait_clock();
    // The time limit starts once the booking has succeeded, so time spent making the booking
    // doesn't count against it.
    const auto deadline = clock.now() + kBookingRetryLimit;
    for (;;) {
        auto started = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); });
        if (started) return started;
        // Only BookingRequired is worth another try; a different error goes back at once. The
        // deadline is tested after an attempt, so at least one start is sent, and a sleep begun
        // just before the deadline is still followed by a last attempt.
        if (!started.error().is(Error::Kind::BookingRequired) || clock.now() >= deadline) return started;
        clock.sleep(kBookingRetryInterval);
    }
}

}  // namespace vorna::cli::desktop
