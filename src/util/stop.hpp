// A caller's question "should this work end now?", asked between the polls of a
// wait and while a child process runs, so that a long wait can end early (the
// Python module answers it from Ctrl-C). An empty check never says stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace vorna::util {

using StopCheck = std::function<bool()>;

// The longest a wait that can be stopped sleeps before it asks again.
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};

// Sleeps `span` through `sleep`: whole without a stop check, else in pieces of at
// most kStopCheckInterval with the check asked after each, and at least once (also
// for no span at all). False when it said stop (the rest of the span is not slept).
template <class Sleep>
bool sleep_unless_stopped(std::chrono::nanoseconds span, Sleep&& sleep, const StopCheck& stop) {
    if (!stop) {
        if (span.count() > 0) sleep(span);
        return true;
    }
    do {
        const auto piece = std::clamp<std::chrono::nanoseconds>(span, std::chrono::nanoseconds(0), kStopCheckInterval);
        if (piece.count() > 0) sleep(piece);
        span -= piece;
        if (stop()) return false;
    } while (span.count() > 0);
    return true;
}

}  // namespace vorna::util
