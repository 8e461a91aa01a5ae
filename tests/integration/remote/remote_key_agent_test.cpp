// A key that needs a passphrase is no local cause while the user's agent holds it:
// asked of a real ssh-agent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "env_override.hpp"
#include "remote/key.hpp"
#include "standin.hpp"

namespace remote = vorna::remote;
namespace fs = std::filesystem;
using vorna::testing::run_program;

namespace {

// An ssh-agent on a socket of the test's folder, ended by its process id.
class Agent {
public:
    explicit Agent(const std::string& socket) {
        const auto started = run_program({"ssh-agent", "-s", "-a", socket});
        const auto at = started.out.find("SSH_AGENT_PID=");
        if (started.code == 0 && at != std::string::npos) pid_ = std::stoi(started.out.substr(at + 14));
    }
    ~Agent() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::string make_key(const std::string& path, const char* type, const char* format) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "t", "-f", path};
    if (*format != '\0') argv.insert(argv.end(), {"-m", format});
    EXPECT_EQ(run_program(argv).code, 0) << path;
    return path;
}

// Gives the key the passphrase "pass phrase", written in the format given ("" for OpenSSH's own).
void lock(const std::string& path, const char* format = "") {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-p", "-P", "", "-N", "pass phrase", "-f", path};
    if (*format != '\0') argv.insert(argv.end(), {"-m", format});
    EXPECT_EQ(run_program(argv).code, 0) << path;
}

TEST(KeyProblemWithAnAgent, AKeyTheAgentHoldsIsUsableWithoutItsPassphrase) {
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    vorna::test::EnvOverride socket("SSH_AUTH_SOCK", (d + "agent.sock").c_str());
    Agent agent(d + "agent.sock");
    ASSERT_TRUE(agent.running());

    // Added while it had no passphrase, then given one: the agent holds its public half.
    const std::string held = make_key(d + "held", "ed25519", "");
    ASSERT_EQ(run_program({"ssh-add", "-q", held}).code, 0);
    lock(held);
    const std::string held_alone = make_key(d + "held_alone", "ed25519", "");
    ASSERT_EQ(run_program({"ssh-add", "-q", held_alone}).code, 0);
    lock(held_alone);
    fs::remove(held_alone + ".pub");
    const std::string other = make_key(d + "other", "ed25519", "");
    lock(other);
    // A PEM key carries no public half in the clear: without its .pub the agent cannot be asked.
    const std::string pem_alone = make_key(d + "pem_alone", "ecdsa", "PEM");
    lock(pem_alone, "PEM");
    fs::remove(pem_alone + ".pub");

    struct Case {
        const char* what;
        std::string key;
        bool blamed;
    } cases[] = {
        {"held, its .pub beside it", held, false},
        {"held, its public half read from the key file", held_alone, false},
        {"not held", other, true},
        {"PEM without .pub: cannot tell", pem_alone, false},
    };
    for (const auto& c : cases) {
        const auto problem = remote::key_problem(c.key, "Permission denied (publickey).");
        EXPECT_EQ(problem.has_value(), c.blamed) << c.what;
        if (problem) EXPECT_TRUE(problem->encrypted) << c.what;
    }

    // An agent that holds nothing, and one that is not there, hold no key: not
    // even one whose public half cannot be learned here.
    ASSERT_EQ(run_program({"ssh-add", "-q", "-D"}).code, 0);
    EXPECT_TRUE(remote::key_problem(held).has_value());
    EXPECT_TRUE(remote::key_problem(pem_alone).has_value());
    vorna::test::EnvOverride gone("SSH_AUTH_SOCK", (d + "no-agent.sock").c_str());
    EXPECT_TRUE(remote::key_problem(held).has_value());
    EXPECT_TRUE(remote::key_problem(pem_alone).has_value());
}

}  // namespace
