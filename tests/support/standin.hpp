// A stand-in server process for tests: the scripted HTTPS platform on loopback
// (tests/standins/platform.py), driven through its control paths.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorna::test {

using Json = nlohmann::ordered_json;

// A folder below the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The certificate authority that signs every stand-in of this test process, and
// VORNA_CA_BUNDLE pointed at it (settings reloaded), so the clients trust them.
const std::string& shared_ca_dir();
void trust_shared_ca();

class Standin {
public:
    struct Options {
        std::string module = "tests.standins.platform";
        std::string host = "127.0.0.1";
        std::vector<std::string> alt_hosts;  // more names its certificate covers
        bool self_signed = false;            // a certificate no CA of ours signed
        std::vector<std::string> tokens;     // accepted bearer tokens (default "test-token")
    };

    // Starts the process and waits for its ready line; a failed start is fatal to the test.
    static std::unique_ptr<Standin> start(const Options& options);
    static std::unique_ptr<Standin> start() { return start(Options{}); }
    ~Standin();

    const std::string& origin() const { return origin_; }
    const std::string& ca() const { return ca_; }
    // The same server under another of its names ("localhost" for "127.0.0.1").
    std::string origin_as(const std::string& host) const;

    // POST /__standin__/<op> with a JSON body; the JSON answer.
    Json control(const std::string& op, const Json& body = nullptr) const;
    // Queues answers for method and path (path with its query).
    void script(const std::string& method, const std::string& path, const Json& answers) const;
    Json log() const;
    void reset() const;
    void seed(const Json& state) const;
    Json state() const;
    void stop();

private:
    Standin() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // the child exits when this closes, so a crashed test leaves no server
    std::unique_ptr<TempDir> dir_;
    std::string origin_, ca_;
};

// The sshd stand-in (tests/standins/sshd.py): a real OpenSSH sshd on a loopback
// address of its own, port 443, with one login user whose key is authorized. Put
// `bin` first on PATH for the client side (wrapper ssh and scp that never read the
// account's ~/.ssh). The process cleans everything up when this object goes away.
class SshBastion {
public:
    // Nothing when the test does not run as root (accounts, port 443).
    static std::unique_ptr<SshBastion> start();
    ~SshBastion();
    SshBastion(const SshBastion&) = delete;
    SshBastion& operator=(const SshBastion&) = delete;

    // "address", "user", "key", "bin", "play", "keys", "known_hosts", "host_key".
    std::string field(const char* name) const;
    int port() const { return ready_.at("port").get<int>(); }
    // Writes a play file of the login user's bastion ("greeting", "silent",
    // "fail", "fail.text", "fail.code"; see sshd.py).
    void play(const std::string& name, const std::string& content) const;

private:
    SshBastion() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    Json ready_;
};

// Values of the request headers named `name` (case-insensitive) in a log entry.
std::vector<std::string> header_values(const Json& entry, const std::string& name);

}  // namespace vorna::test
