// `vorna seed`: the group of the seed-image commands, and the steps they share.
#include "cli/seed/seed.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <system_error>

#include "cli/ui/ui.hpp"
#include "seed/seed.hpp"
#include "util/file_read.hpp"
#include "util/local_output.hpp"

namespace vorna::cli::seed {

using vorna::seed::SeedKind;
using vorna::seed::SeedSpec;

Result<std::string> read_input_file(std::string_view label, const std::filesystem::path& path) {
    auto content = util::read_to_end(path);
    if (!content) {
        return fail(Error::other(
            fmt::format("read {} file {}: {}", label, path.string(), util::read_failure(path, content.error()))));
    }
    return std::move(*content);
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
