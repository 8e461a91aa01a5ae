// Polling waits: a desktop reaching a state, a medium finishing its download.
#include "vornavdi/waits.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "util/unicode.hpp"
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

// The timeout the wait kept to, in whole seconds: a negative or NaN one was 0.
std::string whole_seconds(double seconds) {
    if (std::isnan(seconds) || seconds < 0) return "0";
    // Rounds to the nearest whole number, a tie going to the even one: 0.4 shows as 0, 2.5 as 2
    // and 3.5 as 4.
    return fmt::format("{:.0f}", seconds);
}

// The deadline and the poll span of one wait.
struct Schedule {
    WaitClock::time_point deadline;
    std::chrono::nanoseconds poll;
};

// Both values are checked before any poll is made. The timeout comes first, so when both are too
// large the error names the timeout.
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
        // The result points into the caller's vector and is good only while that vector lives
        // unchanged.
        if (r.id == id) return &r;
    }
    return nullptr;
}

// Sleeps one poll interval; false when the stop check ended it.
bool pause(WaitClock& clock, std::chrono::nanoseconds span, const util::StopCheck& stop) {
    // The span is slept in pieces through the given clock, so the stop check gets its turn between
    // them and a fake clock sees the same pieces.
    return util::sleep_unless_stopped(span, [&](std::chrono::nanoseconds piece) { clock.sleep(piece); }, stop);
}

}  // namespace

std::shared_ptr<WaitClock> steady_wait_clock() {
    // Never destroyed: a wait of a daemon thread may still use it while the process ends.
    static const auto* clock = new std::shared_ptr<WaitClock>(std::make_shared<SteadyWaitClock>());
    return *clock;
}

Result<std::chrono::nanoseconds> wait_span(double seconds, std::string_view what) {
    if (std::isnan(seconds) || seconds <= 0) return std::chrono::nanoseconds(0);
    // 2^63 nanoseconds is the end of the clock; anything near it cannot form a deadline.
    constexpr double limit = 9.2e9;
    // Written as a negated less-than so that infinity is refused along with large finite values;
    // NaN has already become zero above.
    if (!(seconds < limit)) {
        return fail(Error::other(fmt::format("Wait {} of {} seconds is too large", what, seconds)));
    }
    // The limit keeps the product inside 64 bits: just under 9.2e9 seconds gives about 9.2e18,
    // below 2^63 at about 9.223e18. A value of 1.5 gives 1500000000.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Result<WaitClock::time_point> wait_deadline(WaitClock& clock, double timeout_seconds) {
    auto span = wait_span(timeout_seconds, "timeout");
    if (!span) return fail(std::move(span.error()));
    const auto start = clock.now();
    // Compares with the room left on the clock instead of adding first, since the sum itself could
    // overflow. On a nanosecond clock that already reads 1e9 seconds, a timeout of 9e9 passes
    // wait_span but is refused here.
    if (*span > WaitClock::time_point::max() - start) {
        return fail(Error::other(fmt::format("Wait timeout of {} seconds is too large", timeout_seconds)));
    }
    return start + *span;
}

Error wait_stopped() { return Error::other("the wait was stopped"); }

// The exception runs one way: "WaitingIP" satisfies a wait for "Started", but "Started" does not
// satisfy a wait for "WaitingIP".
bool desktop_state_reached(std::string_view current, std::string_view target) {
    return current == target || (target == "Started" && current == "WaitingIP");
}

Error desktop_wait_timeout(std::string_view desktop_id, std::string_view target, double timeout_seconds,
                           std::string_view last_state) {
    // The id and the state waited for may be a library caller's own text: escaped
    // and cut. The last state is the platform's: shown on the message's one line.
    return Error::timeout(fmt::format("Desktop '{}' did not reach state '{}' within {}s (last state: '{}')",
                                      util::shown_text(desktop_id), util::shown_text(target),
                                      whole_seconds(timeout_seconds), util::printable_text(last_state)));
}

Error MediaWaitObserver::download_failed(const Media& medium) {
    return Error::other(
        fmt::format("Media '{}' download failed (status: {})", util::printable_text(medium.name),
                    util::printable_text(medium.status.value_or("None"))));
}

Error MediaWaitObserver::disappeared(std::string_view media_id) {
    return Error::other(fmt::format("Media id '{}' disappeared during download", util::shown_text(media_id)));
}

Error MediaWaitObserver::timed_out(std::string_view media_id, double timeout_seconds) {
    return Error::timeout(
        fmt::format("Media '{}' did not reach 'Downloaded' within {}s", util::shown_text(media_id),
                    whole_seconds(timeout_seconds)));
}

namespace {

// One poll under the options: the answer, a renewed session's answer, or the error
// the poll failed with.
template <class Poll>
auto poll_once(const Poll& poll, const WaitOptions& options) -> decltype(poll()) {
    // Ends on a good answer, without a hook, or when the hook returns an error. Neither the
    // deadline nor the stop check is read in here, so a hook must return an error once renewing no
    // longer helps, or the loop goes on.
    for (;;) {
        auto answer = poll();
        if (answer) {
            if (options.relogin != nullptr) options.relogin->succeeded();
            return answer;
        }
        if (options.relogin == nullptr) return answer;
        // The hook's error takes the place of the poll's, and the caller judges that one: a
        // renewal that fails with a network error is retried under retry_network like a failed
        // poll.
        Status renewed = options.relogin->renew(answer.error());
        if (!renewed) return fail(std::move(renewed.error()));
    }
}

}  // namespace

Result<std::string> wait_desktop_state(const DesktopPoll& poll, WaitClock& clock, std::string_view desktop_id,
                                       std::string_view state, const WaitOptions& options,
                                       DesktopWaitObserver& observer) {
    // Read before the schedule reads the clock for its deadline, so the elapsed time reported to
    // the observer counts from the very start.
    const auto start = clock.now();
    auto plan = schedule(clock, options.timeout, options.poll);
    if (!plan) return fail(std::move(plan.error()));
    observer.started();
    // Kept across retried network errors, so the timeout message shows the state of the last poll
    // that got through, or "Unknown" when none did.
    std::string last = "Unknown";
    for (;;) {
        // Rounded down: 2.9 seconds is reported as 2.
        const auto elapsed = std::chrono::floor<std::chrono::seconds>(clock.now() - start);
        auto desktops = poll_once(poll, options);
        if (!desktops) {
            if (!options.retry_network || !desktops.error().is(Error::Kind::Network)) {
                observer.failed(desktops.error());
                return fail(std::move(desktops.error()));
            }
            observer.retrying(desktops.error(), elapsed);
        } else {
            const Desktop* desktop = with_id(*desktops, desktop_id);
            // A desktop missing from the list does not end the wait; it may show up in a later
            // poll.
            last = desktop != nullptr ? desktop->state : "Unknown";
            observer.polled(last, elapsed);
        }
        // Tested before the deadline, so a poll that finds the state counts even when it came back
        // late. With a timeout of 0 the deadline has passed after the first poll, which still gets
        // this test.
        if (desktop_state_reached(last, state)) {
            observer.reached(last);
            return last;
        }
        if (clock.now() >= plan->deadline) {
            observer.timed_out(last);
            return fail(desktop_wait_timeout(desktop_id, state, options.timeout, last));
        }
        // The pause is not cut to the time left. With a timeout of 10, an interval of 4 and
        // instant answers, the polls come at 0, 4, 8 and 12 seconds, and the wait times out at 12.
        // A stop is returned without a call to the observer.
        if (!pause(clock, plan->poll, options.stop)) return fail(wait_stopped());
    }
}

Result<Media> wait_media_downloaded(const MediaPoll& poll, WaitClock& clock, std::string_view media_id,
                                    const WaitOptions& options, MediaWaitObserver& observer) {
    auto plan = schedule(clock, options.timeout, options.poll);
    if (!plan) return fail(std::move(plan.error()));
    observer.started();
    for (;;) {
        auto media = poll_once(poll, options);
        if (!media) {
            if (!options.retry_network || !media.error().is(Error::Kind::Network)) {
                observer.failed(media.error());
                return fail(std::move(media.error()));
            }
            observer.retrying(media.error());
        } else {
            Media* found = with_id(*media, media_id);
            // Unlike the desktop wait, one list without the id ends this wait, the first poll
            // included.
            if (found == nullptr) return fail(observer.disappeared(media_id));
            observer.polled(*found);
            // A medium without a status gets an empty text, which matches neither test below and
            // counts as still downloading.
            const std::string status = lower_key(found->status.value_or(""));
            if (status == "downloaded") {
                // The observer is told before the medium is moved out of the poll's list, while
                // its fields are still whole.
                observer.downloaded(*found);
                return std::move(*found);
            }
            // A part of the text is enough here, where "downloaded" must be the whole of it:
            // "DownloadFailed" and "failed: timeout" both end the wait.
            if (status.find("failed") != std::string::npos) return fail(observer.download_failed(*found));
            observer.downloading(*found);
        }
        // Reached after a retried network error too, so an unreachable platform cannot hold the
        // wait past its deadline by failing every poll.
        if (clock.now() >= plan->deadline) return fail(observer.timed_out(media_id, options.timeout));
        if (!pause(clock, plan->poll, options.stop)) return fail(wait_stopped());
    }
}

// ---- the client's own waits: no retry, no re-login ------------------------------------

namespace {

// Passes each polled state to the caller's function, if one was given. It holds only a reference,
// so that function must outlive it, as the parameter of wait_desktop does.
struct StateCallback final : DesktopWaitObserver {
    explicit StateCallback(const ApiClient::StateObserver& f) : f_(f) {}
    void polled(std::string_view state, std::chrono::seconds) override {
        if (f_) f_(std::string(state));
    }
    const ApiClient::StateObserver& f_;
};

struct MediaCallback final : MediaWaitObserver {
    explicit MediaCallback(const ApiClient::MediaObserver& f) : f_(f) {}
    void polled(const Media& medium) override {
        if (f_) f_(medium);
    }
    const ApiClient::MediaObserver& f_;
};

}  // namespace

// The shared pointer from steady_wait_clock is a temporary, but the reference stays good because
// the static one keeps the clock alive for the whole process.
WaitClock& ApiClient::wait_clock() const { return clock_ ? *clock_ : *steady_wait_clock(); }

Result<std::string> ApiClient::wait_desktop(std::string_view desktop_id, std::string_view state, double timeout,
                                            double poll, const StateObserver& observer,
                                            const util::StopCheck& stop) const {
    StateCallback callback(observer);
    // The options left out keep their defaults, so the first poll that fails ends the wait with
    // its error.
    return wait_desktop_state([this] { return get_desktops(); }, wait_clock(), desktop_id, state,
                              WaitOptions{.timeout = timeout, .poll = poll, .stop = stop}, callback);
}

Result<Media> ApiClient::wait_for_media_downloaded(std::string_view media_id, const MediaObserver& observer,
                                                   double timeout, double poll, const util::StopCheck& stop) const {
    MediaCallback callback(observer);
    // whole_media turns a list that lacks a source into a failed poll; without it such a list
    // would read as the medium having disappeared.
    return wait_media_downloaded([this] { return whole_media(get_media()); }, wait_clock(), media_id,
                                 WaitOptions{.timeout = timeout, .poll = poll, .stop = stop}, callback);
}

}  // namespace vorna::vornavdi
