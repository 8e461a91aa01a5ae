// The clock behind the polling waits of `ApiClient` (wait_desktop,
// wait_for_media_downloaded): a monotonic "now" and a sleep. The real one is the
// steady clock; tests give a client a fake one so that no test really waits.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "types/types.hpp"

namespace vorna::vornavdi {

class WaitClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~WaitClock() = default;
    virtual time_point now() = 0;
    // Sleeps the whole span, an interrupted sleep included.
    virtual void sleep(std::chrono::nanoseconds span) = 0;
};

// The steady clock and real sleeps; shared by every client that has no other.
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

}  // namespace vorna::vornavdi
