// `vorna seed cidata`.
#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/seed/seed.hpp"
#include "cli/ui/ui.hpp"
#include "seed/seed.hpp"

namespace vorna::cli {

using namespace grammar;

std::string SeedCidataArgs::about() { return "Build a NoCloud (CIDATA) seed ISO from cloud-config user-data"; }
std::string SeedCidataArgs::long_about() { return {}; }

// `user_data` and `output` are plain paths because the grammar requires them; `meta_data` is
// optional, and its absence is what cidata tests before reading it.
Options<SeedCidataArgs> SeedCidataArgs::options() {
    return {
        file_arg(&SeedCidataArgs::user_data, "user-data").required().help("cloud-config YAML → `user-data`"),
        file_arg(&SeedCidataArgs::meta_data, "meta-data").help("Optional `meta-data`; empty if omitted"),
        file_arg(&SeedCidataArgs::output, 'o', "output").required().help("Output ISO"),
    };
}

namespace seed {

using vorna::seed::SeedKind;
using vorna::seed::SeedSpec;

// meta-data is read before user-data, so when neither can be read the error names meta-data. Both
// are in memory before the image is written.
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
    // The texts are moved into the spec, so neither local may be used afterwards.
    spec.add_file("user-data", std::move(*user_data)).add_file("meta-data", std::move(meta_data));
    // Only the first line may carry "{}", which becomes the output path; the placeholders in angle
    // brackets print as they are.
    return write_and_report(
        spec, args.output,
        {"Wrote NoCloud seed (volume CIDATA) → {}",
         "Next steps:", "  1. Host this file at an HTTPS URL the VornaVDI backend can reach.",
         "  2. vorna media add <name> --url <https-url>", "  3. vorna template create --seed-url <https-url>"});
}

}  // namespace seed

// From here `seed` means vorna::cli::seed, the nearer namespace, not vorna::seed, which holds the
// image writer.
CommandResult SeedCidataArgs::run() const { return seed::cidata(*this); }

}  // namespace vorna::cli
