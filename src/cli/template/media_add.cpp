// `vorna media add`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

// Declares the arguments of the command that registers a media by URL, and turns the parsed
// matches into a MediaAddArgs. Both halves meet only through the argument ids, so an id has to be
// spelled the same in each.
std::string MediaAddArgs::about() { return "Register a new media by URL and wait for VornaVDI to download it"; }
std::string MediaAddArgs::long_about() { return {}; }

// The static text is built on first use and lives until the program ends, so the returned
// reference stays valid.
const std::string& MediaAddArgs::default_timeout() {
    static const std::string text = real_text(1800);
    return text;
}

Command MediaAddArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(name_arg().help_text("Display name for the new media (4-50 chars)"))
            .arg(Arg::option("url").long_("url").required_arg().help_text("HTTPS URL of the ISO to download"))
            .arg(Arg::option("description").short_('d').long_("description"))
            .arg(Arg::flag("no_wait").long_("no-wait").help_text("Don't block on the download"))
            .arg(seconds_arg("timeout", "timeout")
                     .default_text(default_timeout())
                     .help_text("Download timeout, seconds")));
}

std::expected<MediaAddArgs, UsageError> MediaAddArgs::from_arg_matches(Matches& m) {
    MediaAddArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.url, text(m, "url"));
    // Taken directly, without VORNA_TAKE, because the description may be absent.
    a.description = opt_text(m, "description");
    VORNA_TAKE(a.no_wait, flag(m, "no_wait"));
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

}  // namespace vorna::cli
