// `vorna seed oemdrv`.
#include <fmt/format.h>

#include "cli/grammar/records.hpp"
#include "cli/seed/seed.hpp"
#include "cli/ui.hpp"
#include "seed/seed.hpp"

namespace vorna::cli {

using namespace grammar;

std::string SeedOemdrvArgs::about() { return "Build an Anaconda (OEMDRV) seed ISO from a kickstart file"; }
std::string SeedOemdrvArgs::long_about() { return {}; }

Command SeedOemdrvArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(file_arg("kickstart", "kickstart").required_arg().help_text("Kickstart file → `ks.cfg`"))
                         .arg(file_arg("output", "output").short_('o').required_arg().help_text("Output ISO")));
}

std::expected<SeedOemdrvArgs, UsageError> SeedOemdrvArgs::from_arg_matches(Matches& m) {
    SeedOemdrvArgs a;
    VORNA_TAKE(a.kickstart, path(m, "kickstart"));
    VORNA_TAKE(a.output, path(m, "output"));
    return a;
}

namespace seed {

using vorna::seed::SeedKind;
using vorna::seed::SeedSpec;

CommandResult oemdrv(const SeedOemdrvArgs& args) {
    auto kickstart = read_input_file("kickstart", args.kickstart);
    if (!kickstart) return kickstart.error();
    SeedSpec spec{.kind = SeedKind::Oemdrv, .files = {}};
    spec.add_file("ks.cfg", std::move(*kickstart));
    return write_and_report(
        spec, args.output,
        {"Wrote OEMDRV seed → {}", "Anaconda auto-loads ks.cfg from any volume labelled OEMDRV — no",
         "kernel command-line tweak needed. Host the ISO, register via",
         "`vorna media add`, and attach alongside the Fedora installer ISO."});
}

}  // namespace seed

CommandResult SeedOemdrvArgs::run() const { return seed::oemdrv(*this); }

}  // namespace vorna::cli
