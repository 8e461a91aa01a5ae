// `vorna api-key`: the group of the API-key commands; alone, it reports the status.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyArgs::about() { return "Generate, check or revoke the account's long-lived API key"; }
std::string ApiKeyArgs::long_about() {
    return long_text(about(),
                     "A key is a bearer token valid for up to a year, where a login lasts 30 minutes. `create` prints "
                     "it to stdout, once; the CLI does not keep it. Needs the advanced role or above.");
}

Command ApiKeyArgs::augment_args(Command cmd) { return add_subcommands<ApiKeyCommand>(std::move(cmd)); }

std::expected<ApiKeyArgs, UsageError> ApiKeyArgs::from_arg_matches(Matches& m) {
    ApiKeyArgs a;
    VORNA_TAKE(a.command, read_optional_subcommand<ApiKeyCommand>(m));
    return a;
}

}  // namespace vorna::cli
