// The bastion's host key against the user's OpenSSH known-hosts file: trusted on
// first use (the key is recorded), checked on every later connection (a changed
// key is refused).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "types/types.hpp"

struct ssh_session_struct;

namespace vorna::ssh_client {

class ClientHandler {
public:
    // The host and port as connected to (recorded as OpenSSH writes them:
    // "[host]:port" unless the port is 22) and the known-hosts file.
    ClientHandler(std::string host, std::uint16_t port, std::filesystem::path known_hosts)
        : host_(std::move(host)), port_(port), known_hosts_(std::move(known_hosts)) {}

    // Checks the key the server presented in the key exchange of `session`, whose
    // known-hosts option names this handler's file. Accepts a recorded key, records
    // the key of a host and port not listed yet, and refuses a listed host whose key
    // differs; the error text says why (the caller words the failure).
    Status check_host_key(ssh_session_struct* session) const;

private:
    std::string host_;
    std::uint16_t port_;
    std::filesystem::path known_hosts_;
};

}  // namespace vorna::ssh_client
