// Terminal output of the command line.
#pragma once

#include <atomic>

namespace vorna::cli::ui {

// While set, what would go to standard output goes to standard error, so that
// standard output carries only a command's data.
inline std::atomic<bool> stdout_to_stderr{false};

// Sets the routing flag for a scope and puts the previous value back on every way out.
class RouteToStderr {
public:
    RouteToStderr() : previous_(stdout_to_stderr.exchange(true)) {}
    ~RouteToStderr() { stdout_to_stderr.store(previous_); }
    RouteToStderr(const RouteToStderr&) = delete;
    RouteToStderr& operator=(const RouteToStderr&) = delete;

private:
    bool previous_;
};

}  // namespace vorna::cli::ui
