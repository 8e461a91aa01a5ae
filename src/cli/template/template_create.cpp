// `vorna template create`: the newest Fedora installer fetched into the media
// library, a desktop made from it (with an optional seed ISO for an unattended
// install), the install done by the user in the viewer, then the clean-up: stop,
// detach the ISO, delete the downloaded media, and optionally promote.
#include <fmt/format.h>

#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/interrupt.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/session.hpp"
#include "cli/template/helpers.hpp"
#include "cli/template/template.hpp"
#include "cli/ui/ui.hpp"
#include "install_images/install_images.hpp"
#include "util/settings.hpp"

namespace vorna::cli {

using namespace grammar;

// Runs the whole making of a Fedora template, from choosing an edition to the optional promotion.
// The first half validates the seed URL and the generated name, makes the media present, picks an
// install profile and creates the desktop. It then hands the desktop and the media records to the
// install phase, which waits for the user and cleans up. Those records carry whether this run
// registered each media, and that decides what may be deleted at the end. Most steps stop the run
// when they fail, because the next one needs their result.
std::string TemplateCreateArgs::about() { return "Create a new template by downloading and booting a Fedora ISO"; }
std::string TemplateCreateArgs::long_about() { return {}; }

Options<TemplateCreateArgs> TemplateCreateArgs::options() {
    return {
        option(&TemplateCreateArgs::seed_url, "seed-url")
            .value("URL")
            .help("HTTPS URL of a cloud-init / kickstart seed ISO (CIDATA or OEMDRV) to attach alongside the "
                  "installer for an unattended install"),
        flag(&TemplateCreateArgs::promote_on_done, "promote-on-done")
            .help("After the cleanup, wait for the desktop to stop and promote it to a template of the same name — "
                  "one command, a finished template"),
    };
}

namespace template_ {

namespace {

// Ties one menu choice to the lookup value and to the three wordings used for it. The views point
// at string literals, so the entries own nothing.
struct Edition {
    install_images::FedoraEdition edition;
    std::string_view label;         // menu and result
    std::string_view spinner_word;  // "Looking up the latest Fedora {} ISO..."
    std::string_view name_word;     // "fedora-{}-{release}"
};

// The order here is the menu order, so adding or moving a row changes the number the user types.
constexpr Edition kEditions[] = {
    {install_images::FedoraEdition::Server, "Server (Net Install)", "Server", "server"},
    {install_images::FedoraEdition::Workstation, "Workstation (Live)", "Workstation", "workstation"},
};

// Shared by the two ways of leaving at the prompt, an interrupt and closed input, so both say the
// same.
constexpr std::string_view kLeaving =
    "\nLeaving desktop and media untouched. You can clean up later via the VornaVDI web UI.";

}  // namespace

// The clean-up order matters: stop, detach, delete, promote. A failed stop, detach or installer
// deletion returns at once and leaves the later steps undone; only a failed seed deletion lets the
// rest go on.
CommandResult interactive_install(session::CliSession& s, const Desktop& desktop, const EnsuredMedia& installer,
                                  const std::optional<EnsuredMedia>& seed, bool promote_on_done) {
    ui::print_line("\nStarting desktop so you can install Fedora...");
    if (auto started = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); })) {
        ui::print_line("Desktop is starting.");
    } else {
        // The user can still start it from the viewer or the web UI.
        ui::eprint_line(fmt::format("Could not start desktop automatically: {}", started.error().fmt()));
    }

    ui::print_line("\nNext: open a viewer and install Fedora.");
    ui::print_line(fmt::format("  vorna view {}", ui::one_line(desktop.name)));
    ui::print_line(
        "\nWhen the OS installer finishes and the machine is ready to be promoted,\n"
        "press Enter here. The CLI will stop the desktop, detach the ISO, and\n"
        "delete the downloaded media. Press Ctrl-C to leave everything in place.\n");

    Result<std::optional<std::string>> answer = std::optional<std::string>();
    {
        // The scope covers the prompt alone. Once the stop begins, a message saying that desktop
        // and media are untouched would no longer be true.
        ui::InterruptMessageScope leaving{std::string(kLeaving)};
        answer = ui::read_line("Press Enter when installation is complete ");
    }
    // A read error and an end of input are treated alike. A bare Enter is an answer, even though
    // its text is empty, and goes on to the clean-up.
    if (!answer || !*answer) {
        // Closed input is the user walking away: nothing is touched, nothing failed.
        ui::print_line(kLeaving);
        return Done{};
    }

    {
        ui::Spinner spinner("Stopping desktop...");
        auto stopped =
            s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.stop_desktop(desktop.id, false); });
        if (!stopped) {
            ui::fail(spinner, "Failed to stop desktop");
            ui::eprint_line(stopped.error().fmt());
            ui::eprint_line("Leaving the ISO attached. Stop the desktop in the web UI and rerun cleanup manually.");
            return Exit{1};
        }
        ui::succeed(spinner, "Desktop stopped");
    }
    {
        // Must come before the deletions, because the desktop refers to the media until it is
        // detached. Returning on failure keeps the installer and the seed in the library.
        ui::Spinner spinner("Detaching ISO from the desktop...");
        auto detached =
            s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.detach_media_from_desktop(desktop.id); });
        if (!detached) {
            ui::fail(spinner, "Failed to detach ISO");
            ui::eprint_line(detached.error().fmt());
            ui::eprint_line("The downloaded media will not be deleted because the desktop still references it.");
            ui::eprint_line(
                "Edit the template in the VornaVDI web UI (Boot \u2192 Hard Disk, Media \u2192 None), then delete "
                "the media.");
            return Exit{1};
        }
        ui::succeed(spinner, "ISO detached");
    }
    // A media that was already in the library is kept, and keep_found_media prints the line saying
    // so. A failed deletion here ends the run before the seed is deleted or the desktop promoted.
    if (!keep_found_media(installer, "template create")) {
        ui::Spinner spinner(fmt::format("Deleting media '{}'...", installer.media.name));
        auto deleted =
            s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.delete_media(installer.media.id); });
        if (!deleted) {
            ui::fail(spinner, "Failed to delete media");
            ui::eprint_line(deleted.error().fmt());
            ui::eprint_line("The desktop is fine \u2014 delete the media manually from the VornaVDI web UI.");
            return Exit{1};
        }
        ui::succeed(spinner, "Media deleted");
    }
    // Remembers a failed seed deletion so that the exit code can report it after the remaining
    // steps have run.
    bool seed_left = false;
    if (seed && !keep_found_media(*seed, "template create")) {
        ui::Spinner spinner(fmt::format("Deleting seed media '{}'...", seed->media.name));
        auto deleted = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.delete_media(seed->media.id); });
        if (!deleted) {
            ui::fail(spinner, "Failed to delete seed media");
            ui::eprint_line(deleted.error().fmt());
            ui::eprint_line(
                fmt::format("Delete '{}' manually from the VornaVDI Media tab.", ui::one_line(seed->media.name)));
            seed_left = true;  // the rest can still be done; the command still reports the failure
        } else {
            ui::succeed(spinner, "Seed media deleted");
        }
    }

    if (!promote_on_done) {
        ui::print_line(fmt::format(
            "\n\u2713 Cleanup complete. Promote the desktop with `vorna template promote {}`.",
            ui::one_line(desktop.name)));
        return seed_left ? CommandResult(Exit{1}) : CommandResult(Done{});
    }
    // Promotion waits for the state "Stopped" itself instead of relying on the successful stop
    // request above. If the wait fails, the media clean-up is already done, so the user only has
    // the promotion left to run.
    if (auto stopped = desktop::wait_for_state(s, desktop.id, desktop.name, "Stopped", 300); !stopped) {
        ui::eprint_line(fmt::format("Promote it once it stops: vorna template promote {}", ui::one_line(desktop.name)));
        return Exit{1};
    }
    // The template takes the desktop's own name, has no description and is enabled. An Exit coming
    // back has already printed its reason.
    auto promoted = promote_with_disk_check(s, desktop, desktop.name, std::nullopt, true);
    if (auto* exit = std::get_if<Exit>(&promoted)) return *exit;
    ui::print_line(
        fmt::format("\n\u2713 Template '{}' created ({}).", ui::one_line(desktop.name),
                    ui::one_line(std::get<std::string>(promoted))));
    // If the seed could not be deleted but the promotion worked, the template exists and its
    // success line is printed, yet the command still gives Exit{1}.
    return seed_left ? CommandResult(Exit{1}) : CommandResult(Done{});
}

// Checks that can refuse the run come as early as possible: the seed URL before the session is
// opened, the name and an existing seed before anything is registered.
CommandResult template_create(const TemplateCreateArgs& args) {
    // An empty seed URL asks for no seed; a seed URL the platform is asked to fetch
    // must be https.
    const std::optional<std::string> seed_url =
        args.seed_url && !args.seed_url->empty() ? args.seed_url : std::nullopt;
    if (seed_url && !settings::is_https_url(*seed_url)) return Error::other("--seed-url must be an https:// URL");
    auto s = session::open(true);
    if (!s) return s.error();

    ui::print_line("Template source:");
    for (std::size_t i = 0; i < std::size(kEditions); ++i) {
        ui::print_line(fmt::format("  {}. Fedora {}", i + 1, kEditions[i].label));
    }
    auto number = ui::prompt_number("Select", std::size(kEditions), 1);
    if (!number) return number.error();
    // The menu counts from 1 and the array from 0, so answer 2 gives kEditions[1], the
    // Workstation. The index relies on prompt_number returning only 1 up to the number of
    // editions.
    const Edition& edition = kEditions[*number - 1];

    ui::Spinner looking(fmt::format("Looking up the latest Fedora {} ISO...", edition.spinner_word));
    auto release = install_images::fedora_releases(edition.edition, std::chrono::seconds(30));
    if (!release) {
        ui::fail(looking, "Failed to look up Fedora release");
        ui::eprint_line(fmt::format("Could not find a Fedora ISO: {}", release.error().fmt()));
        return Exit{1};
    }
    ui::succeed(looking, fmt::format("Fedora {} {} ({})", release->version, edition.label, release->file_name));

    // This one name serves the desktop, the promoted template and the base of the seed's name. For
    // the Server edition and release 41 it is "fedora-server-41", and the seed is looked up as
    // "fedora-server-41-seed".
    const std::string template_name = fmt::format("fedora-{}-{}", edition.name_word, release->version);
    ui::print_line(fmt::format("Template name: {}", template_name));
    if (auto valid = resolve::validate_desktop_name(template_name); !valid) return valid.error();

    // A seed this run cannot use stops it before the installer is registered.
    if (seed_url) {
        auto library =
            vornavdi::whole_media(s->call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_media(); }));
        if (!library) return library.error();
        // Must use the same name that ensure_seed_media searches for later, otherwise this early
        // check and the real lookup could judge different media.
        if (auto exit = refuse_other_seed_first(*library, {seed_media_name(template_name)}, *seed_url)) return *exit;
    }

    // The default role is Installer, so a media already in the library under this name is accepted
    // whatever URL it came from. The wait for the download is limited to 1800 seconds.
    auto installer =
        ensure_iso_media(*s, strip_iso_suffix(release->file_name), release->url,
                         fmt::format("Auto-downloaded by `vorna template create` ({})", release->file_name), 1800);
    // Two layers of failure: an error has not been printed yet and is returned for the caller to
    // report, while an Exit has already been explained to the user.
    if (!installer) return installer.error();
    if (auto* exit = std::get_if<Exit>(&*installer)) return *exit;
    // Refers into installer, which lives until the function returns, so the reference is still
    // good in the install phase.
    const EnsuredMedia& iso = std::get<EnsuredMedia>(*installer);

    // Runs after the installer is present, so an Exit here leaves that media in the library. The
    // next run finds it by name and reuses it, and since that run did not register it, it will not
    // delete it either.
    auto profile_id = resolve_install_profile(*s, profile::Distro::Fedora, std::to_string(release->version));
    if (auto* exit = std::get_if<Exit>(&profile_id)) return *exit;

    // Stays empty when no seed was asked for; the request then carries no seed id and the clean-up
    // skips the seed.
    std::optional<EnsuredMedia> seed;
    if (seed_url) {
        auto got = ensure_seed_media(*s, template_name, *seed_url);
        if (!got) return got.error();
        if (auto* exit = std::get_if<Exit>(&*got)) return *exit;
        seed = std::get<EnsuredMedia>(*got);
    }

    ui::Spinner creating("Creating desktop from media...");
    // The sizes are fixed for both editions: 4 virtual CPUs, 8192 MB of memory and a 100 GB disk.
    vornavdi::FromMediaRequest request{.name = template_name,
                                       .media_id = iso.media.id,
                                       .seed_media_id = seed ? std::optional(seed->media.id) : std::nullopt,
                                       .description = std::nullopt,
                                       .xml_id = std::get<std::string>(profile_id),
                                       .vcpus = 4,
                                       .memory_mb = 8192,
                                       .disk_gb = 100,
                                       .disk_bus = "virtio"};
    // Lives outside the lambda and is captured by reference, so what the first attempt recorded is
    // still there if the call runs the lambda again.
    std::optional<Desktop> made;  // a retry after a sign-in never creates a second desktop
    auto created =
        s->call(&creating, [&](const vornavdi::ApiClient& c) { return c.create_desktop_from_media(request, made); });
    // Ends the run without touching the media, so the installer and the seed stay in the library
    // for another try.
    if (!created) {
        ui::fail(creating, "Failed to create from media");
        desktop::report_create_error(created.error());
        return Exit{1};
    }
    ui::succeed(creating, fmt::format("Created {}", created->name));
    ui::print_line(fmt::format("\n\u2713 Desktop '{}' created from media!", ui::one_line(created->name)));
    ui::print_line(fmt::format("  ID    : {}", ui::one_line(created->id)));
    ui::print_line(fmt::format("  State : {}", ui::one_line(created->state)));

    // The result of the install phase becomes the result of the command, so a failed clean-up
    // gives Exit{1} even though the desktop was created.
    return interactive_install(*s, *created, iso, seed, args.promote_on_done);
}

}  // namespace template_

CommandResult TemplateCreateArgs::run() const { return template_::template_create(*this); }

}  // namespace vorna::cli
