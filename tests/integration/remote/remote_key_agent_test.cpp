// A key that ssh cannot load by itself is no local cause while the agent ssh asks
// signs for it: asked of a real ssh-agent, found as ssh finds it (`ssh -G`).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

// The command line ssh runs with the key and the configuration file given (none:
// the empty one, so that only the environment names an agent).
remote::Argv ssh_line(const std::string& key, const std::string& config = "/dev/null") {
    return {"ssh", "-F", config, "-i", key, "u@127.0.0.1"};
}

std::string write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string public_line(const std::string& key) {
    std::ifstream in(key + ".pub");
    std::string line;
    std::getline(in, line);
    return line;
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
        const auto problem = remote::key_problem(c.key, ssh_line(c.key), "Permission denied (publickey).");
        EXPECT_EQ(problem.has_value(), c.blamed) << c.what;
        if (problem) EXPECT_TRUE(problem->encrypted) << c.what;
    }

    // An agent that holds nothing, and one that is not there, hold no key: not
    // even one whose public half cannot be learned here.
    ASSERT_EQ(run_program({"ssh-add", "-q", "-D"}).code, 0);
    EXPECT_TRUE(remote::key_problem(held, ssh_line(held)).has_value());
    EXPECT_TRUE(remote::key_problem(pem_alone, ssh_line(pem_alone)).has_value());
    vorna::test::EnvOverride gone("SSH_AUTH_SOCK", (d + "no-agent.sock").c_str());
    EXPECT_TRUE(remote::key_problem(held, ssh_line(held)).has_value());
    EXPECT_TRUE(remote::key_problem(pem_alone, ssh_line(pem_alone)).has_value());
}

// The agent is the one ssh asks for the command line: one its configuration names
// (IdentityAgent) while SSH_AUTH_SOCK names none. It signs for a key whose file ssh
// cannot load when it holds that key, or a key the bastion lists that ssh offers
// (every agent key, or with IdentitiesOnly one of ssh's identity files, which an
// identity file whose path is not known here may be).
TEST(KeyProblemWithAnAgent, TheAgentSshAsksSignsForTheKeyOrForAKeyTheBastionLists) {
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string socket = d + "agent.sock";
    std::optional<Agent> agent;
    {
        vorna::test::EnvOverride for_ssh_add("SSH_AUTH_SOCK", socket.c_str());
        agent.emplace(socket);
        ASSERT_TRUE(agent->running());
        const std::string held = make_key(d + "held", "ed25519", "");
        const std::string listed = make_key(d + "listed", "ed25519", "");
        ASSERT_EQ(run_program({"ssh-add", "-q", held, listed}).code, 0);
        lock(held);
    }
    vorna::test::EnvOverride no_socket("SSH_AUTH_SOCK", nullptr);
    vorna::test::EnvOverride named("VORNA_T_AGENT", socket.c_str());
    const std::string held = d + "held";
    const std::string listed = d + "listed";
    // A key ssh cannot load, its own public half beside it, that no agent holds.
    const std::string broken = make_key(d + "broken", "ed25519", "");
    write_file(broken, "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5v\n");
    const std::vector<std::string> bastion = {public_line(d + "broken"), public_line(listed)};

    const std::string agent_line = "IdentityAgent " + socket + "\n";
    const std::string offers_all = write_file(d + "offers_all", agent_line + "IdentitiesOnly no\n");
    const std::string files_only = write_file(d + "files_only", agent_line + "IdentitiesOnly yes\n");
    const std::string listed_file =
        write_file(d + "listed_file", agent_line + "IdentitiesOnly yes\nIdentityFile " + listed + "\n");
    // Identity files whose path this machine cannot tell (ssh expands them to the
    // host as typed, the uid, another user's home), and one it can tell, which is
    // another key.
    const std::string unknown_files = write_file(
        d + "unknown_files", agent_line + "IdentitiesOnly yes\nIdentityFile " + d + "n-%n.key\nIdentityFile " + d +
                                 "%i.key\n");
    const std::string other_home =
        write_file(d + "other_home", agent_line + "IdentitiesOnly yes\nIdentityFile ~nobody/k\n");
    const std::string known_other = write_file(
        d + "known_other", agent_line + "IdentitiesOnly yes\nIdentityFile " + make_key(d + "other-u", "ed25519", "") +
                               "\nIdentityFile " + d + "%u-%h.key\n");
    const std::string by_variable = write_file(d + "by_variable", "IdentityAgent $VORNA_T_AGENT\n");
    const std::string no_agent = write_file(d + "no_agent", "IdentityAgent none\nIdentitiesOnly no\n");
    const std::string gone = write_file(d + "gone", "IdentityAgent " + d + "gone.sock\n");
    const std::string unreadable = write_file(d + "unreadable", "NoSuchKeyword at all\n");
    struct Case {
        const char* what;
        std::string key;
        std::string config;
        std::vector<std::string> accepted;
        bool signs;
    } cases[] = {
        {"the agent IdentityAgent names holds the key", held, files_only, {}, true},
        {"the agent a $VARIABLE names holds the key", held, by_variable, {}, true},
        {"the agent holds a key the bastion lists, offered", broken, offers_all, bastion, true},
        {"with IdentitiesOnly that key is no identity file", broken, files_only, bastion, false},
        {"with IdentitiesOnly that key is an identity file", broken, listed_file, bastion, true},
        {"with IdentitiesOnly an identity file with a token not expanded here may be that key", broken,
         unknown_files, bastion, true},
        {"with IdentitiesOnly a file in another user's home may be that key", broken, other_home, bastion, true},
        {"with IdentitiesOnly every identity file known, none that key", broken, known_other, bastion, false},
        {"an identity file not known here, but the agent holds no key the bastion lists", broken, unknown_files,
         {public_line(d + "broken")}, false},
        {"the bastion lists no key the agent holds", broken, offers_all, {public_line(d + "broken")}, false},
        {"no agent named", broken, no_agent, bastion, false},
        {"the environment names none", broken, "/dev/null", bastion, false},
        {"the agent named is not there", broken, gone, bastion, false},
        {"ssh -G fails: nothing is learned, nothing blamed", broken, unreadable, {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote::agent_signs_for(c.key, ssh_line(c.key, c.config), c.accepted), c.signs) << c.what;
    }

    // After a denied login, a key behind a passphrase is blamed only when the agent
    // ssh asks does not hold it.
    EXPECT_FALSE(remote::key_problem(held, ssh_line(held, files_only), "Permission denied").has_value());
    EXPECT_FALSE(remote::key_problem(held, ssh_line(held, by_variable), "Permission denied").has_value());
    const auto blamed = remote::key_problem(held, ssh_line(held, no_agent), "Permission denied");
    ASSERT_TRUE(blamed.has_value());
    EXPECT_TRUE(blamed->encrypted);
    EXPECT_FALSE(remote::key_problem(held, ssh_line(held, unreadable), "Permission denied").has_value());
}

}  // namespace
