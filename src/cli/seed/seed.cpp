// `vorna seed`: the group of the seed-image commands, and the steps they share.
#include "cli/seed/seed.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "cli/ui/ui.hpp"
#include "seed/seed.hpp"
#include "util/local_output.hpp"

namespace vorna::cli::seed {

using vorna::seed::SeedKind;
using vorna::seed::SeedSpec;

Result<std::string> read_input_file(std::string_view label, const std::filesystem::path& path) {
    const auto failed = [&](int err) {
        return fail(Error::other(
            fmt::format("read {} file {}: {}", label, path.string(), std::generic_category().message(err))));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return failed(err);
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Writes the image, then prints the first line filled with the output path as typed
// and the rest as they stand; nothing is printed before the image is written, and
// nothing on standard output when the image went there.
CommandResult write_and_report(const SeedSpec& spec, const std::filesystem::path& output,
                               std::initializer_list<std::string_view> lines) {
    // What is said about the image goes to standard error when the image goes to
    // standard output, so that the image stays whole.
    const bool to_standard_output = util::names_standard_output(output);
    auto written = vorna::seed::write_seed_iso(spec, output);
    if (!written) return written.error();
    std::optional<ui::RouteToStderr> routed;
    if (to_standard_output) routed.emplace();
    bool first = true;
    for (std::string_view line : lines) {
        ui::print_line(first ? fmt::format(fmt::runtime(line), written->string()) : std::string(line));
        first = false;
    }
    return Done{};
}

}  // namespace vorna::cli::seed

namespace vorna::cli {

std::string SeedArgs::about() { return "Build a local cloud-init / kickstart seed ISO"; }
std::string SeedArgs::long_about() { return {}; }

}  // namespace vorna::cli
