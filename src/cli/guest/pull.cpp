// `vorna pull`: one guest file, byte-exact, to a local file or standard output.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/ui/ui.hpp"
#include "util/paths.hpp"

namespace vorna::cli::guest {

namespace {

// The guest path's file name; in a Windows guest "\\" separates names too.
std::string remote_file_name(std::string_view remote_path, bool windows) {
    std::string path(remote_path);
    if (windows) std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool collect(remote::RemoteSession& session, std::string_view guest_path, const std::filesystem::path& local) {
    // Its missing folders are made, and go again when the file does not come.
    auto got = session.get_to(guest_path, local);
    if (got) {
        ui::print_line(fmt::format("  {} \u2192 {}", guest_path, local.native()));
        return true;
    }
    const std::string message = got.error().fmt();
    ui::eprint_line(fmt::format("  could not fetch {}: {}", guest_path, message.substr(0, message.find('\n'))));
    return false;
}

CommandResult pull(const PullArgs& args) {
    if (auto found = bastion::need_system_ssh("`vorna pull`"); !found) return found.error();
    ui::RouteToStderr routed;  // standard output carries only the file's bytes
    auto route = route_for(args.name, args.identity, false);
    if (!route) return std::move(route.error());
    auto session = session_for(*route);
    if (args.local && *args.local == "-") {
        // Proven whole before the first byte goes out.
        auto got = session.get_to_fd(args.remote_path, STDOUT_FILENO);
        if (!got) return got.error();
        return Done{};
    }
    // A path holding "\\" asks the guest's family before anything is read.
    bool windows = session.route.os == "windows";
    if (!args.local && args.remote_path.find('\\') != std::string::npos) {
        auto family = session.is_windows();
        if (!family) return family.error();
        windows = *family;
    }
    const std::filesystem::path local =
        util::expand_home(args.local ? *args.local : remote_file_name(args.remote_path, windows));
    // Written beside the local file and put in its place once complete: a failed
    // pull leaves the file that was there, and no folder it made for it.
    auto got = session.get_to(args.remote_path, local);
    if (!got) return got.error();
    ui::esucceed(fmt::format("{}:{} \u2192 {}  ({} bytes)", session.route.name, args.remote_path, local.native(), *got));
    return Done{};
}

}  // namespace vorna::cli::guest

namespace vorna::cli {

using namespace grammar;

std::string PullArgs::about() { return "Fetch one file from the guest, byte-exact (scp, base64 as the fallback)"; }
std::string PullArgs::long_about() { return {}; }

Options<PullArgs> PullArgs::options() {
    return {
        name_arg(&PullArgs::name),
        positional(&PullArgs::remote_path, "remote_path").value("REMOTE").required(),
        positional(&PullArgs::local, "local").help("Local path (default: the file's name here); `-` writes to stdout"),
        identity_arg(&PullArgs::identity),
    };
}

CommandResult PullArgs::run() const { return guest::pull(*this); }

}  // namespace vorna::cli
