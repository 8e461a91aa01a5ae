// `vorna push`: a local folder (or file) into the guest, sending only what changed.
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/ui/ui.hpp"
#include "remote/manifest.hpp"
#include "util/paths.hpp"

namespace vorna::cli::guest {

namespace {

// The source made absolute: its canonical form when it exists (links resolved),
// else joined to the working folder.
std::filesystem::path absolute_source(const std::filesystem::path& typed) {
    const std::filesystem::path expanded = util::expand_home(typed.native());
    if (expanded.empty()) return expanded;
    std::error_code ec;
    if (auto canonical = std::filesystem::canonical(expanded, ec); !ec) return canonical;
    if (auto absolute = std::filesystem::absolute(expanded, ec); !ec) return absolute;
    return expanded;
}

std::string summary(const remote::PushReport& report) {
    if (report.identical) return "already identical";
    if (!report.sent) return "full push";
    std::string text = fmt::format("{} changed, {} removed", report.sent->size(), report.removed.size());
    // Guest files whose names the listing could not read back were neither compared
    // nor removed; only a full push replaces them.
    if (report.uncompared > 0) {
        text += fmt::format("; {} guest file{} could not be compared (--mirror --full replaces the folder)", report.uncompared,
                            report.uncompared == 1 ? "" : "s");
    }
    return text;
}

}  // namespace

CommandResult push(const PushArgs& args) {
    if (auto found = bastion::need_system_ssh("`vorna push`"); !found) return found.error();
    const std::filesystem::path source = absolute_source(args.source);
    ui::RouteToStderr routed;  // every line of this command goes to standard error
    auto route = route_for(args.name, args.identity, false);
    if (!route) return std::move(route.error());

    const auto started = std::chrono::steady_clock::now();
    auto session = session_for(*route);
    std::optional<std::string_view> dest;
    if (args.dest) dest = *args.dest;
    auto report = session.push(source.native(), dest, args.mirror, args.full, remote::default_push_excludes());
    if (!report) return report.error();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    ui::esucceed(fmt::format("{} \u2192 {}:{}  ({}, {:.1f}s)", remote::local_name(source), session.route.name,
                             report->root, summary(*report), took.count()));
    return Done{};
}

}  // namespace vorna::cli::guest

namespace vorna::cli {

using namespace grammar;

std::string PushArgs::about() { return "Copy a directory (or file) into the guest, sending only what changed"; }
std::string PushArgs::long_about() {
    return long_text(about(),
                     "A directory lands at DEST/<name>. The guest is asked for its file hashes in one call and only "
                     "differing files travel, over scp. `.git`, `.venv`, `target`, `node_modules` and the usual caches "
                     "are never sent.");
}

Options<PushArgs> PushArgs::options() {
    return {
        name_arg(&PushArgs::name),
        positional(&PushArgs::source, "source").required().help("A local directory or file"),
        option(&PushArgs::dest, 'd', "dest").help("Guest parent directory (default: C:\\work, or home on Linux)"),
        flag(&PushArgs::mirror, "mirror").help("Also delete guest files that are gone locally"),
        flag(&PushArgs::full, "full").help("Send everything; skip the comparison"),
        identity_arg(&PushArgs::identity),
    };
}

CommandResult PushArgs::run() const { return guest::push(*this); }

}  // namespace vorna::cli
