// A real OpenSSH sshd on a loopback address for the embedded SSH client's tests:
// its own host key, authorized-keys file and configuration in a temporary folder,
// a free port, logins as the user running the tests (public key only). Stopped by
// its pid and waited for when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standin.hpp"

namespace vorna::test {

// The loopback address of these tests; no other test listens on it.
inline constexpr const char* kSshdAddress = "127.0.0.207";

// Makes a key pair with ssh-keygen: `dir`/`name` and `dir`/`name`.pub. An empty
// passphrase leaves the key unencrypted; `pem` writes the old PEM format.
std::string make_ssh_key(const std::string& dir, const std::string& name, const std::string& type,
                         const std::string& passphrase = "", bool pem = false);

// The first line of a file, without its line break.
std::string read_first_line(const std::string& path);

class Sshd {
public:
    // Starts sshd with the lines of `extra_config` appended to the base
    // configuration, authorizing the public keys in `authorized`; a failed start is
    // fatal to the test.
    static std::unique_ptr<Sshd> start(const std::vector<std::string>& authorized,
                                       const std::vector<std::string>& extra_config = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    // The server's host public key line ("ssh-ed25519 AAAA... comment").
    const std::string& host_key() const { return host_key_; }
    const std::string& dir() const { return dir_.path(); }
    std::string log() const;

private:
    enum class Launch { Listening, PortTaken, Failed };
    Sshd() = default;
    // Starts sshd on port_ and waits until it listens.
    Launch launch(const std::vector<std::string>& extra_config);
    TempDir dir_;
    std::string host_ = kSshdAddress;
    std::uint16_t port_ = 0;
    std::string user_;
    std::string host_key_;
    pid_t pid_ = -1;
};

// A TCP listener on the tests' address that never accepts: a peer that never
// answers. `pending()` tells whether a connection is waiting in its queue.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }
    bool pending() const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on the tests' address where nothing listens: bound without listening for
// the life of the object, so no other test can take it meanwhile.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vorna::test
