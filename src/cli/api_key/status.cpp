// `vorna api-key status`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyStatusCommand::about() { return "Say whether the account has a key, and until when it is valid"; }
std::string ApiKeyStatusCommand::long_about() { return {}; }

}  // namespace vorna::cli
