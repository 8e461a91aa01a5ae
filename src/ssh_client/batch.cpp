// Argument lists for non-interactive runs of the system ssh.
#include "ssh_client/ssh_client.hpp"

namespace vorna::ssh_client {

std::vector<std::string> batch_mode_args(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
    if (base.empty()) return extra;
    // Zero means no destination found: the search starts at 1, past the program name, and stops at
    // the first argument with an '@'.
    std::size_t destination = 0;
    for (std::size_t i = 1; i < base.size() && destination == 0; ++i) {
        if (base[i].find('@') != std::string::npos) destination = i;
    }
    std::vector<std::string> out;
    out.reserve(base.size() + extra.size() + 2);
    if (destination == 0) {
        out = base;
    } else {
        for (std::size_t i = 0; i < base.size(); ++i) {
            if (i != destination) out.push_back(base[i]);
        }
        // The destination moves behind the options so that `extra` follows it as the remote
        // command: {ssh, u@h, -p, 22} with {ls} gives ssh -p 22 -o BatchMode=yes u@h ls.
        out.insert(out.end(), {"-o", "BatchMode=yes", base[destination]});
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace vorna::ssh_client
