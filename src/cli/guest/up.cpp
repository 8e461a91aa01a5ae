// `vorna up`: brings one desktop to where its guest answers SSH through the
// bastion: found (or created from a template), armed with the user's key, its
// route cached, started, and waited for until the guest's sshd lets the bastion in;
// when it cannot get there it says why and what to do.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/ui/ui.hpp"
#include "remote/host_key.hpp"
#include "remote/key.hpp"
#include "remote/quote.hpp"
#include "util/settings.hpp"
#include "util/unicode.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::cli::guest {

namespace {

constexpr double kStoppedWaitSeconds = 300;
constexpr double kStartedWaitSeconds = 600;
constexpr std::int64_t kBookingMinutes = 60;
constexpr std::chrono::seconds kProbePause{10};

bool contains_lower(std::string_view text, std::string_view needle) {
    return util::lowercase(text).find(needle) != std::string::npos;
}

std::string replace_name(std::string text, std::string_view desktop_name) {
    const std::string quoted = remote::sh_quote(desktop_name);
    for (std::size_t at = text.find("{name}"); at != std::string::npos; at = text.find("{name}", at + quoted.size())) {
        text.replace(at, 6, quoted);
    }
    return text;
}

// A login that failed on this machine: ssh never offered the user's key. No
// restart of the desktop mends that, so nothing is done to it; the user is told
// what to mend. Exit 1, as for a key that is missing.
CommandResult refused_here(ui::Spinner* spinner, std::string_view desktop_name, const remote::KeyProblem& problem,
                           std::string_view key) {
    const std::string message =
        fmt::format("{}: the login failed on this machine, not in the guest: {}", desktop_name, problem.reason);
    if (spinner != nullptr) {
        ui::fail(*spinner, message);
    } else {
        ui::fail(message);
    }
    ui::eprint_line(bastion::key_fix(problem, key, bastion::arm_another_key(desktop_name)));
    return Exit{1};
}

// A bastion whose host key is not the one recorded, as the probe's ssh says.
std::optional<remote::HostKeyChange> changed_host_key(const remote::Route& route, const remote::ProbeResult& probe) {
    return remote::host_key_change(probe.detail, route.host, route.port);
}

// The local cause of a probe's refusal, when there is one.
std::optional<remote::KeyProblem> local_refusal(const remote::RemoteSession& session,
                                                const remote::ProbeResult& probe) {
    if (!contains_lower(probe.detail, "permission denied")) return std::nullopt;
    return remote::key_problem(session.route.key, session.ssh_args(), probe.detail);
}

// The desktop the name already stands for (any capitalisation), or a near match
// when no template is given, or one made from the template and waited for until
// it is stopped (then treated as "Stopped").
std::expected<Desktop, CommandResult> find_or_create(session::CliSession& s, std::string_view name,
                                                     const std::optional<std::string>& template_name) {
    auto desktops = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_desktops(); });
    if (!desktops) return std::unexpected(desktops.error());
    const std::string wanted = vornavdi::lower_key(name);
    for (const auto& d : *desktops) {
        if (vornavdi::lower_key(d.name) == wanted) return d;
    }
    if (!template_name) {
        auto resolved = resolve::desktop_with_spinner(s, name);
        if (!resolved) return std::unexpected(resolved.error());
        return std::move(*resolved);
    }
    if (auto valid = resolve::validate_desktop_name(name); !valid) return std::unexpected(valid.error());
    auto templates =
        s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_templates(std::optional<std::string>()); });
    if (!templates) return std::unexpected(templates.error());
    auto chosen = resolve::template_(*templates, *template_name);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) {
        return std::unexpected(Error::other(fmt::format("Template '{}' not found (vorna template list)", *template_name)));
    }
    ui::Spinner spinner(fmt::format("Creating {} from {}...", name, (*chosen)->name));
    auto created = s.call(&spinner, [&](const vornavdi::ApiClient& c) {
        return c.create_desktop((*chosen)->id, std::string(name), std::optional<std::string>());
    });
    if (!created) {
        spinner.finish();
        return std::unexpected(created.error());
    }
    ui::succeed(spinner, fmt::format("Created {}", name));
    if (auto waited = desktop::wait_and_report(s, *created, "Stopped", kStoppedWaitSeconds); !waited.done()) {
        return std::unexpected(waited);
    }
    created->state = "Stopped";
    return std::move(*created);
}

}  // namespace

std::string setup_guidance(std::string_view desktop_name) {
    const std::string base = settings::guest_setup_url();
    return replace_name(fmt::format("The bastion reached the guest, but nothing answered on port 22 inside it.\n"
                                    "That is a one-time fix per template, in the desktop's own console (vorna view "
                                    "{{name}}):\n"
                                    "\n"
                                    "  Windows, in an Administrator PowerShell (paren form: | is unmapped in SPICE):\n"
                                    "      iex (irm {0}/guest.ps1)\n"
                                    "  Linux (Ubuntu or Fedora):\n"
                                    "      curl -fsSL {0}/guest.sh | sudo sh -s vorna <password>\n"
                                    "\n"
                                    "Both also create the account the bastion logs in as. Then: vorna up {{name}}",
                                    base),
                        desktop_name);
}

std::string login_guidance(std::string_view desktop_name) {
    return replace_name(
        "The guest's sshd answered, but the bastion could not log in: it authenticates to\n"
        "the guest with the desktop's guest credentials (a username and password, not\n"
        "your key), and the guest has no such account. Point them at one it has \u2014 the\n"
        "desktop's description often says which \u2014 then bring it up again:\n"
        "\n"
        "  vorna ssh {name} --user <user> --password <password> --dry-run   # restarts it\n"
        "  vorna up {name}\n"
        "\n"
        "Or create the account in the guest's console (vorna view {name}).",
        desktop_name);
}

CommandResult start_desktop(session::CliSession& s, const Desktop& desktop) {
    ui::Spinner spinner(fmt::format("Starting {}...", desktop.name));
    auto started = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); });
    if (!started && started.error().is(Error::Kind::BookingRequired)) {
        auto booked = desktop::book_and_start(s, spinner, desktop, kBookingMinutes);
        if (!booked) {
            spinner.finish();
            return booked.error();
        }
    } else if (!started) {
        spinner.finish();
        return started.error();
    }
    ui::succeed(spinner, fmt::format("Start request sent for {}", desktop.name));
    return desktop::wait_and_report(s, desktop, "Started", kStartedWaitSeconds);
}

CommandResult wait_for_sshd(remote::RemoteSession& session, std::string_view desktop_name, double timeout_seconds,
                            const std::function<std::chrono::steady_clock::time_point()>& now) {
    using Clock = std::chrono::steady_clock;
    const double seconds = usable_seconds(timeout_seconds);
    const auto deadline =
        now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::string last_error;
    ui::Spinner spinner(fmt::format("Waiting for sshd in {}...", desktop_name));
    // At or past the deadline no probe starts: a timeout of 0 gives up at once,
    // with an empty last error.
    while (now() < deadline) {
        auto probe = session.probe();
        if (!probe) {
            spinner.finish();
            return probe.error();
        }
        last_error = probe->detail;
        if (probe->ok) {
            ui::succeed(spinner, fmt::format("{} is up and reachable", desktop_name));
            return Done{};
        }
        // No later probe gets past it: it is for the user to judge.
        if (auto change = changed_host_key(session.route, *probe)) {
            bastion::report_host_key_change(&spinner, desktop_name, *change);
            return Exit{1};
        }
        if (contains_lower(last_error, "unable to authenticate")) {
            ui::fail(spinner, fmt::format("{}: sshd answered, but the bastion cannot log in", desktop_name));
            ui::eprint_line(login_guidance(ui::one_line(desktop_name)));
            return Exit{3};
        }
        if (auto local = local_refusal(session, *probe)) {
            return refused_here(&spinner, desktop_name, *local, session.route.key);
        }
        // The whole pause, even when the deadline falls inside it: the timeout
        // bounds when a probe may start, not when the wait ends. A probe may last
        // up to 90 seconds, so the wait may end up to about 100 seconds late.
        session.sleep(kProbePause);
    }
    if (contains_lower(last_error, "connection refused")) {
        ui::fail(spinner, fmt::format("{}: nothing listened on port 22 for {}s", desktop_name, seconds_text(timeout_seconds)));
        ui::eprint_line(setup_guidance(ui::one_line(desktop_name)));
        return Exit{2};
    }
    ui::fail(spinner, fmt::format("{} not reachable after {}s", desktop_name, seconds_text(timeout_seconds)));
    ui::eprint_line(fmt::format("Last error: {}", last_error));
    return Exit{1};
}

CommandResult up(std::string_view name, const std::optional<std::string>& template_name,
                 const std::optional<std::filesystem::path>& identity, double timeout_seconds) {
    if (auto found = bastion::need_system_ssh("`vorna up`"); !found) return found.error();
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto key = bastion::usable_identity(identity, name);
    if (!key) return std::move(key.error());
    // Before a desktop may be created for it: the route has to keep the key, and
    // its public half has to be there to arm.
    if (auto kept = route_key(*key); !kept) return kept.error();
    if (auto pub = bastion::read_public_key(*key); !pub) return pub.error();
    return bring_up(*s, name, template_name, *key, timeout_seconds);
}

CommandResult bring_up(session::CliSession& s, std::string_view name, const std::optional<std::string>& template_name,
                       const std::filesystem::path& key, double timeout_seconds) {
    auto found = find_or_create(s, name, template_name);
    if (!found) return std::move(found.error());
    Desktop desktop = std::move(*found);

    std::optional<remote::Route> route;
    if (desktop.state == "Started" || desktop.state == "WaitingIP") {
        auto made = fresh_route(s, desktop, key, name);
        if (!made) return made.error();
        route = std::move(*made);
        auto session = session_for(*route);
        auto probe = session.probe();
        if (!probe) return probe.error();
        if (probe->ok) {
            ui::print_line(fmt::format("\u2713 {} is up and reachable", ui::one_line(desktop.name)));
            return Done{};
        }
        if (auto change = changed_host_key(session.route, *probe)) {
            bastion::report_host_key_change(nullptr, desktop.name, *change);
            return Exit{1};
        }
        if (!contains_lower(probe->detail, "permission denied")) return wait_for_sshd(session, desktop.name, timeout_seconds);
        if (auto local = local_refusal(session, *probe)) {
            return refused_here(nullptr, desktop.name, *local, session.route.key);
        }
        ui::print_line(fmt::format("{} refused the login \u2014 restarting it to re-apply the key and guest credentials",
                                   ui::one_line(desktop.name)));
        auto stopped =
            s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.stop_desktop(desktop.id, false); });
        if (!stopped) return stopped.error();
        if (auto waited = desktop::wait_and_report(s, desktop, "Stopped", kStoppedWaitSeconds); !waited.done()) {
            return waited;
        }
        desktop.state = "Stopped";
    }
    if (!route) {
        auto made = fresh_route(s, desktop, key, name);
        if (!made) return made.error();
        route = std::move(*made);
    }
    if (auto started = start_desktop(s, desktop); !started.done()) return started;
    auto session = session_for(*route);
    return wait_for_sshd(session, desktop.name, timeout_seconds);
}

}  // namespace vorna::cli::guest

namespace vorna::cli {

using namespace grammar;

std::string UpArgs::about() { return "Make a desktop reachable over SSH: create, arm the key, start, probe"; }
std::string UpArgs::long_about() {
    return long_text(about(),
                     "Safe to repeat. A running desktop that refuses the key is stopped, re-armed and started again, "
                     "which also re-applies its guest credentials. Exits 2 when the guest has no sshd yet, 3 when "
                     "its sshd refuses the bastion's login, 1 on any other failure, 130 on Ctrl-C and 0 once the "
                     "guest answers over SSH.");
}

Options<UpArgs> UpArgs::options() {
    return {
        name_arg(&UpArgs::name),
        option(&UpArgs::template_, 't', "template").help("Create the desktop from this template if it does not exist"),
        identity_arg(&UpArgs::identity),
        seconds(&UpArgs::timeout, "timeout").zero_or_more().help("Seconds to wait for sshd"),
    };
}

CommandResult UpArgs::run() const {
    // `up` reports progress on standard error only: standard output stays for data.
    ui::RouteToStderr route;
    return guest::up(name, template_, identity, timeout);
}

}  // namespace vorna::cli
