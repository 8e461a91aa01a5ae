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

}  // namespace vorna::vornavdi
