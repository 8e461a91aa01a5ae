// `vorna media add`: register an ISO by URL and follow its download.
#include <fmt/format.h>

#include "cli/command_result.hpp"
#include "cli/grammar/options.hpp"
#include "cli/media/args.hpp"
#include "cli/media/media.hpp"
#include "cli/ui/ui.hpp"
#include "util/unicode.hpp"

namespace vorna::cli {

using namespace grammar;

// Checks the name and URL before opening a session, so bad input ends with exit code 1 and no
// sign-in. It then registers the media and, unless --no-wait was given, follows the download to
// its end. options() ties each argument to the record member it fills, and run() hands the filled
// record to add.
std::string MediaAddArgs::about() { return "Register a new media by URL and wait for VornaVDI to download it"; }
std::string MediaAddArgs::long_about() { return {}; }

Options<MediaAddArgs> MediaAddArgs::options() {
    return {
        name_arg(&MediaAddArgs::name).help("Display name for the new media (4-50 chars)"),
        option(&MediaAddArgs::url, "url").required().help("HTTPS URL of the ISO to download"),
        option(&MediaAddArgs::description, 'd', "description").help("Description of the media"),
        flag(&MediaAddArgs::no_wait, "no-wait").help("Don't block on the download"),
        seconds(&MediaAddArgs::timeout, "timeout").help("Download timeout, seconds"),
    };
}

namespace media {

CommandResult add(const MediaAddArgs& args) {
    // The trimmed name is both measured and registered: "  abc  " counts as 3 characters and is
    // refused.
    const std::string name(util::trim_unicode_space(args.name));
    // Falls back to the byte length when char_count gives no value.
    const std::size_t length = util::char_count(name).value_or(name.size());
    if (length < 4 || length > 50) {
        ui::eprint_line(fmt::format("Error: media name must be 4-50 characters (got {}).", length));
        return Exit{1};
    }
    if (!args.url.starts_with("https://")) {
        ui::eprint_line("Error: --url must be an HTTPS URL.");
        return Exit{1};
    }
    auto s = session::open(true);
    if (!s) return s.error();
    auto registered = register_media(*s, name, args.url, args.description.value_or(""));
    // register_media has already printed why it failed, so just the exit code is passed on.
    if (const Exit* exit = std::get_if<Exit>(&registered)) return *exit;
    if (args.no_wait) {
        ui::print_line("Download started in the background. Run `vorna media list` to check progress.");
        return Done{};
    }
    auto media = wait_media_downloaded(*s, std::get<std::string>(registered),
                                       "Waiting for VornaVDI to finish downloading...", "Downloading", args.timeout);
    // The wait prints its own failure line but leaves the error's message to its caller.
    if (!media) {
        ui::eprint_line(media.error().fmt());
        return Exit{1};
    }
    ui::print_line(fmt::format("\n✓ Media '{}' ready (id: {}).", ui::one_line(media->name), ui::one_line(media->id)));
    return Done{};
}

}  // namespace media

CommandResult MediaAddArgs::run() const { return media::add(*this); }

}  // namespace vorna::cli
