// Installer and seed media, the install profile and the promotion with its disk check.
#include "cli/template/helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/template/media.hpp"
#include "cli/ui.hpp"
#include "ubuntu/installer.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::template_ {

namespace {

using MediaStep = Result<std::variant<Media, Exit>>;

std::string status_or_question_mark(const Media& m) { return m.status && !m.status->empty() ? *m.status : "?"; }

// A media whose earlier download failed cannot finish any more: it is removed, so
// that a fresh registration under the same name can start a new download. Gives
// Exit{1}, after saying how to remove it by hand, when the removal is refused.
std::optional<Exit> remove_failed_media(session::CliSession& s, const Media& m) {
    ui::Spinner spinner(fmt::format("Removing media '{}', whose download failed (status: {})...", m.name,
                                    status_or_question_mark(m)));
    auto removed = session::with_reauth(s, &spinner, session::call_delete_media, m.id);
    if (!removed) {
        ui::fail(spinner, fmt::format("Could not remove media '{}', whose download failed (status: {})", m.name,
                                      status_or_question_mark(m)));
        ui::eprint_line(removed.error().fmt());
        ui::eprint_line(fmt::format(
            "It cannot finish downloading. Remove it with `vorna media delete {}` (or from the VornaVDI Media tab) "
            "and run this again.",
            m.id));
        return Exit{1};
    }
    ui::succeed(spinner, fmt::format("Removed media '{}', whose download had failed; registering it again", m.name));
    return std::nullopt;
}

// A download into the library: what it is called and where it comes from, and how
// the wait for it is shown.
struct Download {
    std::string name;
    const std::string& url;
    std::string description;
    std::string_view waiting;
    std::string_view label;
    double timeout_seconds;
};

MediaStep register_and_wait(session::CliSession& s, const Download& d) {
    auto registered = register_media(s, d.name, d.url, d.description);
    if (auto* exit = std::get_if<Exit>(&registered)) return *exit;
    auto media = wait_media_downloaded(s, std::get<std::string>(registered), d.waiting, d.label, d.timeout_seconds);
    if (!media) return fail(std::move(media.error()));
    return std::move(*media);
}

// A media found under the download's name: reused when complete, waited for while
// under way (`running_line` said first), replaced when its download failed.
MediaStep settle_found(session::CliSession& s, ui::Spinner& spinner, const Media& m, const Download& d,
                       std::string_view reuse_word, const std::string& running_line) {
    switch (download_state(m)) {
        case DownloadState::Complete:
            ui::succeed(spinner, fmt::format("Reusing existing {} '{}' (id: {})", reuse_word, m.name, m.id));
            return m;
        case DownloadState::Failed:
            spinner.finish();
            if (auto exit = remove_failed_media(s, m)) return *exit;
            return register_and_wait(s, d);
        case DownloadState::Running: break;
    }
    ui::succeed(spinner, running_line);
    auto media = wait_media_downloaded(s, m.id, d.waiting, d.label, d.timeout_seconds);
    if (!media) return fail(std::move(media.error()));
    return std::move(*media);
}

}  // namespace

std::string strip_iso_suffix(std::string_view file_name) {
    if (file_name.ends_with(".iso") || file_name.ends_with(".ISO")) file_name.remove_suffix(4);
    return std::string(file_name);
}

MediaStep ensure_iso_media(session::CliSession& s, const std::string& name, const std::string& url,
                           const std::string& description, double timeout_seconds) {
    const Download d{name, url, description, "Waiting for VornaVDI to finish downloading the ISO...",
                     "Downloading ISO", timeout_seconds};
    ui::print_line(fmt::format("  URL: {}", url));
    ui::Spinner spinner(fmt::format("Looking for existing media '{}'...", name));
    std::string base = name;
    if (base.size() >= 4 && util::lowercase(std::string_view(base).substr(base.size() - 4)) == ".iso") {
        base.resize(base.size() - 4);
    }
    auto found = session::with_reauth(s, &spinner, session::call_find_media_by_name, base);
    if (found && !*found) found = session::with_reauth(s, &spinner, session::call_find_media_by_name, base + ".iso");
    if (!found) {
        ui::fail(spinner, "Failed to look up existing media");
        ui::eprint_line(found.error().fmt());
        return Exit{1};
    }
    if (!*found) {
        ui::succeed(spinner, "No existing media \u2014 will register");
        return register_and_wait(s, d);
    }
    const Media& m = **found;
    return settle_found(s, spinner, m, d, "media",
                        fmt::format("Found existing media '{}' (status: {})", m.name, status_or_question_mark(m)));
}

MediaStep ensure_seed_media(session::CliSession& s, const std::string& template_name, const std::string& url) {
    const Download d{fmt::format("{}-seed", template_name), url,
                     fmt::format("Cloud-init / kickstart seed for `{}`", template_name),
                     "Waiting for VornaVDI to finish downloading the seed ISO...", "Downloading seed ISO", 1800};
    ui::print_line(fmt::format("Seed URL: {}", url));
    ui::Spinner spinner(fmt::format("Looking for existing seed media '{}'...", d.name));
    auto found = session::with_reauth(s, &spinner, session::call_find_media_by_name, d.name);
    if (!found) {
        ui::fail(spinner, "Failed to look up existing seed media");
        ui::eprint_line(found.error().fmt());
        return Exit{1};
    }
    if (!*found) {
        ui::succeed(spinner, "No existing seed media \u2014 will register");
        return register_and_wait(s, d);
    }
    const Media& m = **found;
    return settle_found(s, spinner, m, d, "seed media",
                        fmt::format("Found stale seed media '{}' (status: {}). Delete it from the Media tab if the "
                                    "download is stuck.",
                                    m.name, status_or_question_mark(m)));
}

std::variant<std::string, Exit> resolve_install_profile(session::CliSession& s, profile::Distro distro,
                                                        std::string_view release) {
    auto profiles = session::with_reauth(s, nullptr, session::call_get_media_installs);
    if (!profiles) {
        ui::eprint_line(fmt::format("Failed to fetch install profiles: {}", profiles.error().fmt()));
        return Exit{1};
    }
    if (profiles->empty()) {
        ui::eprint_line(
            "`/api/v4/items/media/installs` returned no profiles \u2014 this deployment has no install templates.");
        return Exit{1};
    }
    auto chosen = ubuntu::pick_install_profile(*profiles, distro, release);
    if (!chosen) {
        ui::eprint_line(
            fmt::format("No {} install profile among the {} this deployment offers, and no generic Linux fallback "
                        "either.",
                        distro.name(), profiles->size()));
        return Exit{1};
    }
    const std::string suffix = chosen->id != ubuntu::normalise_release(distro, release)
                                   ? fmt::format(" (closest available to {} {})", distro.name(), release)
                                   : std::string();
    ui::print_line(fmt::format("Install profile: {} (id: {}){}", chosen->name, chosen->id, suffix));
    return chosen->id;
}

std::variant<std::string, Exit> promote_with_disk_check(session::CliSession& s, const Desktop& desktop,
                                                        const std::string& template_name,
                                                        const std::optional<std::string>& description, bool enabled) {
    {
        ui::Spinner spinner("Checking the disk is ready...");
        auto storage = session::with_reauth(s, &spinner, session::call_get_ready_storage);
        if (!storage) {
            ui::fail(spinner, fmt::format("Could not check the disk ({}); promoting anyway", storage.error().fmt()));
        } else {
            const bool ready = std::ranges::any_of(*storage, [&](const ReadyStorage& item) {
                return std::ranges::find(item.domain_ids, desktop.id) != item.domain_ids.end();
            });
            if (!ready) {
                ui::fail(spinner, "Disk not ready");
                ui::eprint_line(fmt::format(
                    "'{}' has no disk in the `ready` state yet (it is still being created or written), so VornaVDI "
                    "would refuse the promote. Try again in a minute.",
                    desktop.name));
                return Exit{1};
            }
            ui::succeed(spinner, "Disk ready");
        }
    }
    ui::Spinner spinner(fmt::format("Promoting '{}' \u2192 template '{}'...", desktop.name, template_name));
    auto promoted =
        session::with_reauth(s, &spinner, session::call_promote_to_template, desktop.id, template_name, description,
                             enabled);
    if (!promoted) {
        ui::fail(spinner, "Failed to promote");
        ui::eprint_line(fmt::format("Failed to promote: {}", promoted.error().fmt()));
        return Exit{1};
    }
    spinner.finish();
    return std::move(*promoted);
}

}  // namespace vorna::cli::template_
