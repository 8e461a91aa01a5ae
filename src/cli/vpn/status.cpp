// `vorna vpn status`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string VpnStatusCommand::about() { return "Report whether the tunnel is up, and where the config lives"; }
std::string VpnStatusCommand::long_about() { return {}; }

}  // namespace vorna::cli
