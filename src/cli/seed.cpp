/*
 * Packs seed texts from local files into a seed image and tells the user what to do with it next.
 * A command reads its inputs whole through read_input_file, puts them into a SeedSpec under fixed
 * names and passes that to write_and_report, which writes the image and prints the closing lines.
 * The first failure ends the command and becomes its result, so an unreadable input stops it
 * before any image is written. The commands share no state.
 */
#include "cli/seed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>

#include <fmt/format.h>

#include "cli/ui.hpp"
// Angle brackets: the quoted form would find cli/seed.hpp beside this file.
#include "seed/seed.hpp"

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
    // A read may return less than the buffer holds, so only 0 marks the end; an empty file gives
    // an empty string, not an error.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno, and the message must name the read's
            // failure.
            const int err = errno;
            ::close(fd);
            return failed(err);
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

namespace {

// Writes the image, then prints the first line filled with the output path as typed
// and the rest as they stand; nothing is printed before the image is written.
CommandResult write_and_report(const SeedSpec& spec, const std::filesystem::path& output,
                               std::initializer_list<std::string_view> lines) {
    auto written = vorna::seed::write_seed_iso(spec, output);
    if (!written) return written.error();
    bool first = true;
    for (std::string_view line : lines) {
        // Only the first line is a format string, so it must hold valid fmt syntax; braces in
        // later lines print literally.
        ui::print_line(first ? fmt::format(fmt::runtime(line), written->string()) : std::string(line));
        first = false;
    }
    return Done{};
}

}  // namespace

CommandResult cidata(const SeedCidataArgs& args) {
    std::string meta_data;
    if (args.meta_data) {
        auto read = read_input_file("meta-data", *args.meta_data);
        if (!read) return read.error();
        meta_data = std::move(*read);
    }
    auto user_data = read_input_file("user-data", args.user_data);
    if (!user_data) return user_data.error();
    SeedSpec spec{.kind = SeedKind::Cidata, .files = {}};
    // meta-data is added even when the option was omitted, as an empty file, since cloud-init's
    // NoCloud source looks for both names.
    spec.add_file("user-data", std::move(*user_data)).add_file("meta-data", std::move(meta_data));
    return write_and_report(spec, args.output,
                            {"Wrote NoCloud seed (volume CIDATA) → {}", "Next steps:",
                             "  1. Host this file at an HTTPS URL the VornaVDI backend can reach.",
                             "  2. vorna media add <name> --url <https-url>",
                             "  3. vorna template create --seed-url <https-url>"});
}

CommandResult oemdrv(const SeedOemdrvArgs& args) {
    auto kickstart = read_input_file("kickstart", args.kickstart);
    if (!kickstart) return kickstart.error();
    SeedSpec spec{.kind = SeedKind::Oemdrv, .files = {}};
    // Anaconda looks for this exact name, whatever the input file was called.
    spec.add_file("ks.cfg", std::move(*kickstart));
    return write_and_report(spec, args.output,
                            {"Wrote OEMDRV seed → {}",
                             "Anaconda auto-loads ks.cfg from any volume labelled OEMDRV — no",
                             "kernel command-line tweak needed. Host the ISO, register via",
                             "`vorna media add`, and attach alongside the Fedora installer ISO."});
}

}  // namespace vorna::cli::seed
