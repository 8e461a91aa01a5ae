/*
 * Prepares a freshly installed guest through ssh commands sent by way of the bastion, from the
 * first sign of life to the final password. Every remote step builds its argument vector with the
 * same helper and hands it to a ProcessRunner. Secrets and scripts travel on standard input, and a
 * step that changes the guest passes only when ssh exits 0 and the step's closing word comes back.
 * The order matters: the guest must answer first, then passwordless sudo is granted, because the
 * provisioning and password steps call sudo while their standard input is already taken by the
 * script or the account record.
 */
#include "cli/build/guest_setup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "remote/text.hpp"
#include "ssh_client/ssh_client.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::build {

namespace {

// Searched for anywhere in standard error, where the probe's echo is redirected; the words below
// must instead close standard output.
constexpr std::string_view kProbeMarker = "vorna-probe-ok";
// The words the guest steps end with once their work is done: an exit status of 0
// alone may come from a session that never reached the guest.
constexpr std::string_view kSudoWorks = "vorna-sudo-ok";
constexpr std::string_view kGranted = "vorna-sudo-granted";
// Echoed as the last command of the provisioning script, so a script that stops early never prints
// it.
constexpr std::string_view kProvisioned = "==> provisioning complete";
constexpr std::string_view kPasswordSet = "vorna-password-set";
constexpr auto kSudoCheckDeadline = std::chrono::seconds(60);
constexpr auto kGrantDeadline = std::chrono::seconds(120);
constexpr auto kPasswordDeadline = std::chrono::seconds(120);

std::unexpected<Error> refuse(std::string message) { return fail(Error::other(std::move(message))); }

// The step's argument vector: the base vector with `options` after the program,
// in batch form, the remote words last.
Argv ssh_command(const Argv& base, std::vector<std::string> options, const std::vector<std::string>& words) {
    // An empty base has no program to put the options after, and front() on it would be undefined.
    if (base.empty()) return ssh_client::batch_mode_args(base, words);
    Argv argv{base.front()};
    // Each step opens its own connection instead of joining or leaving a shared master. ssh keeps
    // the first value it gets for an option, so these stand before the options the base vector
    // brings.
    for (const char* o : {"ControlMaster=no", "ControlPath=none"}) {
        argv.emplace_back("-o");
        argv.emplace_back(o);
    }
    for (auto& o : options) argv.push_back(std::move(o));
    argv.insert(argv.end(), base.begin() + 1, base.end());
    return ssh_client::batch_mode_args(argv, words);
}

// Quoting is needed even for fixed texts: in an unquoted "==> account ann" the shell would read
// ">" as a redirection and create a file.
std::string progress_line(std::string_view text) { return "echo " + util::sh_quote(text); }

// A here-document body gets its closing line feed when the script's lines are joined, so the ones
// already there are dropped. Content "a\n\n" therefore arrives in the guest as "a\n".
std::string_view without_final_line_feeds(std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

std::string trimmed(std::string_view s) { return std::string(util::trim_unicode_space(s)); }

// Whether the step's standard output ends with its word: the last line that holds
// more than blanks ends with it. Output of a command before the word that had no
// final line feed (`printf done`, a `curl -s` of an API) shares that line with it.
bool ended_with(const ProcessResult& result, std::string_view word) {
    return remote::last_line(result.stdout_end).ends_with(word);
}

// A step that exited 0 without its word: nothing says it ran in the guest.
std::unexpected<Error> unconfirmed(std::string_view step) {
    return fail(Error::other(fmt::format(
        "{}: the guest never confirmed it (exit 0, but no word came back); the session may not have reached the "
        "guest",
        step)));
}

// Login names as the guest's tools take them; anything else could change what the
// sudoers line or its file name mean.
bool plain_user_name(std::string_view user) {
    // A leading "-" could be read as an option by the guest's tools.
    if (user.empty() || user.front() == '-' || user.front() == '.') return false;
    return std::all_of(user.begin(), user.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// The bastion's host and port as the base vector names them: the destination's part
// after "@", and the value of "-p" (22 without one).
std::pair<std::string, std::uint16_t> bastion_address(const Argv& base) {
    std::string host;
    std::uint16_t port = 22;
    // Starts at 1 to pass over the program. For {"ssh", "-p", "2222", "ann@gate"} the result is
    // ("gate", 2222).
    for (std::size_t i = 1; i < base.size(); ++i) {
        if (base[i] == "-p" && i + 1 < base.size()) {
            std::uint16_t value = 0;
            const auto& text = base[i + 1];
            // The whole text must be a number that fits 16 bits. "22x" stops before the end and
            // "70000" is out of range, so both leave the port as it was.
            if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                ec == std::errc() && end == text.data() + text.size()) {
                port = value;
            }
            // Steps over the port's value so that it is not looked at as a destination.
            ++i;
        } else if (host.empty() && base[i].find('@') != std::string::npos) {
            host = base[i].substr(base[i].find('@') + 1);
        }
    }
    return {host, port};
}

}  // namespace

// Runs one echo in the guest and reports whether it came back. A runner error, a missing marker or
// an exit status other than 255 gives an empty Probe, which callers treat as "not yet"; only a 255
// is examined for a changed host key.
Probe probe_ssh(const ProcessRunner& runner, const Argv& base, double connect_timeout_seconds) {
    // ConnectTimeout takes whole seconds, so 7.9 becomes 7 and a negative value 0. Infinity and
    // NaN also become 0, because converting them to an integer is undefined.
    const double whole = std::isfinite(connect_timeout_seconds) ? std::max(0.0, std::trunc(connect_timeout_seconds)) : 0;
    Argv with_ssh = base;
    if (!with_ssh.empty()) with_ssh.front() = "ssh";
    // The ">&2" word is left unquoted on purpose: the guest's shell must read it as a redirection
    // to standard error.
    auto argv = ssh_command(with_ssh, {"-o", fmt::format("ConnectTimeout={}", static_cast<std::uint64_t>(whole))},
                            {"echo", std::string(kProbeMarker), ">&2"});
    // Ten seconds beyond the connect timeout leave room for login and the echo once the connection
    // stands.
    auto outcome = runner.run(argv, std::nullopt, true, seconds(connect_timeout_seconds + 10));
    if (!outcome) return {};
    if (outcome->code == 0 && outcome->stderr_text.find(kProbeMarker) != std::string::npos) return {.answered = true, .changed_host_key = std::nullopt};
    // ssh ends with 255 when it refused the host itself.
    if (outcome->code != 255) return {};
    const auto [host, port] = bastion_address(base);
    return {.answered = false, .changed_host_key = remote::host_key_change(outcome->stderr_text, host, port)};
}

// Probes until the guest answers, a probe finds a changed host key, or the time is up. The clock,
// sleep and probe are passed in, so the loop can run without real waiting. With a total of 10 s,
// an interval of 4 s and instant probes, it probes at 0, 4, 8 and 10 s, then reports the timeout.
std::expected<void, NoAnswer> poll_until(const Argv& base, const std::function<void(std::uint32_t)>& progress,
                                         const std::function<Probe(const Argv&)>& probe,
                                         const std::function<void(std::chrono::nanoseconds)>& sleep,
                                         double total_seconds, double interval_seconds,
                                         const std::function<std::chrono::steady_clock::time_point()>& now) {
    const auto deadline = now() + seconds(total_seconds);
    const auto interval = seconds(interval_seconds);
    // Whether the wait ends with this probe's answer (or with the change it found).
    std::optional<NoAnswer> stopped;
    // Runs one probe. A changed host key is stored in `stopped` rather than returned, and the loop
    // picks it up before its next sleep, since waiting longer cannot cure it.
    const auto answered = [&] {
        Probe p = probe(base);
        if (p.changed_host_key) {
            stopped = NoAnswer{Error::other(fmt::format("ssh refused the bastion {}: its host key has changed",
                                                        p.changed_host_key->host)),
                               std::move(p.changed_host_key)};
        }
        return p.answered;
    };
    // The first probe comes before any look at the clock, so even a total of 0 gives the guest one
    // chance.
    progress(1);
    if (answered()) return {};
    for (std::uint32_t attempt = 2;; ++attempt) {
        if (stopped) return std::unexpected(std::move(*stopped));
        const auto t = now();
        if (t >= deadline) {
            const double shown = std::isfinite(total_seconds) ? std::round(std::max(total_seconds, 0.0)) : 0;
            return std::unexpected(NoAnswer{Error::timeout(fmt::format(
                "the guest never answered SSH within {}s. Open it in the viewer to see where it stopped.", shown)),
                                           std::nullopt});
        }
        // The last sleep is cut to the time left, which puts one final probe at the deadline
        // instead of past it.
        sleep(std::min<std::chrono::nanoseconds>(interval, deadline - t));
        progress(attempt);
        if (answered()) return {};
    }
}

// With -n sudo fails instead of asking, so true means no password is needed right now. A timeout
// or a lost connection also gives false, and the caller then takes the path with a password.
bool sudo_works(const ProcessRunner& runner, const Argv& base) {
    auto outcome = runner.run(ssh_command(base, {}, {"sudo", "-n", "true", "&&", "echo", std::string(kSudoWorks)}),
                              std::nullopt, true, kSudoCheckDeadline);
    return outcome && outcome->code == 0 && ended_with(*outcome, kSudoWorks);
}

Status check_guest_login(std::string_view login_user, std::string_view login_password) {
    // The password is sent as one line; a line feed inside it would end it early and pass the rest
    // on as the next line of input.
    if (login_password.find('\n') != std::string_view::npos) return refuse("guest password must not contain a newline");
    if (!plain_user_name(login_user)) {
        return refuse(fmt::format("guest username '{}' must be letters, digits, '.', '_' and '-' only", login_user));
    }
    return {};
}

// Writes a sudoers file for the login account. The file's text goes over standard input to tee,
// and on the path with a password, the password goes in front of it.
Status grant_passwordless_sudo(const ProcessRunner& runner, const Argv& base, std::string_view login_user,
                               std::string_view login_password) {
    if (auto usable = check_guest_login(login_user, login_password); !usable) return usable;
    const std::string file = util::sh_quote(fmt::format("/etc/sudoers.d/90-{}-template", login_user));
    const std::string line = fmt::format("{} ALL=(ALL) NOPASSWD:ALL\n", login_user);
    std::string command, input;
    // The two cases need different input. Where sudo asks for nothing it also reads nothing, so a
    // password sent anyway would be copied by tee into the sudoers file.
    if (sudo_works(runner, base)) {
        command = fmt::format("sudo -n tee {} >/dev/null && sudo -n chmod 0440 {} && echo {}", file, file, kGranted);
        input = line;
    } else {
        // -S makes sudo take the password from the first line of standard input, leaving the
        // sudoers line for tee; -p '' keeps the prompt out of the error text. The chmod uses -n
        // because no password is left to read.
        command = fmt::format("sudo -S -p '' tee {} >/dev/null && sudo -n chmod 0440 {} && echo {}", file, file,
                              kGranted);
        input = fmt::format("{}\n{}", login_password, line);
    }
    // The guest's shell parses the words again, so the command is quoted to reach `sh -c` as a
    // single argument.
    auto outcome = runner.run(ssh_command(base, {}, {"sh", "-c", util::sh_quote(command)}), std::move(input),
                              true, kGrantDeadline);
    if (!outcome) return fail(ssh_failure(outcome.error(), "granting passwordless sudo timed out"));
    if (outcome->code == 0) {
        if (ended_with(*outcome, kGranted)) return {};
        return unconfirmed(fmt::format("granting passwordless sudo to {}", login_user));
    }
    const std::string detail = trimmed(outcome->stderr_text);
    return refuse(fmt::format(
        "could not grant passwordless sudo to {}{}\nThe usual cause is that the password given during the OS install "
        "does not match the one the build is using. Re-run with --login-user/--login-password naming the account you "
        "actually made.",
        login_user, detail.empty() ? "" : ": " + detail));
}

// Picks an end marker that the content does not hold, so no line of it can close the here-document
// early. For n = 0 and content naming VORNA_EOF_0, the marker becomes VORNA_EOF_0_. The second
// value is the content with a final line feed added if it had none.
std::pair<std::string, std::string> heredoc_marker(std::string_view content, std::uint64_t n) {
    std::string marker = fmt::format("VORNA_EOF_{}", n);
    while (content.find(marker) != std::string_view::npos) marker += '_';
    std::string text(content);
    if (!text.ends_with('\n')) text += '\n';
    return {std::move(marker), std::move(text)};
}

// Makes the profile's account ready as script lines that run as root. They can be run again on the
// same guest: an existing account is kept and the files are rewritten.
std::vector<std::string> account_script(const profile::BuildProfile& p) {
    const std::string& u = p.user_name;
    const std::string qu = util::sh_quote(u);
    // Ubuntu's group for administrators is "sudo"; the Fedora family uses "wheel".
    const std::string_view group = p.distro == profile::Distro::Ubuntu ? "sudo" : "wheel";
    std::vector<std::string> lines{
        progress_line(fmt::format("==> account {}", u)),
        fmt::format("id -u {} >/dev/null 2>&1 || useradd --create-home --shell /bin/bash {}", qu, qu),
        fmt::format("getent group {} >/dev/null 2>&1 && usermod -aG {} {}", group, group, qu),
        fmt::format("printf '%s ALL=(ALL) NOPASSWD:ALL\\n' {} > /etc/sudoers.d/90-{}-template", qu, u),
        fmt::format("chmod 0440 /etc/sudoers.d/90-{}-template", u),
    };
    // The key is optional here: with an empty one, no .ssh directory or authorized_keys file is
    // touched.
    if (!p.ssh_key.empty()) {
        const std::string_view key = without_final_line_feeds(p.ssh_key);
        const std::string marker = heredoc_marker(key, 900).first;
        lines.push_back(progress_line(fmt::format("==> authorising the SSH key for {}", u)));
        // The home directory is read from the account database, as an account that already existed
        // may not live under /home.
        lines.push_back(fmt::format("home=\"$(getent passwd {} | cut -d: -f6)\"", qu));
        lines.emplace_back("install -d -m 0700 \"$home/.ssh\"");
        // The quoted marker stops the shell from expanding anything in the body. install replaces
        // the whole file, so keys that were there before do not remain.
        lines.push_back(fmt::format("install -m 0600 /dev/stdin \"$home/.ssh/authorized_keys\" <<'{}'", marker));
        lines.emplace_back(key);
        lines.push_back(marker);
        // The script runs as root, so the new files belong to root until this; the colon with no
        // group after it selects the account's login group.
        lines.push_back(fmt::format("chown -R {}: \"$home/.ssh\"", qu));
    }
    lines.emplace_back();
    return lines;
}

// Renders the profile into one bash script: system settings, account, files, packages, then the
// profile's own commands. Files are in place before packages are installed, and both before the
// commands, which may rely on them.
std::string provisioning_script(const profile::BuildProfile& p) {
    const bool ubuntu = p.distro == profile::Distro::Ubuntu;
    std::vector<std::string> lines{
        "#!/usr/bin/env bash",
        "# Rendered by `vorna build`. Applies the profile's post-install sections.",
        "set -euo pipefail",
        "",
    };
    if (ubuntu) {
        // Keeps apt from stopping at a configuration question, which nobody could answer here.
        lines.emplace_back("export DEBIAN_FRONTEND=noninteractive");
        lines.emplace_back();
    }
    lines.push_back(progress_line(fmt::format("==> hostname {}", p.hostname)));
    lines.push_back(fmt::format("hostnamectl set-hostname {}", util::sh_quote(p.hostname)));
    lines.push_back(progress_line(fmt::format("==> timezone {}", p.timezone)));
    lines.push_back(fmt::format("timedatectl set-timezone {}", util::sh_quote(p.timezone)));
    // `|| true` lets the build go on when the locale or the keymap cannot be set; a failing
    // hostname or timezone does end it.
    lines.push_back(fmt::format("localectl set-locale LANG={} || true", util::sh_quote(p.locale)));
    lines.push_back(fmt::format("localectl set-keymap {} || true", util::sh_quote(p.keyboard)));
    lines.emplace_back();

    for (auto& line : account_script(p)) lines.push_back(std::move(line));

    for (std::size_t i = 0; i < p.files.size(); ++i) {
        const auto& [path, content] = p.files[i];
        const std::string_view body = without_final_line_feeds(content);
        const std::string marker = heredoc_marker(body, i).first;
        lines.push_back(progress_line(fmt::format("==> writing {}", path)));
        // -D creates missing parent directories. The path is quoted, and the quoted marker keeps
        // "$" and backquotes in the content as they are.
        lines.push_back(fmt::format("install -D -m 0644 /dev/stdin {} <<'{}'", util::sh_quote(path), marker));
        lines.emplace_back(body);
        lines.push_back(marker);
        lines.emplace_back();
    }

    if (!p.packages.empty()) {
        std::vector<std::string> names;
        for (const auto& name : p.packages) names.push_back(util::sh_quote(name));
        lines.push_back(progress_line(fmt::format("==> installing {} package(s)", p.packages.size())));
        if (ubuntu) {
            lines.emplace_back("apt-get update -qq");
            lines.push_back(fmt::format("apt-get install -y --no-install-recommends {}", fmt::join(names, " ")));
        } else {
            lines.push_back(fmt::format("dnf install -y --setopt=install_weak_deps=False {}", fmt::join(names, " ")));
        }
        lines.emplace_back();
    }

    for (const auto& command : p.run) {
        lines.push_back(progress_line(fmt::format("==> {}", command)));
        // Goes in unquoted so that pipes, variables and several lines work as shell code; only the
        // progress line above it is quoted.
        lines.push_back(command);
        lines.emplace_back();
    }

    lines.push_back(progress_line(kProvisioned));
    // The empty last element makes the joined script end with a line feed.
    lines.emplace_back();
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Feeds the script to `bash -s` over standard input, so no file is left in the guest. sudo must
// already work without a password, as the input holds only the script.
Status run_provisioning(const ProcessRunner& runner, const Argv& base, const std::string& script,
                        double timeout_seconds) {
    auto outcome =
        runner.run(ssh_command(base, {}, {"sudo", "bash", "-s"}), script, false, seconds(timeout_seconds));
    if (!outcome) {
        const double whole = std::isfinite(timeout_seconds) ? std::max(0.0, std::trunc(timeout_seconds)) : 0;
        return fail(ssh_failure(outcome.error(), fmt::format("provisioning did not finish within {}s",
                                                             static_cast<std::uint64_t>(whole))));
    }
    if (outcome->code == 0) {
        if (ended_with(*outcome, kProvisioned)) return {};
        return unconfirmed("provisioning");
    }
    return refuse(fmt::format(
        "provisioning failed (ssh exited {}). The failing command's output is above; fix the profile and re-run.",
        outcome->code ? std::to_string(*outcome->code) : "a signal"));
}

// Sends one "user:password" record to chpasswd over standard input, which keeps the password out
// of the command line.
Status set_guest_password(const ProcessRunner& runner, const Argv& base, std::string_view user,
                          std::string_view password) {
    // chpasswd reads one record per line, so a line feed would start a second record.
    if (password.find('\n') != std::string_view::npos || user.find('\n') != std::string_view::npos) {
        return refuse("guest username and password must not contain a newline");
    }
    // The first colon ends the name, so only the name must be free of them: "ann" with password
    // "a:b" is sent as "ann:a:b" and read correctly.
    if (user.find(':') != std::string_view::npos) return refuse("guest username must not contain a colon");
    auto outcome = runner.run(ssh_command(base, {}, {"sudo", "chpasswd", "&&", "echo", std::string(kPasswordSet)}),
                              fmt::format("{}:{}\n", user, password), true, kPasswordDeadline);
    if (!outcome) return fail(ssh_failure(outcome.error(), "setting the guest password timed out"));
    if (outcome->code == 0) {
        if (ended_with(*outcome, kPasswordSet)) return {};
        return unconfirmed("setting the guest password");
    }
    const std::string detail = trimmed(outcome->stderr_text);
    return refuse(detail.empty() ? "could not set the guest password"
                                 : fmt::format("could not set the guest password: {}", detail));
}

}  // namespace vorna::cli::build
