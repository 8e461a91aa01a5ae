#include "cli/seed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cli/ui.hpp"
// Angle brackets: the quoted form would find cli/seed.hpp beside this file.
#include <seed.hpp>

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
    spec.add_file("user-data", std::move(*user_data)).add_file("meta-data", std::move(meta_data));
    auto written = vorna::seed::write_seed_iso(spec, args.output);
    if (!written) return written.error();
    ui::print_line(fmt::format("Wrote NoCloud seed (volume CIDATA) → {}", written->string()));
    ui::print_line("Next steps:");
    ui::print_line("  1. Host this file at an HTTPS URL the VornaVDI backend can reach.");
    ui::print_line("  2. vorna media add <name> --url <https-url>");
    ui::print_line("  3. vorna template create --seed-url <https-url>");
    return Done{};
}

CommandResult oemdrv(const SeedOemdrvArgs& args) {
    auto kickstart = read_input_file("kickstart", args.kickstart);
    if (!kickstart) return kickstart.error();
    SeedSpec spec{.kind = SeedKind::Oemdrv, .files = {}};
    spec.add_file("ks.cfg", std::move(*kickstart));
    auto written = vorna::seed::write_seed_iso(spec, args.output);
    if (!written) return written.error();
    ui::print_line(fmt::format("Wrote OEMDRV seed → {}", written->string()));
    ui::print_line("Anaconda auto-loads ks.cfg from any volume labelled OEMDRV — no");
    ui::print_line("kernel command-line tweak needed. Host the ISO, register via");
    ui::print_line("`vorna media add`, and attach alongside the Fedora installer ISO.");
    return Done{};
}

}  // namespace vorna::cli::seed
