// Start-and-wait helpers shared by the desktop, guest and template commands.
#include "cli/desktop/start_wait.hpp"

#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace vorna::cli::desktop {

namespace {

std::mutex clock_mutex;
std::shared_ptr<vornavdi::WaitClock> current_clock;

}  // namespace

std::shared_ptr<vornavdi::WaitClock> wait_clock() {
    std::lock_guard lock(clock_mutex);
    return current_clock ? current_clock : vornavdi::steady_wait_clock();
}

bool is_running(std::string_view state) { return vornavdi::desktop_state_reached(state, "Started"); }

std::shared_ptr<vornavdi::WaitClock> set_wait_clock(std::shared_ptr<vornavdi::WaitClock> clock) {
    std::lock_guard lock(clock_mutex);
    auto previous = current_clock ? current_clock : vornavdi::steady_wait_clock();
    current_clock = std::move(clock);
    return previous;
}

Result<std::string> wait_for_state(session::CliSession& s, std::string_view desktop_id, std::string_view name,
                                   std::string_view target, double timeout_seconds) {
    const auto clock = wait_clock();
    const auto start = clock->now();
    auto deadline = vornavdi::wait_deadline(*clock, timeout_seconds);
    if (!deadline) return fail(std::move(deadline.error()));

    ui::Spinner spinner(fmt::format("Waiting for {} to reach {}...", name, target));
    std::string last = "Unknown";
    for (;;) {
        const auto elapsed = std::chrono::floor<std::chrono::seconds>(clock->now() - start).count();
        auto desktops = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_desktops(); });
        if (!desktops) {
            if (!desktops.error().is(Error::Kind::Network)) {
                spinner.finish();
                return fail(std::move(desktops.error()));
            }
            spinner.set_message(fmt::format("{}: network error, retrying (elapsed {}s)", name, elapsed));
        } else {
            last = "Unknown";
            for (const Desktop& d : *desktops) {
                if (d.id == desktop_id) {
                    last = d.state;
                    break;
                }
            }
            spinner.set_message(fmt::format("{}: {} \u2192 {} (elapsed {}s)", name, last, target, elapsed));
        }
        if (vornavdi::desktop_state_reached(last, target)) {
            ui::succeed(spinner, fmt::format("{} is now {}", name, last));
            return last;
        }
        if (clock->now() >= *deadline) {
            ui::fail(spinner, fmt::format("Timed out waiting for {} (last state: {})", name, last));
            return fail(vornavdi::desktop_wait_timeout(desktop_id, target, timeout_seconds, last));
        }
        clock->sleep(kStatePollInterval);
    }
}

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

CommandResult ensure_running(session::CliSession& s, const Desktop& desktop, double timeout_seconds) {
    if (is_running(desktop.state)) return Done{};
    ui::Spinner spinner(fmt::format("Starting {}...", desktop.name));
    auto started = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); });
    if (!started) {
        const Error& e = started.error();
        if (e.is(Error::Kind::BookingRequired)) {
            ui::fail(spinner, fmt::format("Cannot start {}: booking required", desktop.name));
            ui::eprint_line(fmt::format("Cannot start {}: a booking is required before this desktop can be started.",
                                        desktop.name));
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

Result<std::string> book_and_start(session::CliSession& s, ui::Spinner& spinner, const Desktop& desktop,
                                   std::int64_t minutes) {
    spinner.set_message(fmt::format("Booking {} now for {} min...", desktop.name, minutes));
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 60;
    if (minutes > limit || minutes < -limit) {
        return fail(Error::other(fmt::format("A booking of {} minutes is too long", minutes)));
    }
    const std::chrono::seconds length{minutes * 60};
    auto booked =
        s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.book_desktop_now(desktop.id, length); });
    if (!booked) return fail(std::move(booked.error()));

    spinner.set_message(fmt::format("Starting {} on its booking...", desktop.name));
    const auto clock = wait_clock();
    const auto deadline = clock->now() + kBookingRetryLimit;
    for (;;) {
        auto started = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); });
        if (started) return started;
        if (!started.error().is(Error::Kind::BookingRequired) || clock->now() >= deadline) return started;
        clock->sleep(kBookingRetryInterval);
    }
}

}  // namespace vorna::cli::desktop
