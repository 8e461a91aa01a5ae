// Polling waits: a desktop reaching a state, a medium finishing its download.
#include "vornavdi/waits.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "vornavdi/client.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::vornavdi {

namespace {

class SteadyWaitClock final : public WaitClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    // sleep_for resumes after a signal until the whole span has passed.
    void sleep(std::chrono::nanoseconds span) override { std::this_thread::sleep_for(span); }
};

// The timeout as the caller gave it, in whole seconds.
std::string whole_seconds(double seconds) {
    if (std::isnan(seconds)) return "NaN";
    return fmt::format("{:.0f}", seconds);
}

// The deadline and the poll span of one wait.
struct Schedule {
    WaitClock::time_point deadline;
    std::chrono::nanoseconds poll;
};

Result<Schedule> schedule(WaitClock& clock, double timeout, double poll) {
    auto deadline = wait_deadline(clock, timeout);
    if (!deadline) return fail(std::move(deadline.error()));
    auto poll_span = wait_span(poll, "poll interval");
    if (!poll_span) return fail(std::move(poll_span.error()));
    return Schedule{*deadline, *poll_span};
}

// The first record with the id, or nullptr.
template <class Record>
Record* with_id(std::vector<Record>& records, std::string_view id) {
    for (Record& r : records) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// Sleeps one poll interval; false when the stop check ended it.
bool pause(WaitClock& clock, std::chrono::nanoseconds span, const util::StopCheck& stop) {
    return util::sleep_unless_stopped(span, [&](std::chrono::nanoseconds piece) { clock.sleep(piece); }, stop);
}

}  // namespace

std::shared_ptr<WaitClock> steady_wait_clock() {
    static const std::shared_ptr<WaitClock> clock = std::make_shared<SteadyWaitClock>();
    return clock;
}

Result<std::chrono::nanoseconds> wait_span(double seconds, std::string_view what) {
    if (std::isnan(seconds) || seconds <= 0) return std::chrono::nanoseconds(0);
    // 2^63 nanoseconds is the end of the clock; anything near it cannot form a deadline.
    constexpr double limit = 9.2e9;
    if (!(seconds < limit)) {
        return fail(Error::other(fmt::format("Wait {} of {} seconds is too large", what, seconds)));
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Result<WaitClock::time_point> wait_deadline(WaitClock& clock, double timeout_seconds) {
    auto span = wait_span(timeout_seconds, "timeout");
    if (!span) return fail(std::move(span.error()));
    const auto start = clock.now();
    if (*span > WaitClock::time_point::max() - start) {
        return fail(Error::other(fmt::format("Wait timeout of {} seconds is too large", timeout_seconds)));
    }
    return start + *span;
}

Error wait_stopped() { return Error::other("the wait was stopped"); }

bool desktop_state_reached(std::string_view current, std::string_view target) {
    return current == target || (target == "Started" && current == "WaitingIP");
}

Error desktop_wait_timeout(std::string_view desktop_id, std::string_view target, double timeout_seconds,
                           std::string_view last_state) {
    return Error::timeout(fmt::format("Desktop '{}' did not reach state '{}' within {}s (last state: '{}')", desktop_id,
                                      target, whole_seconds(timeout_seconds), last_state));
}

WaitClock& ApiClient::wait_clock() const { return clock_ ? *clock_ : *steady_wait_clock(); }

Result<std::string> ApiClient::wait_desktop(std::string_view desktop_id, std::string_view state, double timeout,
                                            double poll, const StateObserver& observer,
                                            const util::StopCheck& stop) const {
    WaitClock& clock = wait_clock();
    auto plan = schedule(clock, timeout, poll);
    if (!plan) return fail(std::move(plan.error()));
    for (;;) {
        auto desktops = get_desktops();
        if (!desktops) return fail(std::move(desktops.error()));
        const Desktop* desktop = with_id(*desktops, desktop_id);
        const std::string current = desktop != nullptr ? desktop->state : "Unknown";
        if (observer) observer(current);
        if (desktop_state_reached(current, state)) return current;
        if (clock.now() >= plan->deadline) return fail(desktop_wait_timeout(desktop_id, state, timeout, current));
        if (!pause(clock, plan->poll, stop)) return fail(wait_stopped());
    }
}

Result<Media> ApiClient::wait_for_media_downloaded(std::string_view media_id, const MediaObserver& observer,
                                                   double timeout, double poll,
                                                   const util::StopCheck& stop) const {
    WaitClock& clock = wait_clock();
    auto plan = schedule(clock, timeout, poll);
    if (!plan) return fail(std::move(plan.error()));
    for (;;) {
        auto media = get_media();
        if (!media) return fail(std::move(media.error()));
        Media* found = with_id(*media, media_id);
        if (found == nullptr) {
            return fail(Error::other(fmt::format("Media id '{}' disappeared during download", media_id)));
        }
        if (observer) observer(*found);
        const std::string status = lower_key(found->status.value_or(""));
        if (status == "downloaded") return std::move(*found);
        if (status.find("failed") != std::string::npos) {
            return fail(Error::other(fmt::format("Media '{}' download failed (status: {})", found->name,
                                                 found->status.value_or("None"))));
        }
        if (clock.now() >= plan->deadline) {
            return fail(Error::timeout(fmt::format("Media '{}' did not reach 'Downloaded' within {}s", media_id,
                                                   whole_seconds(timeout))));
        }
        if (!pause(clock, plan->poll, stop)) return fail(wait_stopped());
    }
}

}  // namespace vorna::vornavdi
