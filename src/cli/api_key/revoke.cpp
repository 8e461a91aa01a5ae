// `vorna api-key revoke`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyRevokeCommand::about() { return "Clear the account's key from its profile"; }
std::string ApiKeyRevokeCommand::long_about() {
    return long_text(about(),
                     "It does not stop a key already handed out: the server accepts it until "
                     "it expires (measured on Nordel, 2026-10-07). Keep --days short.");
}

}  // namespace vorna::cli
