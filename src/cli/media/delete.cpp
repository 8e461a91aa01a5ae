// `vorna media delete`: remove a media from the library, after a confirmation.
#include <fmt/format.h>

#include "cli/command_result.hpp"
#include "cli/grammar/options.hpp"
#include "cli/media/args.hpp"
#include "cli/media/media.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli {

using namespace grammar;

// Finds one media by id or name, shows what was found, asks for confirmation and deletes it by id.
// Control runs straight down through delete_, leaving early with exit code 1 when the library
// can't be read or nothing matches. A declined prompt ends as Done, not as a failure.
std::string MediaDeleteArgs::about() { return "Delete a media from the library"; }
std::string MediaDeleteArgs::long_about() { return {}; }

Options<MediaDeleteArgs> MediaDeleteArgs::options() {
    return {
        name_arg(&MediaDeleteArgs::name).help("Name or ID of the media to delete"),
        flag(&MediaDeleteArgs::yes, 'y', "yes").help("Skip the confirmation prompt"),
    };
}

namespace media {

CommandResult delete_(const MediaDeleteArgs& args) {
    auto s = session::open(true);
    if (!s) return s.error();
    // Lookup refuses a partial list, so a media whose source could not be read is not reported as
    // "not found".
    auto fetched = fetch_media(*s, MediaUse::Lookup);
    if (const Exit* e = std::get_if<Exit>(&fetched)) return *e;
    auto* media = &std::get<std::vector<Media>>(fetched);
    // The match may be looser than what was typed, down to part of a name. The name and id printed
    // below show which media was picked before the prompt.
    auto picked = resolve::media(*media, args.name);
    if (!picked) {
        ui::eprint_line(fmt::format("Media '{}' not found.", ui::one_line(args.name)));
        if (!media->empty()) {
            ui::eprint_line("Available media:");
            for (const Media& m : *media) {
                ui::eprint_line(fmt::format("  • {} (ID: {})", ui::one_line(m.name), ui::one_line(m.id)));
            }
        }
        return Exit{1};
    }
    ui::print_line("\n⚠ About to delete media:");
    ui::print_line(fmt::format("  Name : {}", ui::one_line(picked->name)));
    ui::print_line(fmt::format("  ID   : {}", ui::one_line(picked->id)));
    if (picked->status && !picked->status->empty()) {
        ui::print_line(fmt::format("  State: {}", ui::one_line(*picked->status)));
    }
    if (!picked->owned) {
        ui::eprint_line("Warning: this media is shared with you, not owned by you. Deletion may be refused.",
                        ui::Style::yellow());
    }
    // With --yes the condition stops at its first half, so confirm is not called and nothing is
    // read from the user.
    if (!args.yes && !ui::confirm("Delete this media?", false)) {
        ui::print_line("Delete cancelled.");
        return Done{};
    }
    ui::Spinner spinner(fmt::format("Deleting media '{}'...", picked->name));
    // Deletes by the resolved id, not the typed text, so the media acted on is the one displayed
    // above.
    auto deleted = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.delete_media(picked->id); });
    if (deleted) {
        ui::succeed(spinner, "Media deleted");
        return Done{};
    }
    ui::fail(spinner, "Failed to delete media");
    const Error& e = deleted.error();
    // The status is read once the error is known to be an HTTP one; other errors, and other
    // statuses, show their own text.
    if (e.is(Error::Kind::Http) && e.status() == 403) {
        ui::eprint_line("Access denied: your VornaVDI role can't delete this media.");
    } else if (e.is(Error::Kind::Http) && e.status() == 409) {
        ui::eprint_line("Media is referenced by an existing desktop. Detach it first.");
    } else {
        ui::eprint_line(e.fmt());
    }
    return Exit{1};
}

}  // namespace media

CommandResult MediaDeleteArgs::run() const { return media::delete_(*this); }

}  // namespace vorna::cli
