// `vorna build`: a YAML build profile turned into a template. The newest matching
// installer ISO is fetched into the media library, a desktop boots it, the user
// installs the OS by hand in the viewer and shuts the machine down; then the ISO is
// detached, the guest is configured over SSH through the bastion, its password is
// set, the desktop is stopped, the ISO deleted and the desktop promoted.
#include "cli/build/build.hpp"

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/build/guest_setup.hpp"
#include "cli/build/phases.hpp"
#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/template/helpers.hpp"
#include "cli/ui/ui.hpp"
#include "util/process.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"

namespace vorna::cli {

using namespace grammar;

std::string BuildArgs::about() { return "Build a template from a YAML profile: install, configure, promote"; }
std::string BuildArgs::long_about() {
    return long_text(about(),
                     "    vorna build ubuntu.yaml\n\n"
                     "Downloads the newest matching ISO, creates a desktop from it, and opens a\n"
                     "viewer so you can run the OS installer — the one step that cannot be\n"
                     "automated. The moment you shut the machine down, the CLI takes over again:\n"
                     "it detaches the ISO, applies the profile over the SSH bastion, and promotes\n"
                     "the result to a reusable template.");
}

Options<BuildArgs> BuildArgs::options() {
    return {
        positional(&BuildArgs::profile_path, "profile_path")
            .value("PROFILE")
            .required()
            .help("Build profile YAML (see docs/build-profiles.md)"),
        identity_arg(&BuildArgs::identity).help("SSH private key to authorise on the bastion"),
        flag(&BuildArgs::keep_media, "keep-media").help("Keep the installer ISO in the media library when done"),
        flag(&BuildArgs::promote_flag, "promote")
            .overrides("no_promote")
            .help("Promote when finished. [default: promote]"),
        flag(&BuildArgs::no_promote, "no-promote").overrides("promote").help("Stop before promoting"),
        flag(&BuildArgs::viewer_flag, "viewer")
            .overrides("no_viewer")
            .help("Open remote-viewer for the install step. [default: viewer]"),
        flag(&BuildArgs::no_viewer, "no-viewer").overrides("viewer").help("Don't open remote-viewer"),
        option(&BuildArgs::from_desktop, "from-desktop")
            .value("NAME")
            .help("Continue with a desktop whose OS is already installed, skipping the install step"),
        option(&BuildArgs::login_user, "login-user")
            .help("Account that exists in the guest now (default: the profile's)"),
        option(&BuildArgs::login_password, "login-password").help("Its password (default: the profile's)"),
        flag(&BuildArgs::dry_run, "dry-run")
            .help("Resolve the ISO and print the plan, then stop. No API calls (a profile without user.ssh_key "
                  "may still make ~/.ssh/id_ed25519)"),
        seconds(&BuildArgs::install_timeout, "install-timeout").help("Seconds to allow for the install"),
    };
}

namespace build {

std::string strip_iso_suffix(const install_images::InstallerIso& iso) { return template_::strip_iso_suffix(iso.file_name); }

Result<std::string> prompt_guest_password() { return ui::prompt_password("Guest password: "); }

Result<std::string> resolve_identity_key(const std::optional<std::filesystem::path>& identity,
                                         std::optional<Exit>& reported) {
    auto key = bastion::resolve_identity(identity);
    if (!key) {
        const CommandResult& outcome = key.error();
        if (const Error* e = outcome.error()) return fail(*e);
        reported = outcome.exit() != nullptr ? *outcome.exit() : Exit{1};
        return fail(Error::other("SSH key resolution failed"));
    }
    return bastion::read_public_key(*key);
}

profile::TextSource resolve_key_closure(const std::optional<std::filesystem::path>& identity,
                                        std::optional<Exit>& reported) {
    return [&identity, &reported] { return resolve_identity_key(identity, reported); };
}

std::vector<std::string> plan_lines(const profile::BuildProfile& p, const install_images::InstallerIso& iso) {
    const std::string size =
        iso.size && *iso.size != 0 ? fmt::format(", {:.1f} GB", static_cast<double>(*iso.size) / 1e9) : "";
    return {
        fmt::format("\nTemplate : {}", p.template_name),
        fmt::format("Image    : {}{}", ui::one_line(iso.label), size),
        fmt::format("URL      : {}", ui::one_line(iso.url)),
        fmt::format("Hardware : {} vCPU, {} GB RAM, {} GB disk", p.vcpus, p.memory_mb / 1024, p.disk_gb),
        fmt::format("User     : {}", p.user_name),
        "Install  : by hand in the viewer (user, password, SSH server)",
        fmt::format("Provision: hostname/locale/timezone, {} package(s), {} file(s), {} command(s) over SSH",
                    p.packages.size(), p.files.size(), p.run.size()),
    };
}

LoginAccount login_account(const BuildArgs& args, const profile::BuildProfile& p) {
    auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    return {given(args.login_user) ? *args.login_user : p.user_name,
            given(args.login_password) ? *args.login_password : p.password};
}

namespace {

// The desktop a build goes on with, and the installer ISO when it made a new one.
struct Chosen {
    Desktop desktop;
    bool installed = false;                          // its OS was installed before this build
    std::optional<template_::EnsuredMedia> media;  // the installer ISO, when the build installs from it
};

// The existing desktop named by --from-desktop, whose OS is installed.
Result<std::variant<Chosen, Exit>> existing_desktop(session::CliSession& s, const std::string& name) {
    using Outcome = std::variant<Chosen, Exit>;
    auto desktop = resolve::desktop_with_spinner(s, name);
    if (!desktop) return fail(std::move(desktop.error()));
    ui::print_line(fmt::format("Continuing with '{}' ({}); skipping the install.", ui::one_line(desktop->name),
                               ui::one_line(desktop->state)));
    return Outcome(Chosen{std::move(*desktop), true, std::nullopt});
}

// A new desktop that boots the installer ISO, fetched into the media library first.
Result<std::variant<Chosen, Exit>> new_desktop(session::CliSession& s, const profile::BuildProfile& p,
                                               const install_images::InstallerIso& iso) {
    using Outcome = std::variant<Chosen, Exit>;
    auto media = template_::ensure_iso_media(s, strip_iso_suffix(iso), iso.url,
                                             fmt::format("Auto-downloaded by `vorna build` ({})", iso.file_name),
                                             kIsoDownloadSeconds);
    if (!media) return fail(std::move(media.error()));
    if (auto* exit = std::get_if<Exit>(&*media)) return Outcome(*exit);
    const template_::EnsuredMedia& iso_media = std::get<template_::EnsuredMedia>(*media);

    auto profile_id = template_::resolve_install_profile(s, p.distro, iso.version);
    if (auto* exit = std::get_if<Exit>(&profile_id)) return Outcome(*exit);

    ui::Spinner spinner(fmt::format("Creating desktop '{}'...", p.template_name));
    vornavdi::FromMediaRequest request{.name = p.template_name,
                                       .media_id = iso_media.media.id,
                                       .seed_media_id = std::nullopt,
                                       .description = p.description,
                                       .xml_id = std::get<std::string>(profile_id),
                                       .vcpus = p.vcpus,
                                       .memory_mb = p.memory_mb,
                                       .disk_gb = p.disk_gb,
                                       .disk_bus = "virtio"};
    std::optional<Desktop> made;  // a retry after a sign-in never creates a second desktop
    auto created =
        s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.create_desktop_from_media(request, made); });
    if (!created) {
        ui::fail(spinner, "Failed to create from media");
        desktop::report_create_error(created.error());
        return Outcome(Exit{1});
    }
    ui::succeed(spinner, fmt::format("Created {} ({})", ui::one_line(created->name), ui::one_line(created->id)));
    return Outcome(Chosen{std::move(*created), false, iso_media});
}

// Everything from a desktop that exists to a stopped, configured desktop with the
// profile's account on record: the install (for a new desktop), the ISO detached, the
// guest configured over SSH, the desktop stopped and the ISO cleaned up.
CommandResult configure(session::CliSession& s, const BuildArgs& args, const profile::BuildProfile& p,
                        const std::filesystem::path& identity, const LoginAccount& login, const Chosen& chosen) {
    const Desktop& desktop = chosen.desktop;
    if (chosen.installed && util::lowercase(desktop.state) != "stopped") {
        auto stopped =
            power_and_wait(s, desktop, Power::Stop, fmt::format("Stopping {} first...", ui::one_line(desktop.name)));
        if (!stopped) return stopped.error();
    }
    auto target = bastion::arm(s, desktop, identity);
    if (!target) return target.error();
    if (auto recorded = record_guest_credentials(s, desktop, login.user, login.password); !recorded) {
        return recorded.error();
    }
    if (!chosen.installed) {
        if (auto installed = install_phase(s, desktop, p, !args.no_viewer, args.install_timeout); !installed) {
            return installed.error();
        }
    }

    // Detach the ISO, so that the desktop boots from its disk from now on.
    {
        ui::Spinner spinner("Detaching the installer ISO (boot from disk)...");
        auto detached =
            s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.detach_media_from_desktop(desktop.id); });
        if (!detached) {
            ui::fail(spinner, "Failed to detach the ISO");
            ui::eprint_line(detached.error().fmt());
            ui::eprint_line(
                "Detach it in the web UI (Boot \u2192 Hard Disk, Media \u2192 None) before starting the desktop, or "
                "it will boot the installer again.");
            return Exit{1};
        }
        ui::succeed(spinner, "Booting from disk");
    }

    // Start the desktop and wait until the guest answers SSH through the bastion.
    auto base = bastion_ssh_argv(s, *target, identity);
    if (!base) return base.error();
    if (auto up = wait_for_ssh(s, desktop, p, *base, !args.no_viewer); !up.done()) return up;

    // Configure the guest over SSH: passwordless sudo for the login account, the
    // profile's provisioning script, then the password of the profile's account.
    ui::print_line("\nApplying the profile over SSH:\n");
    const SystemRunner runner;
    if (auto granted = grant_passwordless_sudo(runner, *base, login.user, login.password); !granted) {
        return granted.error();
    }
    if (auto provisioned = run_provisioning(runner, *base, provisioning_script(p), kProvisioningSeconds);
        !provisioned) {
        return provisioned.error();
    }
    {
        ui::Spinner spinner("Setting the guest password...");
        if (auto set = set_guest_password(runner, *base, p.user_name, p.password); !set) {
            spinner.finish();
            return set.error();
        }
        ui::succeed(spinner, fmt::format("Guest account '{}' is ready", p.user_name));
    }

    // Stop the desktop, record the profile's account as its guest credentials, and
    // delete the ISO this build fetched (unless kept).
    if (auto stopped = power_and_wait(s, desktop, Power::Stop, fmt::format("Stopping {}...", ui::one_line(desktop.name)));
        !stopped) {
        return stopped.error();
    }
    if (auto recorded = record_guest_credentials(s, desktop, p.user_name, p.password); !recorded) {
        return recorded.error();
    }
    if (chosen.media) cleanup_media(s, *chosen.media, args.keep_media);
    return Done{};
}

// How to go on with the desktop a failed build leaves.
std::string continue_hint(const std::filesystem::path& profile_path, std::string_view desktop_name) {
    return fmt::format("The desktop '{}' stays as it is. Go on with it, not with a new one: vorna build {} "
                       "--from-desktop {}",
                       ui::one_line(desktop_name), ui::one_line(util::sh_quote(profile_path.string())),
                       ui::one_line(util::sh_quote(desktop_name)));
}

}  // namespace

CommandResult run(const BuildArgs& args) {
    // Read the profile. The key resolver reports a missing identity itself; that
    // report, not the loader's error, is then the outcome.
    std::optional<Exit> key_reported;
    const profile::TextSource password = ui::stdin_is_terminal() ? profile::TextSource(prompt_guest_password)
                                                                 : profile::TextSource();
    auto loaded = profile::load(args.profile_path.string(), password, resolve_key_closure(args.identity, key_reported));
    if (key_reported) return *key_reported;
    if (!loaded) return loaded.error();
    const profile::BuildProfile& p = *loaded;
    // The account the guest is entered with is checked before anything is done, so that
    // a value the guest's commands cannot carry is never recorded as its credentials.
    const LoginAccount login = login_account(args, p);
    if (auto usable = check_guest_login(login.user, login.password); !usable) return usable.error();

    // Find the newest installer ISO the profile asks for and print the plan; a dry run
    // ends here, before any session is opened.
    ui::Spinner looking(fmt::format("Looking up the latest {} image...", p.distro.name()));
    auto iso = install_images::resolve_installer_iso(p.distro, p.variant, p.release, std::chrono::seconds(30));
    if (!iso) {
        ui::fail(looking, "Failed to resolve the installer ISO");
        ui::eprint_line(iso.error().fmt());
        return Exit{1};
    }
    ui::succeed(looking, iso->label);
    for (const auto& line : plan_lines(p, *iso)) ui::print_line(line);
    if (args.dry_run) return Done{};

    if (!util::find_program("ssh")) {
        return Error::other(
            "`vorna build` needs the system `ssh` on PATH to configure the guest (the embedded client only opens "
            "interactive shells)");
    }
    auto s = session::open(true);
    if (!s) return s.error();
    auto identity_key = bastion::resolve_identity(args.identity);
    if (!identity_key) return identity_key.error();
    const std::filesystem::path identity = *identity_key;
    // A key this machine can tell ssh will not use would fail the build only once
    // the install is over: said before any desktop is made.
    if (auto problem = remote::key_file_problem(identity.native())) {
        ui::fail(problem->reason);
        ui::eprint_line(bastion::key_fix(
            *problem, identity.native(),
            fmt::format("vorna build {} -i <key>", util::sh_quote(args.profile_path.string()))));
        return Exit{1};
    }

    // Get a desktop: the one named by --from-desktop, or a new one that boots the ISO.
    const bool from_desktop = args.from_desktop && !args.from_desktop->empty();
    auto chosen = from_desktop ? existing_desktop(*s, *args.from_desktop) : new_desktop(*s, p, *iso);
    if (!chosen) return chosen.error();
    if (auto* exit = std::get_if<Exit>(&*chosen)) return *exit;
    const Desktop& desktop = std::get<Chosen>(*chosen).desktop;

    // From here on the desktop exists, and a failure says how to go on with it: the
    // build run again as it was would make a second desktop and a second install.
    if (auto configured = configure(*s, args, p, identity, login, std::get<Chosen>(*chosen)); !configured.done()) {
        return with_advice(std::move(configured), continue_hint(args.profile_path, desktop.name));
    }

    // Promote the stopped desktop to a template, unless --no-promote.
    if (args.no_promote) {
        ui::print_line(fmt::format("\n\u2713 '{}' is built and stopped. Promote it with `vorna template promote {}`.",
                                   ui::one_line(desktop.name), ui::one_line(util::sh_quote(desktop.name))));
        return Done{};
    }
    ui::Spinner spinner(fmt::format("Promoting '{}' \u2192 template...", ui::one_line(desktop.name)));
    auto promoted = s->call(&spinner, [&](const vornavdi::ApiClient& c) {
        return c.promote_to_template(desktop.id, p.template_name, p.description, true);
    });
    if (!promoted) {
        ui::fail(spinner, "Failed to promote");
        ui::eprint_line(promoted.error().fmt());
        ui::eprint_line(fmt::format("The desktop is fine: `vorna template promote {}`.",
                                    ui::one_line(util::sh_quote(desktop.name))));
        return Exit{1};
    }
    spinner.finish();
    ui::print_line(fmt::format("\n\u2713 Template '{}' is ready.", p.template_name));
    ui::print_line(fmt::format("  Template ID : {}", *promoted));
    ui::print_line(fmt::format("  Guest user  : {}", p.user_name));
    ui::print_line(fmt::format("  Create one  : vorna create my-box --template {}", p.template_name));
    return Done{};
}

}  // namespace build

CommandResult BuildArgs::run() const { return build::run(*this); }

}  // namespace vorna::cli
