// Configuring a freshly installed guest over the system `ssh` through the bastion:
// the reachability probe and its waiting loop, passwordless sudo for the login
// account, the provisioning script that applies the build profile and its run as
// root, and the password of the profile's account. Every step runs one `ssh` child
// through the runner it is given; none prints anything.
//
// `base` is the bastion `ssh` argument vector: the program, its options, the
// destination (the first argument holding "@") and options after it. Each step adds
// its own options after the program (never a connection master: a master that
// outlives the run would keep its pipes open), puts it in batch form (the
// destination last, "-o" "BatchMode=yes" before it, so that `ssh` never asks) and
// appends its remote words, which the guest's login shell parses: a value that
// becomes one of them is quoted for POSIX sh. Passwords travel only on the standard
// input of `ssh`, never in an argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/build/runner.hpp"
#include "profile/profile.hpp"
#include "remote/host_key.hpp"
#include "types/types.hpp"

namespace vorna::cli::build {

using Argv = std::vector<std::string>;

// What one probe found: whether the guest answered ("echo vorna-probe-ok >&2" ran
// and exited 0 within the connect timeout plus 10 seconds), and, when ssh refused
// the bastion because its host key is not the one recorded, that change. No later
// probe gets past such a change: it is for the user to judge.
struct Probe {
    bool answered = false;
    std::optional<remote::HostKeyChange> changed_host_key;
};
Probe probe_ssh(const ProcessRunner& runner, const Argv& base, double connect_timeout_seconds);

// How a wait for SSH ended without an answer: Error::Timeout when the time ran out,
// or the host key change that ended it at once.
struct NoAnswer {
    Error error;
    std::optional<remote::HostKeyChange> changed_host_key;
};

// Calls progress(attempt) and probe until the probe answers, sleeping `interval`
// between attempts, for at most `total` seconds (checked before each sleep); a
// probe that finds a changed host key ends the wait at once.
std::expected<void, NoAnswer> poll_until(
    const Argv& base, const std::function<void(std::uint32_t)>& progress, const std::function<Probe(const Argv&)>& probe,
    const std::function<void(std::chrono::nanoseconds)>& sleep, double total_seconds, double interval_seconds,
    const std::function<std::chrono::steady_clock::time_point()>& now = std::chrono::steady_clock::now);

// Whether `sudo -n true` works for the login account (it ran and said so).
bool sudo_works(const ProcessRunner& runner, const Argv& base);

// Whether the login account can be used in the guest's commands: a user name of
// letters, digits, ".", "_" and "-" (not first), a password without a line feed.
Status check_guest_login(std::string_view login_user, std::string_view login_password);

// Writes /etc/sudoers.d/90-{user}-template granting the login account sudo without a
// password; the password goes to sudo on standard input when sudo still needs it.
// This step, the provisioning and the password each end by printing a word of their
// own; an exit status of 0 without it is an error (the session may never have
// reached the guest), never taken for done.
Status grant_passwordless_sudo(const ProcessRunner& runner, const Argv& base, std::string_view login_user,
                               std::string_view login_password);

// The bash script that applies the profile's post-install sections as root.
std::string provisioning_script(const profile::BuildProfile& profile);
// Its lines that create the profile's account, grant it sudo and authorise its key.
std::vector<std::string> account_script(const profile::BuildProfile& profile);
// "VORNA_EOF_{n}", with "_" appended until it occurs nowhere in the content, and the
// content ending with a line feed.
std::pair<std::string, std::string> heredoc_marker(std::string_view content, std::uint64_t n);

// Runs the script with `sudo bash -s` in the guest, its output on the user's terminal;
// its last line, "==> provisioning complete", is the script's word.
Status run_provisioning(const ProcessRunner& runner, const Argv& base, const std::string& script,
                        double timeout_seconds);

// Sets the password of the account with `sudo chpasswd`.
Status set_guest_password(const ProcessRunner& runner, const Argv& base, std::string_view user,
                          std::string_view password);

}  // namespace vorna::cli::build
