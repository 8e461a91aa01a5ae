// The command grammar: an argument list (one argument a line) parsed as `vorna`
// would parse it. Nothing is run. A help or usage text is complete (it ends with
// a line break), and a successful parse names a command.
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorna::fuzz::Input in(data, size);
    std::vector<std::string> argv{"vorna"};
    while (!in.empty() && argv.size() < 64) argv.emplace_back(in.line());

    const auto outcome = vorna::cli::parse_args(argv);
    switch (outcome.kind) {
        case vorna::cli::ParseOutcome::Kind::Run:
            FUZZ_CHECK(outcome.cli.has_value());
            FUZZ_CHECK(outcome.text.empty());
            break;
        case vorna::cli::ParseOutcome::Kind::Help:
        case vorna::cli::ParseOutcome::Kind::Usage:
            FUZZ_CHECK(!outcome.cli.has_value());
            FUZZ_CHECK(!outcome.text.empty() && outcome.text.back() == '\n');
            break;
    }
    return 0;
}
