// Bringing a desktop to a state and waiting for it: polling until a state is
// reached, starting a desktop that is not running, and booking a desktop whose
// start the platform refuses until it is booked. Every platform call follows the
// session's sign-in-again-once rule, with the routine's spinner cleared while a
// sign-in talks.
//
// The waits and the booking retries sleep on the session's clock, so that tests
// run them without waiting; the polling loop is the core's (vornavdi/waits.hpp), the
// spinner its observer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "cli/ui/ui.hpp"
#include "types/types.hpp"
#include "vornavdi/waits.hpp"

namespace vorna::cli::desktop {

inline constexpr std::chrono::seconds kStatePollInterval{3};
inline constexpr std::chrono::seconds kBookingRetryInterval{5};
inline constexpr std::chrono::seconds kBookingRetryLimit{120};

// A desktop in one of these states runs: "Started", "WaitingIP".
bool is_running(std::string_view state);

// Polls the user's desktops every few seconds until the one with `desktop_id` is
// in `target` ("Started" is also reached by "WaitingIP") or `timeout_seconds` has
// passed. A network error is retried until the deadline; any other error ends the
// wait silently with that error. Returns the state reached, or `Error::Timeout`.
Result<std::string> wait_for_state(session::CliSession& s, std::string_view desktop_id, std::string_view name,
                                   std::string_view target, double timeout_seconds);

// wait_for_state for the desktop, its failure reported on standard error (exit 1).
CommandResult wait_and_report(session::CliSession& s, const Desktop& desktop, std::string_view target,
                              double timeout_seconds);

// Nothing when the desktop already runs ("Started" or "WaitingIP"); otherwise a
// start request, then wait_and_report for "Started". A desktop that needs a
// booking is not booked: that is reported (exit 1).
CommandResult ensure_running(session::CliSession& s, const Desktop& desktop, double timeout_seconds);

// Books the desktop from now for `minutes`, then asks for the start every few
// seconds for up to two minutes while the platform still wants a booking. Returns
// the status text of the accepted start, or the last error. Changes only the
// message of the caller's spinner.
Result<std::string> book_and_start(session::CliSession& s, ui::Spinner& spinner, const Desktop& desktop,
                                   std::int64_t minutes);

}  // namespace vorna::cli::desktop
