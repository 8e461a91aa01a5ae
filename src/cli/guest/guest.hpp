// The guest commands and their shared steps: the route to a desktop's guest (the
// cached one, or a fresh one for which the bastion is armed), the `RemoteSession`
// every guest command runs on, bringing a guest up to where it answers SSH.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/guest/args.hpp"
#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "remote/key.hpp"
#include "remote/route.hpp"
#include "remote/session.hpp"
#include "types/types.hpp"

namespace vorna::cli::guest {

inline constexpr std::uint16_t kBastionPort = 443;

// The route for a desktop name as typed: the cached one unless `fresh` is asked
// for or none is cached (the identity is then not consulted); otherwise the
// session is opened, the desktop resolved, the key chosen and a fresh route made.
// The error side is the outcome that ends the command.
std::expected<remote::Route, CommandResult> route_for(std::string_view name,
                                                      const std::optional<std::filesystem::path>& identity,
                                                      bool fresh);

// The key's path as a route keeps it: absolute, since the route is used again from
// other working folders, and UTF-8 text, since the route cache is JSON. A path that
// is not text is refused with its name escaped, never kept as another path.
Result<std::string> route_key(const std::filesystem::path& key);

// The route to the desktop's guest through its bastion target `target`, for the
// key's path as a route keeps it (`route_key`), its guest family not yet known:
// the bastion host from the session's base URL, the target id its login user.
// A target id or host that is not a plain name is refused (it would become an
// argument of ssh).
Result<remote::Route> route_through(session::CliSession& s, const Desktop& desktop, const BastionTarget& target,
                                    std::string key);

// Arms the desktop's bastion with the key and caches the route to its guest under
// the desktop's name, keeping the guest family known for the same desktop id; when
// the typed name differs from the desktop's (a near match), a second copy is
// cached under the typed name.
Result<remote::Route> fresh_route(session::CliSession& s, const Desktop& desktop, const std::filesystem::path& key,
                                  std::string_view typed_name);

// The session every guest command runs on: the system ssh runners, progress lines
// on standard error, the thread sleep.
remote::RemoteSession session_for(remote::Route route);

// `vorna up`, as dispatch runs it: the system ssh and a key this machine can use
// are checked before anything reaches the platform, then `bring_up`.
CommandResult up(std::string_view name, const std::optional<std::string>& template_name,
                 const std::optional<std::filesystem::path>& identity, double timeout_seconds);
// The rest of `up` (and of `restart`), on an open session with the key chosen.
CommandResult bring_up(session::CliSession& s, std::string_view name, const std::optional<std::string>& template_name,
                       const std::filesystem::path& key, double timeout_seconds);
CommandResult restart(const RestartArgs& args);
CommandResult exec(const ExecArgs& args);
CommandResult push(const PushArgs& args);
CommandResult pull(const PullArgs& args);
CommandResult job(const JobArgs& args);

// Fetches one guest file to a local path (its folders made, the file replaced) and
// says so in one line; a failure is reported in that line and ends nothing.
// Whether the file arrived.
bool collect(remote::RemoteSession& session, std::string_view guest_path, const std::filesystem::path& local);

// Starts the desktop (booking it for an hour when the platform asks) and waits up
// to 600 seconds for it to run.
CommandResult start_desktop(session::CliSession& s, const Desktop& desktop);

// Probes the guest until it answers (done), until its sshd answers but refuses
// the bastion's login (exit 3), or until the time is up (exit 2 when nothing
// listened on port 22, else exit 1, with the last probe's error). Every failed
// probe is followed by a whole 10-second pause, even one that ends past the
// deadline; no probe starts at or past the deadline, so a timeout of 0 probes
// nothing and ends with exit 1 and an empty last error. As a probe may itself last
// up to 90 seconds, the wait may end up to about 100 seconds past the deadline. A
// login that fails on this machine (ssh did not offer the user's key) and a
// bastion whose host key changed (ssh refuses it) end it at once with exit 1.
// `now` is the clock the deadline is read on (a fake one in tests, which the
// session's sleep then moves on).
CommandResult wait_for_sshd(
    remote::RemoteSession& session, std::string_view desktop_name, double timeout_seconds,
    const std::function<std::chrono::steady_clock::time_point()>& now = std::chrono::steady_clock::now);

// The guidance printed with exit 2 (no sshd in the guest) and exit 3 (the
// bastion cannot log in), the desktop name quoted for a POSIX shell.
std::string setup_guidance(std::string_view desktop_name);
std::string login_guidance(std::string_view desktop_name);

// Seconds as the messages show them: whole when there is no fraction.
std::string seconds_text(double seconds);

}  // namespace vorna::cli::guest
