// Installer and seed media, the install profile and the promotion with its disk check.
#include "cli/template/helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/media/media.hpp"
#include "cli/ui/ui.hpp"
#include "install_images/install_images.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::template_ {

using media::download_state;
using media::DownloadState;
using media::register_media;
using media::wait_media_downloaded;

namespace {

using MediaStep = Result<std::variant<EnsuredMedia, Exit>>;

std::string status_or_question_mark(const Media& m) { return m.status && !m.status->empty() ? *m.status : "?"; }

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
    return EnsuredMedia{std::move(*media), true};
}

// A seed's URL is what the guest is set up from, so a seed found under the name this
// run uses, whose record says it was registered from another URL, is not this run's
// seed. The run stops before it creates anything, and the media is left as it is: it
// may be in use, and removing it is the user's call. A record that does not say its
// URL is taken as it is.
bool from_other_url(const Media& m, const std::string& url) { return m.url && !m.url->empty() && *m.url != url; }

void explain_other_seed(const Media& m) {
    ui::eprint_line(fmt::format(
        "It is not the seed this run needs, and it is left as it is. Delete it with `vorna media delete {}` (or from "
        "the VornaVDI Media tab) and run this again.",
        ui::one_line(util::sh_quote(m.id))));
}

std::string other_seed_line(const Media& m) {
    return fmt::format("Seed media '{}' (id: {}) was registered from another URL", ui::one_line(m.name),
                       ui::one_line(m.id));
}

std::optional<Exit> refuse_other_seed(ui::Spinner& spinner, const Media& m, const std::string& url) {
    if (!from_other_url(m, url)) return std::nullopt;
    ui::fail(spinner, other_seed_line(m));
    explain_other_seed(m);
    return Exit{1};
}

// A media found under the download's name serves as it is: reused when complete, else
// waited for (`running_line` said first). One whose download failed is waited for too,
// and the wait reports the failure at once. A found media is never deleted or
// registered again: it may be in use by a desktop, or the copy a user kept on purpose.
MediaStep settle_found(session::CliSession& s, ui::Spinner& spinner, const Media& m, const Download& d,
                       std::string_view reuse_word, const std::string& running_line) {
    if (download_state(m) == DownloadState::Complete) {
        ui::succeed(spinner, fmt::format("Reusing existing {} '{}' (id: {})", reuse_word, m.name, m.id));
        return EnsuredMedia{m, false};
    }
    ui::succeed(spinner, running_line);
    auto media = wait_media_downloaded(s, m.id, d.waiting, d.label, d.timeout_seconds);
    if (!media) return fail(std::move(media.error()));
    return EnsuredMedia{std::move(*media), false};
}

}  // namespace

bool keep_found_media(const EnsuredMedia& m, std::string_view command) {
    if (m.registered) return false;
    // It may be this command's own from an earlier run that failed: say where it came
    // from, and how to remove it once nothing needs it.
    ui::print_line(fmt::format(
        "Keeping media '{}': this {} found it in the library and did not download it. Remove it with `vorna media "
        "delete {}` when nothing needs it.",
        ui::one_line(m.media.name), command, ui::one_line(util::sh_quote(m.media.id))));
    return true;
}

std::string strip_iso_suffix(std::string_view file_name) {
    if (file_name.ends_with(".iso") || file_name.ends_with(".ISO")) file_name.remove_suffix(4);
    return std::string(file_name);
}

std::vector<std::string> iso_media_names(std::string_view name) {
    std::string base(name);
    if (base.size() >= 4 && util::lowercase(std::string_view(base).substr(base.size() - 4)) == ".iso") {
        base.resize(base.size() - 4);
    }
    return {base, base + ".iso"};
}

std::string seed_media_name(std::string_view template_name) { return fmt::format("{}-seed", template_name); }

std::optional<Exit> refuse_other_seed_first(const std::vector<Media>& library, const std::vector<std::string>& names,
                                            const std::string& url) {
    auto found = library.end();
    for (const std::string& wanted : names) {
        found = std::find_if(library.begin(), library.end(), [&](const Media& m) { return m.name == wanted; });
        if (found != library.end()) break;
    }
    if (found == library.end() || !from_other_url(*found, url)) return std::nullopt;
    ui::fail(other_seed_line(*found));
    explain_other_seed(*found);
    return Exit{1};
}

MediaStep ensure_iso_media(session::CliSession& s, const std::string& name, const std::string& url,
                           const std::string& description, double timeout_seconds, MediaRole role) {
    const Download d{name, url, description, "Waiting for VornaVDI to finish downloading the ISO...",
                     "Downloading ISO", timeout_seconds};
    ui::print_line(fmt::format("  URL: {}", ui::one_line(url)));
    ui::Spinner spinner(fmt::format("Looking for existing media '{}'...", name));
    Result<std::optional<Media>> found = std::optional<Media>();
    for (const std::string& wanted : iso_media_names(name)) {
        found = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.find_media_by_name(wanted); });
        if (!found || *found) break;
    }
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
    if (role == MediaRole::Seed) {
        if (auto exit = refuse_other_seed(spinner, m, url)) return *exit;
    }
    return settle_found(s, spinner, m, d, "media",
                        fmt::format("Found existing media '{}' (status: {})", m.name, status_or_question_mark(m)));
}

MediaStep ensure_seed_media(session::CliSession& s, const std::string& template_name, const std::string& url) {
    const Download d{seed_media_name(template_name), url,
                     fmt::format("Cloud-init / kickstart seed for `{}`", template_name),
                     "Waiting for VornaVDI to finish downloading the seed ISO...", "Downloading seed ISO", 1800};
    ui::print_line(fmt::format("Seed URL: {}", ui::one_line(url)));
    ui::Spinner spinner(fmt::format("Looking for existing seed media '{}'...", d.name));
    auto found = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.find_media_by_name(d.name); });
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
    if (auto exit = refuse_other_seed(spinner, m, url)) return *exit;
    return settle_found(s, spinner, m, d, "seed media",
                        fmt::format("Found stale seed media '{}' (status: {}). Delete it from the Media tab if the "
                                    "download is stuck.",
                                    m.name, status_or_question_mark(m)));
}

std::variant<std::string, Exit> resolve_install_profile(session::CliSession& s, profile::Distro distro,
                                                        std::string_view release) {
    auto profiles = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_media_installs(); });
    if (!profiles) {
        ui::eprint_line(fmt::format("Failed to fetch install profiles: {}", profiles.error().fmt()));
        return Exit{1};
    }
    if (profiles->empty()) {
        ui::eprint_line(
            "`/api/v4/items/media/installs` returned no profiles \u2014 this deployment has no install templates.");
        return Exit{1};
    }
    auto chosen = install_images::pick_install_profile(*profiles, distro, release);
    if (!chosen) {
        ui::eprint_line(
            fmt::format("No {} install profile among the {} this deployment offers, and no generic Linux fallback "
                        "either.",
                        distro.name(), profiles->size()));
        return Exit{1};
    }
    const std::string suffix = chosen->id != install_images::normalise_release(distro, release)
                                   ? fmt::format(" (closest available to {} {})", distro.name(), release)
                                   : std::string();
    ui::print_line(ui::one_line(fmt::format("Install profile: {} (id: {}){}", chosen->name, chosen->id, suffix)));
    return chosen->id;
}

std::variant<std::string, Exit> promote_with_disk_check(session::CliSession& s, const Desktop& desktop,
                                                        const std::string& template_name,
                                                        const std::optional<std::string>& description, bool enabled) {
    {
        ui::Spinner spinner("Checking the disk is ready...");
        auto storage = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_ready_storage(); });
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
                    ui::one_line(desktop.name)));
                return Exit{1};
            }
            ui::succeed(spinner, "Disk ready");
        }
    }
    ui::Spinner spinner(fmt::format("Promoting '{}' \u2192 template '{}'...", desktop.name, template_name));
    auto promoted = s.call(&spinner, [&](const vornavdi::ApiClient& c) {
        return c.promote_to_template(desktop.id, template_name, description, enabled);
    });
    if (!promoted) {
        ui::fail(spinner, "Failed to promote");
        ui::eprint_line(fmt::format("Failed to promote: {}", promoted.error().fmt()));
        return Exit{1};
    }
    spinner.finish();
    return std::move(*promoted);
}

}  // namespace vorna::cli::template_
