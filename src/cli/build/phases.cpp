// The install, SSH-wait, credential, viewer and clean-up phases of `vorna build`.
#include "cli/build/phases.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/bastion/bastion.hpp"
#include "cli/build/guest_setup.hpp"
#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/ui/ui.hpp"
#include "util/settings.hpp"
#include "viewer/viewer.hpp"

namespace vorna::cli::build {

namespace {

// Stands in for the real password wherever the install text and the repair command print one, so
// the password never reaches the terminal from here.
constexpr std::string_view kPasswordPlaceholder = "<password>";

std::string_view ssh_server_hint(profile::Distro distro) {
    return distro == profile::Distro::Ubuntu ? "tick \"Install OpenSSH server\" in the installer"
                                             : "pick the Server environment, or install and enable openssh-server";
}

// One wait for SSH on the session's wait clock, the spinner showing the attempt.
std::expected<void, NoAnswer> poll_ssh(const session::CliSession& s, ui::Spinner& spinner, const Argv& ssh_base, const ProcessRunner& runner,
                std::string_view progress_format) {
    // The sleeping and the deadline check both use this clock. With two different clocks, a test
    // clock that moves only when slept on would never reach the 900-second limit.
    vornavdi::WaitClock& clock = s.wait_clock();
    return poll_until(
        ssh_base,
        [&](std::uint32_t attempt) { spinner.set_message(fmt::format(fmt::runtime(progress_format), attempt)); },
        [&](const Argv& prefix) { return probe_ssh(runner, prefix, kSshConnectSeconds); },
        [&](std::chrono::nanoseconds span) { clock.sleep(span); }, kSshWaitSeconds, kSshPollSeconds,
        [&] { return clock.now(); });
}

}  // namespace

// Success means the desktop was seen in the wanted state, not merely that the request was
// accepted. A refused request ends the spinner and returns the error unprinted, for the caller to
// report.
Status power_and_wait(session::CliSession& s, const Desktop& desktop, Power power, std::string_view spinner_text) {
    const bool start = power == Power::Start;
    {
        ui::Spinner spinner{std::string(spinner_text)};
        auto asked =
            start ? s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); })
                  : s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.stop_desktop(desktop.id, false); });
        if (!asked) {
            spinner.finish();
            return fail(std::move(asked.error()));
        }
        // Confirms the request only; the wait below confirms the state. The block closes here so
        // that this spinner is gone before that wait begins.
        ui::succeed(spinner, start ? "Desktop starting" : "Stop requested");
    }
    auto reached =
        desktop::wait_for_state(s, desktop.id, desktop.name, start ? "Started" : "Stopped", kStateWaitSeconds);
    if (!reached) return fail(std::move(reached.error()));
    return {};
}

// The user's own shutdown of the machine is the signal that the install is over, so nothing in the
// guest is contacted during this phase.
Status install_phase(session::CliSession& s, const Desktop& desktop, const profile::BuildProfile& profile, bool viewer,
                     double install_timeout_seconds) {
    if (auto started = power_and_wait(s, desktop, Power::Start, fmt::format("Starting {} to install...", desktop.name));
        !started) {
        return started;
    }
    ui::print_line(fmt::format(
        "\n"
        "In the viewer, install the OS. Three things have to match; the rest is yours:\n"
        "\n"
        "  1. username     {}\n"
        "  2. password     {}\n"
        "  3. SSH server   {}\n"
        "\n"
        "Then shut the machine down \u2014 the build resumes by itself the moment it stops.\n"
        "Nothing else is needed: hostname, locale, timezone, packages, your SSH key\n"
        "and passwordless sudo are all applied automatically afterwards.\n",
        profile.user_name, kPasswordPlaceholder, ssh_server_hint(profile.distro)));
    // A viewer that fails to open does not end the phase: open_viewer prints another way in, and
    // the wait below still applies.
    if (viewer) {
        open_viewer(s, desktop);
    } else {
        ui::print_line(fmt::format("Open it yourself with: vorna view {}", desktop.name));
    }
    // power_and_wait returned only after "Started" was reached, so the stopped state from before
    // the boot cannot be taken for the end of the install.
    auto stopped = desktop::wait_for_state(s, desktop.id, desktop.name, "Stopped", install_timeout_seconds);
    if (!stopped) return fail(std::move(stopped.error()));
    return {};
}

// With `-s`, sh reads the script from the pipe and takes the words after it as the script's
// arguments: for user "ana" the line ends in `sudo sh -s ana <password>`. `-f` keeps curl from
// piping an HTTP error page into that root shell.
std::string ssh_repair_command(std::string_view user) {
    return fmt::format("curl -fsSL {}/guest.sh | sudo sh -s {} {}", settings::guest_setup_url(), user,
                       kPasswordPlaceholder);
}

// Waits in two rounds of up to 900 seconds each, with the repair text between them. A failed start
// comes back as an Error still to be printed, while each SSH failure is printed here and comes
// back as Exit{1}, so the caller must not report it again.
CommandResult wait_for_ssh(session::CliSession& s, const Desktop& desktop, const profile::BuildProfile& profile,
                           const Argv& ssh_base, bool viewer, const ProcessRunner& runner) {
    if (auto started = power_and_wait(s, desktop, Power::Start, fmt::format("Starting {} from disk...", desktop.name));
        !started) {
        return started.error();
    }
    {
        ui::Spinner spinner("Waiting for the guest to answer SSH...");
        auto up = poll_ssh(s, spinner, ssh_base, runner, "Waiting for the guest to answer SSH (attempt {})...");
        if (up) {
            ui::succeed(spinner, "SSH is up");
            return Done{};
        }
        // Nothing in the guest mends that, and no later probe gets past it.
        if (const auto& change = up.error().changed_host_key) {
            bastion::report_host_key_change(&spinner, desktop.name, *change);
            return Exit{1};
        }
        // Only a wait that ran out of time gets here, the one case the repair below can help with.
        // The spinner's block ends next, before the repair text is printed.
        ui::fail(spinner, "The guest is not answering SSH");
    }
    ui::eprint_plain(
        "\nThe desktop is running but nothing is listening on port 22 \u2014 the OS\n"
        "install did not include an SSH server, or the account does not match.");
    ui::print_plain(fmt::format("Fix it from the desktop's own console, in one line:\n  {}",
                                ssh_repair_command(profile.user_name)));
    // Here the viewer serves as the console in which the user types the repair command, since SSH
    // is not available yet.
    if (viewer) open_viewer(s, desktop);

    ui::Spinner spinner("Waiting for SSH again...");
    // Starts a fresh 900 seconds, so the time the first round used up does not shorten the user's
    // chance to make the repair.
    auto again = poll_ssh(s, spinner, ssh_base, runner, "Waiting for SSH after the bootstrap (attempt {})...");
    if (again) {
        ui::succeed(spinner, "SSH is up");
        return Done{};
    }
    if (const auto& change = again.error().changed_host_key) {
        bastion::report_host_key_change(&spinner, desktop.name, *change);
        return Exit{1};
    }
    ui::fail(spinner, "Still no SSH");
    // The error is printed here because Exit{1} carries no message.
    ui::eprint_line(again.error().error.fmt());
    ui::eprint_line(desktop::guest_ssh_setup_hint(desktop));
    return Exit{1};
}

// The key option lands after the destination, which the guest steps allow for: they move the
// destination last themselves before adding remote words.
Result<Argv> bastion_ssh_argv(const session::CliSession& s, const BastionTarget& target,
                              const std::filesystem::path& identity) {
    auto client = s.client();
    if (!client) return fail(std::move(client.error()));
    auto argv = (*client)->ssh_command(target);
    if (!argv) return fail(std::move(argv.error()));
    argv->push_back("-i");
    argv->push_back(identity.string());
    // `*argv` is an lvalue inside the result, so without the move the whole vector would be copied
    // into the returned one.
    return std::move(*argv);
}

// Reads the desktop's current configuration first, because the edit is worked out from it, and
// then sends that edit. If the read fails, nothing is written.
Status record_guest_credentials(session::CliSession& s, const Desktop& desktop, std::string_view user,
                                std::string_view password) {
    ui::Spinner spinner("Recording the guest credentials...");
    auto info = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_domain_info(desktop.id); });
    if (!info) {
        spinner.finish();
        return fail(std::move(info.error()));
    }
    const Json edit = desktop::guest_credentials_edit(*info, user, password);
    auto written =
        s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.update_desktop_config(desktop.id, edit); });
    if (!written) {
        spinner.finish();
        return fail(std::move(written.error()));
    }
    ui::succeed(spinner, fmt::format("Bastion will log in as '{}'", user));
    return {};
}

// An error is rebuilt as Error::other from its text, so its original kind, such as a timeout,
// can't be told afterwards. An Exit passes through with its code unchanged.
CommandResult with_advice(CommandResult outcome, std::string_view line) {
    if (const Error* e = outcome.error()) return Error::other(fmt::format("{}\n{}", e->fmt(), line));
    if (outcome.exit() != nullptr) ui::eprint_line(line);
    return outcome;
}

// Returns nothing, so callers carry on whether or not a viewer opened. Both failures, fetching the
// file and launching the program, end with the same fallback line.
void open_viewer(const session::CliSession& s, const Desktop& desktop) {
    const std::string fallback = fmt::format("Open the desktop from the web UI, or run: vorna view {}", desktop.name);
    auto file = desktop::fetch_spice_file(s, desktop.id);
    if (!file) {
        ui::eprint_line(fmt::format("Could not fetch the viewer file: {}", file.error().fmt()));
        ui::eprint_line(fallback);
        return;
    }
    if (auto launched = viewer::launch_viewer(*file, desktop.name, false, "auto"); !launched) {
        ui::eprint_line(fmt::format("Could not launch virt-viewer: {}", launched.error().fmt()));
        ui::eprint_line(fallback);
    }
}

void cleanup_media(session::CliSession& s, const template_::EnsuredMedia& ensured, bool keep) {
    const Media& media = ensured.media;
    if (keep) {
        ui::print_line(fmt::format("Keeping media '{}' (--keep-media).", ui::one_line(media.name)));
        return;
    }
    // Must come before the deletion: media that was there before this build is not the build's to
    // remove.
    if (template_::keep_found_media(ensured, "build")) return;
    ui::Spinner spinner(fmt::format("Deleting media '{}'...", media.name));
    auto deleted = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.delete_media(media.id); });
    // A failed deletion is only printed, so a build that has otherwise succeeded keeps its result.
    if (!deleted) {
        ui::fail(spinner, fmt::format("Could not delete '{}'", media.name));
        ui::eprint_line(fmt::format("{}\nDelete it by hand from the VornaVDI Media tab.", deleted.error().fmt()));
        return;
    }
    ui::succeed(spinner, fmt::format("Deleted '{}'", media.name));
}

}  // namespace vorna::cli::build
