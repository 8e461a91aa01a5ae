// A caller's question "should this work end now?", asked between the polls of a
// wait and while a child process runs, so that a long wait can end early (the
// Python module answers it from Ctrl-C). An empty check never says stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace vorna::util {

using StopCheck = std::function<bool()>;

// The longest a wait that can be stopped sleeps before it asks again.
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};

namespace detail {
inline thread_local const StopCheck* t_thread_stop = nullptr;
}

// The check of the work the calling thread is doing, for the waits deep inside it
// that no caller hands a check to: a request's wait for the network, the pauses
// between a sign-in's requests. Set for a scope on the thread that does the work
// (the innermost scope counts); asked only where that thread holds no lock of the
// system and is in no fork-safe section, since answering may take a while (the
// Python module takes the interpreter lock for it).
class ThreadStopScope {
public:
    explicit ThreadStopScope(StopCheck check) : check_(std::move(check)), outer_(detail::t_thread_stop) {
        if (check_) detail::t_thread_stop = &check_;
    }
    ~ThreadStopScope() { detail::t_thread_stop = outer_; }
    ThreadStopScope(const ThreadStopScope&) = delete;
    ThreadStopScope& operator=(const ThreadStopScope&) = delete;

private:
    StopCheck check_;
    const StopCheck* outer_;
};

// The calling thread's check (empty when no scope set one).
inline StopCheck thread_stop_check() { return detail::t_thread_stop ? *detail::t_thread_stop : StopCheck(); }
// Whether the calling thread's check says stop; never without a check.
inline bool thread_stop_requested() { return detail::t_thread_stop && (*detail::t_thread_stop)(); }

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
