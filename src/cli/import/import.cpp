// `vorna import`: a disk image on an https server written onto a new desktop. The
// desktop boots an Ubuntu live-server installer (the carrier) beside a seed ISO
// that the seed service makes for the image; the seed downloads the image, writes
// it to the disk and powers off. Then the ISOs are detached, so the desktop boots
// its disk, and the seed media is removed.
#include "cli/import/import.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/build/phases.hpp"
#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/template/helpers.hpp"
#include "cli/ui/ui.hpp"
#include "install_images/install_images.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ImportArgs::about() { return "A disk image (qcow2, vmdk, OVA, raw) onto a new desktop, unattended"; }
// The seed host in the help text comes from the same setting that seed_service_base() reads, so
// `--help` names the host in effect, not a fixed one. Only the host part is shown.
std::string ImportArgs::long_about() {
    return long_text(about(),
                     fmt::format("VornaVDI takes ISOs only, so the desktop boots an Ubuntu live-server with a carrier "
                                 "seed from {} that downloads the image, writes it onto the disk and powers off; then "
                                 "it boots from that disk.",
                                 util::url_host(settings::carrier_base())));
}

// Nothing here sets a default: an option the user leaves out keeps the initial value of its
// ImportArgs field. `--user` and `--password` each require the other, so the test for both in
// write_image() does not drop a lone one silently, and `--bus` is limited to two values before it
// goes into the create request.
Options<ImportArgs> ImportArgs::options() {
    return {
        name_arg(&ImportArgs::name).help("Name of the new desktop"),
        option(&ImportArgs::image, "image")
            .value("URL")
            .required()
            .help("https URL of the image: qcow2, vmdk, raw, an OVA (its first disk), or raw compressed as .xz/.gz"),
        option(&ImportArgs::disk_gb, "disk-gb")
            .value("GB")
            .help("Disk size; must hold the image's virtual size plus the download"),
        option(&ImportArgs::memory_gb, "memory-gb").value("GB").help("Memory of the new desktop"),
        option(&ImportArgs::vcpus, "vcpus").help("Virtual CPUs of the new desktop"),
        option(&ImportArgs::bus, "bus")
            .one_of({"virtio", "sata"})
            .help("Disk bus: virtio for cloud images, sata for VirtualBox/VMware exports"),
        option(&ImportArgs::user, "user")
            .requires_arg("password")
            .help("The image's own account, which the bastion logs in with (`vorna up`)"),
        option(&ImportArgs::password, "password").requires_arg("user").help("The password of --user"),
        option(&ImportArgs::template_, "template").value("NAME").help("Promote the result to a template of this name"),
        seconds(&ImportArgs::timeout, "timeout").help("How long the carrier may take, in seconds"),
        flag(&ImportArgs::keep_media, "keep-media")
            .help("Keep the carrier seed in the media library (it counts against the quota)"),
    };
}

namespace import_ {

namespace {

// Measured on the URL as typed, before encoding. Base64 turns every 3 bytes into 4 characters, so
// a URL at this limit adds about 2730 characters to the seed address.
constexpr std::size_t kMaxImageUrlBytes = 2048;
constexpr double kSeedDownloadSeconds = 600;
// What stands between prefix and suffix is read as the version:
// "ubuntu-24.04.1-live-server-amd64.iso" leaves "24.04.1". The match is case-sensitive.
constexpr std::string_view kCarrierPrefix = "ubuntu-";
constexpr std::string_view kCarrierSuffix = "-live-server-amd64.iso";

// "24.04" as {24, 4}: numbers that each fit 32 bits, joined by single dots.
std::optional<std::vector<std::uint32_t>> dotted_version(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    for (;;) {
        // Each round takes the text up to the next dot, and the last round finds no dot and takes
        // the rest: "24.04.1" gives 24, then 4, then 1.
        const auto dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // The whole piece has to be a number. An empty piece ("24..04" or "24."), trailing letters
        // ("04rc") and a value beyond 32 bits each reject the entire text, so no caller sees half
        // a version.
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        numbers.push_back(n);
        if (dot == std::string_view::npos) return numbers;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

// Checks the image URL and, when it passes, returns the address of the seed ISO made for it. The
// error is bare text, which run() wraps in an Error. The base is joined as it stands, with no
// slash added, so it has to end with its own separator.
std::expected<std::string, std::string> check_image_url(std::string_view base, std::string_view image_url) {
    using Refused = std::unexpected<std::string>;
    if (!image_url.starts_with("https://")) return Refused("the image URL must be https://");
    if (image_url.size() > kMaxImageUrlBytes) {
        return Refused(fmt::format("the image URL is over {} characters", kMaxImageUrlBytes));
    }
    for (unsigned char c : image_url) {
        // Accepts the printable ASCII codes 33 to 126 except the single quote. Space is 32,
        // control characters lie below it, and every byte of a non-ASCII UTF-8 character is 128 or
        // more, so all of these are refused.
        if (c < 33 || c > 126 || c == '\'') {
            return Refused("the image URL must be percent-encoded (no spaces, quotes or non-ASCII)");
        }
    }
    return fmt::format("{}{}.iso", base, util::base64url_encode(image_url));
}

// Picks the newest usable installer already in the library, or nothing when none fits, in which
// case run() has one downloaded.
std::optional<Carrier> pick_carrier_iso(const std::vector<Media>& media) {
    // Vectors compare number by number, not as text: {24, 10} is above {24, 4}, {24, 4, 1} is
    // above {24, 4}, and {22, 4, 5} falls short. A bare {24} is a shorter prefix and also counts
    // as older.
    static const std::vector<std::uint32_t> kOldest{24, 4};
    std::optional<Carrier> best;
    std::vector<std::uint32_t> best_version;
    for (const Media& m : media) {
        // An entry with no status, or one still being fetched, cannot boot a desktop now, so it is
        // passed over even if its version is the highest.
        if (!m.status || util::lowercase(*m.status) != "downloaded") continue;
        std::string_view name = m.name;
        if (!name.starts_with(kCarrierPrefix) || !name.ends_with(kCarrierSuffix)) continue;
        name.remove_prefix(kCarrierPrefix.size());
        name.remove_suffix(kCarrierSuffix.size());
        auto version = dotted_version(name);
        if (!version || *version < kOldest) continue;
        // Equal versions: the later one in the list wins.
        if (!best || *version >= best_version) {
            best_version = *version;
            best = Carrier{m, fmt::format("{}", fmt::join(*version, "."))};
        }
    }
    return best;
}

// Reads and checks the setting without touching the network. Empty is tested apart from "not
// https" so that the user gets advice that fits, and the rejected value is redacted before it is
// printed, since a URL can carry credentials.
Result<std::string> seed_service_base() {
    const std::string base = settings::carrier_base();
    if (base.empty()) {
        return fail(Error::other(
            "VORNA_CARRIER_BASE is set but empty: unset it to use the built-in seed service, or set it to an https:// "
            "URL"));
    }
    if (!settings::is_https_url(base)) {
        return fail(Error::other(fmt::format("VORNA_CARRIER_BASE must be an https:// URL (got '{}')",
                                             log::redact_url(base))));
    }
    return base;
}

namespace {

// The image onto the new desktop's disk: the guest credentials recorded, the carrier
// booted until it powers off, the ISOs detached so that the desktop boots its disk.
CommandResult write_image(session::CliSession& s, const ImportArgs& args, const Desktop& desktop) {
    // Recorded before the first start is requested. Without the two options this step is skipped
    // and the desktop's credentials are left alone.
    if (args.user && args.password) {
        if (auto recorded = build::record_guest_credentials(s, desktop, *args.user, *args.password); !recorded) {
            return recorded.error();
        }
    }

    {
        ui::Spinner spinner(fmt::format("Starting {} with the carrier...", desktop.name));
        auto started = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); });
        if (!started) {
            spinner.finish();
            return started.error();
        }
        ui::succeed(spinner, "Carrier booting: download, write, power off");
    }
    // This wait has to come before the one for "Stopped". A new desktop that has not yet left its
    // stopped state could satisfy that one at once, and the ISOs would be detached before the
    // carrier had run.
    if (auto running = desktop::wait_for_state(s, desktop.id, desktop.name, "Started", 300); !running) {
        return running.error();
    }
    // The power-off is the signal that the carrier has finished. The user's timeout is counted
    // from here, after the start was seen, so the up to 300 seconds of the wait above do not eat
    // into it.
    if (auto stopped = desktop::wait_for_state(s, desktop.id, desktop.name, "Stopped", args.timeout); !stopped) {
        ui::eprint_line(fmt::format("{}\nThe carrier holds the console with the reason when it fails: vorna view {}",
                                    stopped.error().fmt(), ui::one_line(desktop.name)));
        // The reason is already printed, so only the exit code is returned, not the error.
        return Exit{1};
    }

    {
        // Done only once the desktop has stopped, because the carrier runs from these ISOs. It
        // also has to precede the removal of the seed media in run(), which therefore waits for
        // this function to report Done.
        ui::Spinner spinner("Detaching the ISOs (boot from disk)...");
        auto detached =
            s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.detach_media_from_desktop(desktop.id); });
        if (!detached) {
            spinner.finish();
            return detached.error();
        }
        ui::succeed(spinner, "Booting from disk");
    }

    // No start is requested after the detach; the closing message of run() sends the user to
    // `vorna up` for that.
    return Done{};
}

}  // namespace

// Checks that need no session come first, then those that only read the library, then the steps
// that register media, and the desktop last. Keep that order: the earlier a run fails, the less it
// leaves behind on the platform.
CommandResult run(const ImportArgs& args) {
    auto base = seed_service_base();
    if (!base) return base.error();
    auto seed_url = check_image_url(*base, args.image);
    if (!seed_url) return Error::other(seed_url.error());
    // The name is checked before anything is downloaded for it.
    if (auto valid = resolve::validate_desktop_name(args.name); !valid) return valid.error();
    // The request below carries memory in MB, so the value is multiplied by 1024. The largest one
    // let through, 9007199254740991, still fits 64 bits after that; one more would overflow.
    if (args.memory_gb > std::numeric_limits<std::int64_t>::max() / 1024) {
        return Error::other(fmt::format("--memory-gb {} is too large", args.memory_gb));
    }
    // Descriptions are read by others on the platform: no query, no credentials.
    const std::string shown_image = log::redact_url(args.image);

    auto s = session::open(true);
    if (!s) return s.error();
    // The whole library: a seed or an installer missing from it would be registered again.
    auto library = vornavdi::whole_media(s->call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_media(); }));
    if (!library) return library.error();

    // Derived from the desktop name alone, so two imports to the same name with different images
    // meet on one seed name. The seed URL is what tells them apart.
    const std::string seed_name = fmt::format("vorna-import-{}", args.name);
    // A seed this run cannot use stops it before anything is registered.
    if (auto exit = template_::refuse_other_seed_first(*library, template_::iso_media_names(seed_name), *seed_url)) {
        return *exit;
    }

    Media carrier;
    std::string release;
    // Both branches have to set `carrier` and `release`: the first supplies the boot media, the
    // second selects the install profile.
    if (auto found = pick_carrier_iso(*library)) {
        // Printed before the move below, which takes the name out of `found`.
        ui::print_line(fmt::format("Installer: {} (already in the library)", ui::one_line(found->media.name)));
        carrier = std::move(found->media);
        release = std::move(found->release);
    } else {
        auto iso = install_images::resolve_installer_iso(profile::Distro::Ubuntu, "server", "lts", std::chrono::seconds(30));
        if (!iso) return iso.error();
        auto media = template_::ensure_iso_media(*s, template_::strip_iso_suffix(iso->file_name), iso->url,
                                                 fmt::format("Auto-downloaded by `vorna import` ({})", iso->file_name),
                                                 1800);
        if (!media) return media.error();
        // Two kinds of failure come back: an error in the Result, and an Exit inside a successful
        // one. Both must be ruled out before std::get, which throws if the variant holds the other
        // type. The seed below is handled the same way.
        if (auto* exit = std::get_if<Exit>(&*media)) return *exit;
        carrier = std::get<template_::EnsuredMedia>(std::move(*media)).media;
        release = iso->version;
    }

    auto profile_id = template_::resolve_install_profile(*s, profile::Distro::Ubuntu, release);
    // The std::get<std::string> in the request further down relies on this check.
    if (auto* exit = std::get_if<Exit>(&profile_id)) return *exit;

    // Registered after the installer and the profile are settled, so a failure in either does not
    // leave a new seed in the library.
    auto seed = template_::ensure_iso_media(*s, seed_name, *seed_url,
                                            fmt::format("`vorna import` carrier for {}", shown_image),
                                            kSeedDownloadSeconds, template_::MediaRole::Seed);
    if (!seed) return seed.error();
    if (auto* exit = std::get_if<Exit>(&*seed)) return *exit;
    // Kept whole, not just its media, because the clean-up below needs it to decide whether the
    // seed may be deleted.
    const template_::EnsuredMedia seed_media = std::get<template_::EnsuredMedia>(std::move(*seed));

    Desktop desktop;
    {
        ui::Spinner spinner(fmt::format("Creating desktop '{}'...", args.name));
        // The installer is the boot media and the seed goes beside it. Memory is converted here:
        // the default of 4 GB is sent as 4096 MB.
        vornavdi::FromMediaRequest request{.name = args.name,
                                           .media_id = carrier.id,
                                           .seed_media_id = seed_media.media.id,
                                           .description = fmt::format("Imported from {}", shown_image),
                                           .xml_id = std::get<std::string>(profile_id),
                                           .vcpus = args.vcpus,
                                           .memory_mb = args.memory_gb * 1024,
                                           .disk_gb = args.disk_gb,
                                           .disk_bus = args.bus};
        std::optional<Desktop> made;  // a retry after a sign-in never creates a second desktop
        auto created =
            s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.create_desktop_from_media(request, made); });
        if (!created) {
            ui::fail(spinner, "Failed to create the desktop");
            desktop::report_create_error(created.error());
            return Exit{1};
        }
        ui::succeed(spinner, fmt::format("Created {} ({})", created->name, created->id));
        desktop = std::move(*created);
    }

    // From here on the desktop exists, and an import run again would make another one:
    // a failure names it and how to remove it.
    const std::string quoted = ui::one_line(util::sh_quote(desktop.name));
    // An early return here also skips the seed removal below: the desktop that stays may still
    // have the ISO attached.
    if (auto written = write_image(*s, args, desktop); !written.done()) {
        return build::with_advice(
            std::move(written),
            fmt::format("The desktop '{}' that this import created stays as it is. Remove it with `vorna delete {}`.",
                        ui::one_line(desktop.name), quoted));
    }

    // The seed stays when the user asks for it or when keep_found_media() says so. The installer
    // ISO is not deleted in either case, so a later import can pick it from the library.
    if (!args.keep_media && !template_::keep_found_media(seed_media, "import")) {
        const Media& m = seed_media.media;
        ui::Spinner spinner(fmt::format("Deleting media '{}'...", m.name));
        auto deleted = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.delete_media(m.id); });
        if (deleted) {
            ui::succeed(spinner, fmt::format("Deleted '{}'", m.name));
        } else {
            // Only reported, not returned: the image is already on the disk, so a leftover seed
            // must not fail the import or block the promotion.
            ui::fail(spinner, fmt::format("Could not delete '{}': {}", m.name, deleted.error().fmt()));
        }
    }

    if (args.template_) {
        ui::Spinner spinner(fmt::format("Promoting to template '{}'...", *args.template_));
        auto promoted = s->call(&spinner, [&](const vornavdi::ApiClient& c) {
            return c.promote_to_template(desktop.id, *args.template_, std::optional<std::string>(), true);
        });
        // The import itself has succeeded by now, so the advice offers the promotion as a command
        // of its own, which spares the user another download and write.
        if (!promoted) {
            spinner.finish();
            return build::with_advice(
                promoted.error(),
                fmt::format("The desktop '{}' holds the image: promote it with `vorna template promote {} --name {}`, or "
                            "remove it with `vorna delete {}`.",
                            ui::one_line(desktop.name), quoted, ui::one_line(util::sh_quote(*args.template_)),
                            quoted));
        }
        ui::succeed(spinner, fmt::format("Template '{}' ({})", *args.template_, *promoted));
    }

    ui::print_line(fmt::format("\n\u2713 {0} holds the image. Next: vorna up {0}", ui::one_line(desktop.name)));
    return Done{};
}

}  // namespace import_

CommandResult ImportArgs::run() const { return import_::run(*this); }

}  // namespace vorna::cli
