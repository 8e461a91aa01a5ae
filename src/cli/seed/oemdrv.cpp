// `vorna seed oemdrv`.
#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/seed/seed.hpp"
#include "cli/ui/ui.hpp"
#include "seed/seed.hpp"

namespace vorna::cli {

using namespace grammar;

std::string SeedOemdrvArgs::about() { return "Build an Anaconda (OEMDRV) seed ISO from a kickstart file"; }
std::string SeedOemdrvArgs::long_about() { return {}; }

// Both options are required, so oemdrv can use the two paths without testing for absence.
Options<SeedOemdrvArgs> SeedOemdrvArgs::options() {
    return {
        file_arg(&SeedOemdrvArgs::kickstart, "kickstart").required().help("Kickstart file → `ks.cfg`"),
        file_arg(&SeedOemdrvArgs::output, 'o', "output").required().help("Output ISO"),
    };
}

namespace seed {

using vorna::seed::SeedKind;
using vorna::seed::SeedSpec;

CommandResult oemdrv(const SeedOemdrvArgs& args) {
    auto kickstart = read_input_file("kickstart", args.kickstart);
    // Returning here leaves the output path untouched when the kickstart cannot be read.
    if (!kickstart) return kickstart.error();
    SeedSpec spec{.kind = SeedKind::Oemdrv, .files = {}};
    // The name inside the image is fixed, so a kickstart given as "lab.ks" is still stored as
    // ks.cfg. The text is moved, not copied.
    spec.add_file("ks.cfg", std::move(*kickstart));
    // The closing lines name ks.cfg and OEMDRV literally, so they must change together with the
    // file name and kind set above.
    return write_and_report(
        spec, args.output,
        {"Wrote OEMDRV seed → {}", "Anaconda auto-loads ks.cfg from any volume labelled OEMDRV — no",
         "kernel command-line tweak needed. Host the ISO, register via",
         "`vorna media add`, and attach alongside the Fedora installer ISO."});
}

}  // namespace seed

// The parsed record is itself the argument, so the command needs no other input.
CommandResult SeedOemdrvArgs::run() const { return seed::oemdrv(*this); }

}  // namespace vorna::cli
