// `vorna pull`: one guest file, byte-exact, to a local file or standard output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/guest.hpp"
#include "cli/ui.hpp"
#include "remote/text.hpp"
#include "util/temp_file.hpp"

namespace vorna::cli::guest {

namespace {

Error io_error(int err) { return Error::from_io_error(std::error_code(err, std::generic_category())); }

// The local file's missing folders.
Status make_parents(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error::from_io_error(ec));
    }
    return {};
}

// The bytes into the local file, its missing folders made first; an existing
// file is replaced.
Status write_local(const std::filesystem::path& path, std::string_view data) {
    if (auto made = make_parents(path); !made) return made;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(io_error(errno));
    const auto written = util::write_all(fd, data);
    const int closed = ::close(fd);
    if (!written) return fail(io_error(written.error()));
    if (closed != 0) return fail(io_error(errno));
    return {};
}

// The guest path's file name, a Windows path's included.
std::string remote_file_name(std::string_view remote_path) {
    std::string path(remote_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void collect(remote::RemoteSession& session, std::string_view guest_path, const std::filesystem::path& local) {
    Status written = make_parents(local);
    if (written) {
        auto data = session.get(guest_path);
        written = data ? write_local(local, *data) : Status(fail(data.error()));
    }
    if (written) {
        ui::print_line(fmt::format("  {} \u2192 {}", guest_path, local.native()));
        return;
    }
    const std::string message = written.error().fmt();
    ui::eprint_line(fmt::format("  could not fetch {}: {}", guest_path, message.substr(0, message.find('\n'))));
}

CommandResult pull(const PullArgs& args) {
    std::string data;
    std::string desktop;
    {
        ui::RouteToStderr routed;  // standard output carries only the file's bytes
        auto route = route_for(args.name, args.identity, false);
        if (!route) return std::move(route.error());
        auto session = session_for(*route);
        auto got = session.get(args.remote_path);
        if (!got) return got.error();
        data = std::move(*got);
        desktop = session.route.name;
    }
    if (args.local && *args.local == "-") {
        if (auto written = util::write_all(STDOUT_FILENO, data); !written) return io_error(written.error());
        return Done{};
    }
    const std::filesystem::path local =
        remote::expand_home(args.local ? *args.local : remote_file_name(args.remote_path));
    if (auto written = write_local(local, data); !written) return written.error();
    ui::esucceed(fmt::format("{}:{} \u2192 {}  ({} bytes)", desktop, args.remote_path, local.native(), data.size()));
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
