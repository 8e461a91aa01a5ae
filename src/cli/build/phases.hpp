// The long phases of `vorna build`: the install by hand in the viewer (until the
// user shuts the machine down), the start from disk and the wait for SSH with its
// repair text, the base `ssh` argument vector through the bastion, the guest
// credentials the bastion logs in with, the viewer, and the clean-up of the
// downloaded ISO. `vorna import` records guest credentials the same way.
//
// The waits sleep on the session's wait clock, so tests run them without waiting.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/build/runner.hpp"
#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "cli/template/helpers.hpp"
#include "profile/profile.hpp"
#include "types/types.hpp"

namespace vorna::cli::build {

using Argv = std::vector<std::string>;

inline constexpr double kStateWaitSeconds = 300;
inline constexpr double kSshWaitSeconds = 900;
inline constexpr double kSshPollSeconds = 15;
inline constexpr double kSshConnectSeconds = 30;

// Asks for a start (or a normal stop) under a spinner ("✓ Desktop starting", "✓ Stop
// requested"), then waits up to 300 seconds until the desktop is started (stopped).
enum class Power { Start, Stop };
Status power_and_wait(session::CliSession& s, const Desktop& desktop, Power power, std::string_view spinner_text);

// Starts the desktop for the install, prints what the install must match, opens
// the viewer (or says how to), and waits until the desktop stops.
Status install_phase(session::CliSession& s, const Desktop& desktop, const profile::BuildProfile& profile, bool viewer,
                     double install_timeout_seconds);

// Starts the desktop from its disk and waits until the guest answers SSH; when it
// does not, prints the one-line repair, opens the viewer and waits once more.
// Done means "go on"; Exit{1} follows its own failure lines.
CommandResult wait_for_ssh(session::CliSession& s, const Desktop& desktop, const profile::BuildProfile& profile,
                           const Argv& ssh_base, bool viewer, const ProcessRunner& runner = SystemRunner());

// The one-line command that installs an SSH server and the account from the
// guest's own console; the password stands as "<password>".
std::string ssh_repair_command(std::string_view user);

// "ssh", the bastion options, "{target}@{host}", "-p" "443", then "-i" and the key.
Result<Argv> bastion_ssh_argv(const session::CliSession& s, const BastionTarget& target,
                              const std::filesystem::path& identity);

// Records the account the bastion logs into the guest with.
Status record_guest_credentials(session::CliSession& s, const Desktop& desktop, std::string_view user,
                                std::string_view password);

// A failed outcome with one more line after what it says: an error gets the line at
// the end of its message; after a failure already printed (Exit), the line follows on
// standard error. Done stays done.
CommandResult with_advice(CommandResult outcome, std::string_view line);

// Fetches the SPICE file and launches the viewer; failures are printed, never fatal.
void open_viewer(const session::CliSession& s, const Desktop& desktop);

// Deletes the downloaded ISO unless kept, or unless it was there before this build;
// a failure is printed, never fatal.
void cleanup_media(session::CliSession& s, const template_::EnsuredMedia& media, bool keep);

}  // namespace vorna::cli::build
