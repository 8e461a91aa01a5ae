// The polling waits of both fronts: a desktop reaching a state, a medium finishing its
// download. One loop each, on a clock passed in (the steady clock, or a fake one in
// tests so that no test really waits), with what a front adds around it given as parts:
// a network-retry option, a re-login hook for a refused token, a stop check, and an
// observer that hears of every poll and of the end (the command line's spinner is one).
// `ApiClient::wait_desktop` and `ApiClient::wait_for_media_downloaded` are these waits
// on the client's own clock with an observer and a stop check only: no network retries
// and no re-login hook.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "types/types.hpp"
#include "util/stop.hpp"

namespace vorna::vornavdi {

class WaitClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~WaitClock() = default;
    virtual time_point now() = 0;
    // Sleeps the whole span, an interrupted sleep included.
    virtual void sleep(std::chrono::nanoseconds span) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<WaitClock> steady_wait_clock();

// Seconds as a span: negative or not-a-number is zero, fractions count to the
// nanosecond. Infinite values, and values too large for a deadline on the
// monotonic clock, are refused with `Error::Other` naming `what`.
Result<std::chrono::nanoseconds> wait_span(double seconds, std::string_view what);

// The deadline of a wait of `timeout_seconds` from now on the clock (see wait_span).
Result<WaitClock::time_point> wait_deadline(WaitClock& clock, double timeout_seconds);

// Whether a desktop in state `current` has reached `target`; a desktop waiting for
// its address ("WaitingIP") has reached "Started".
bool desktop_state_reached(std::string_view current, std::string_view target);

// The error of a wait that its caller's stop check ended.
Error wait_stopped();

// The error of a desktop wait that ran out of time, the timeout in whole seconds.
Error desktop_wait_timeout(std::string_view desktop_id, std::string_view target, double timeout_seconds,
                           std::string_view last_state);

// What a wait does when a poll fails: the front's sign-in-again rule.
class WaitRelogin {
public:
    virtual ~WaitRelogin() = default;
    // A poll failed with `error`. Nothing when the session was renewed: the wait
    // polls again at once. Otherwise the error the poll counts as failed with
    // (`error` itself where signing in again does not apply).
    virtual Status renew(const Error& error) = 0;
    // A poll succeeded.
    virtual void succeeded() {}
};

// Timeouts and poll intervals are seconds; a timeout of 0 polls once.
struct WaitOptions {
    double timeout = 0;
    double poll = 0;
    // A poll that fails with a network error does not end the wait: the observer
    // hears of it, and the next poll comes at the usual time.
    bool retry_network = false;
    WaitRelogin* relogin = nullptr;
    // Asked between polls (at least every util::kStopCheckInterval); when it says
    // stop, the wait ends with `wait_stopped()`.
    util::StopCheck stop;
};

// What a desktop wait tells its observer; every part does nothing unless replaced.
// `elapsed` is the time since the wait began, read before the poll.
class DesktopWaitObserver {
public:
    virtual ~DesktopWaitObserver() = default;
    // The timeout and poll interval hold; the first poll comes next.
    virtual void started() {}
    // The desktop's state ("Unknown" while it is not listed).
    virtual void polled(std::string_view /*state*/, std::chrono::seconds /*elapsed*/) {}
    // A network error that the wait retries (WaitOptions::retry_network).
    virtual void retrying(const Error& /*error*/, std::chrono::seconds /*elapsed*/) {}
    virtual void reached(std::string_view /*state*/) {}
    virtual void timed_out(std::string_view /*last_state*/) {}
    // The wait ends with the error of a poll.
    virtual void failed(const Error& /*error*/) {}
};

// What a media wait tells its observer. The three ends without the medium
// downloaded give the error the wait ends with; unless replaced, the core's texts.
class MediaWaitObserver {
public:
    virtual ~MediaWaitObserver() = default;
    virtual void started() {}
    // A network error that the wait retries (WaitOptions::retry_network).
    virtual void retrying(const Error& /*error*/) {}
    // The medium as each poll lists it, before it is judged.
    virtual void polled(const Media& /*medium*/) {}
    // Still downloading after a poll, before the deadline is looked at.
    virtual void downloading(const Media& /*medium*/) {}
    virtual void downloaded(const Media& /*medium*/) {}
    virtual Error download_failed(const Media& medium);
    virtual Error disappeared(std::string_view media_id);
    virtual Error timed_out(std::string_view media_id, double timeout_seconds);
    // The wait ends with the error of a poll.
    virtual void failed(const Error& /*error*/) {}
};

// One poll of each wait: the user's desktops, the user's media.
using DesktopPoll = std::function<Result<std::vector<Desktop>>()>;
using MediaPoll = std::function<Result<std::vector<Media>>()>;

// Polls until the desktop with `desktop_id` is in `state` (desktop_state_reached) or
// the timeout has passed (`desktop_wait_timeout`, the last state seen in it).
// Returns the state reached.
Result<std::string> wait_desktop_state(const DesktopPoll& poll, WaitClock& clock, std::string_view desktop_id,
                                       std::string_view state, const WaitOptions& options,
                                       DesktopWaitObserver& observer);

// Polls until the medium's status reads "downloaded" (any case), fails when it holds
// "failed" or the medium is no longer listed, or the timeout has passed. "No longer
// listed" is read from the poll's list, so a poll gives the whole library or fails
// (whole_media): a list that lacks a source is no sign that the medium is gone.
Result<Media> wait_media_downloaded(const MediaPoll& poll, WaitClock& clock, std::string_view media_id,
                                    const WaitOptions& options, MediaWaitObserver& observer);

}  // namespace vorna::vornavdi
