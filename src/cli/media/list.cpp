// `vorna media list` (and `vorna media`): the media library as a table.
#include <fmt/format.h>

#include "cli/command_result.hpp"
#include "cli/grammar/options.hpp"
#include "cli/media/args.hpp"
#include "cli/media/media.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli {

using namespace grammar;

// Fetches the media library, narrows it by the optional name filter and prints it as a table. An
// empty result, filtered or not, gets a plain sentence and still counts as success.
std::string MediaListArgs::about() { return "List the media (ISO) library — both owned and shared"; }
std::string MediaListArgs::long_about() { return {}; }

Options<MediaListArgs> MediaListArgs::options() {
    return {option(&MediaListArgs::filter_name, "filter")
                .value("FILTER_NAME")
                .help("Only the media whose name contains this text, in any case")};
}

namespace media {

CommandResult list(const MediaListArgs& args) {
    auto s = session::open(true);
    if (!s) return s.error();
    // Show accepts a library with a source missing: fetch_media prints a note and the rest is
    // listed.
    auto fetched = fetch_media(*s, MediaUse::Show);
    if (const Exit* e = std::get_if<Exit>(&fetched)) return *e;
    auto* media = &std::get<std::vector<Media>>(fetched);
    // The vector is moved out of fetched, so neither it nor the media pointer may be read after
    // this.
    const auto shown = filter_media(std::move(*media), args.filter_name);
    // Uses the same test as filter_media: with --filter "" nothing is filtered, and the title
    // stays plain "Media".
    const bool filtered = args.filter_name && !args.filter_name->empty();
    if (shown.empty()) {
        ui::print_line(filtered ? fmt::format("No media matching filter '{}'.", *args.filter_name)
                                : std::string("No media available."));
        return Done{};
    }
    const std::string title = filtered ? fmt::format("Media (filtered by '{}')", *args.filter_name) : "Media";
    ui::print_line(fmt::format("\n-- {} --", title), ui::Style::bold());
    std::vector<ui::Row> rows;
    for (const Media& m : shown) {
        rows.push_back(
            {ui::truncate(m.name, 40), ui::or_dash(m.status), ui::or_dash(m.size), m.owned ? "you" : "shared"});
    }
    ui::print_table({"NAME", "STATUS", "SIZE", "OWNER"}, rows);
    return Done{};
}

}  // namespace media

CommandResult MediaListArgs::run() const { return media::list(*this); }

}  // namespace vorna::cli
