// Whether ssh would offer the user's key: what this machine tells of the key file,
// and what ssh said of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <cstdint>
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

namespace {

TEST(KeyProblem, TheKeyFileAndSshsOwnWordsTellALocalCause) {
    vorna::test::TempDir dir;
    const std::string key = dir.path() + "/id_ed25519";
    const std::string folder = dir.path() + "/folder";
    fs::create_directory(folder);
    std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string load = "Load key \"" + key + "\": invalid format\nbt: Permission denied (publickey).\r\n";
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
        std::string ssh_err;
        std::optional<std::string> reason;  // none: no local cause
        bool too_open;
    } cases[] = {
        {"private", key, 0600, "bt: Permission denied (publickey).", std::nullopt, false},
        {"read-only", key, 0400, "", std::nullopt, false},
        {"readable by all", key, 0644,  "", "ssh ignores the key " + key + " because others can read it (mode 0644)",
         true},
        {"readable by the group", key, 0640, "", "ssh ignores the key " + key + " because others can read it (mode 0640)",
         true},
        {"writable by others only", key, 0602, "", "ssh ignores the key " + key + " because others can read it (mode 0602)",
         true},
        {"missing", key + ".gone", 0600, "", "ssh cannot read the key " + key + ".gone: No such file or directory",
         false},
        {"a folder", folder, 0700, "", "ssh cannot read the key " + folder + ": it is not a regular file", false},
        {"ssh could not load it", key, 0600, load,
         "ssh could not load the key " + key + " (Load key \"" + key + "\": invalid format)", false},
        {"ssh found it missing", key, 0600, "Warning: Identity file " + key + " not accessible: No such file.\n",
         "ssh could not load the key " + key + " (Warning: Identity file " + key + " not accessible: No such file.)",
         false},
        {"ssh could not load another key", key, 0600, "Load key \"/elsewhere/id_rsa\": invalid format\n", std::nullopt,
         false},
        {"ssh found its mode too open", key, 0600,
         "Permissions 0644 for '" + key + "' are too open.\r\nThis private key will be ignored.\n",
         "ssh could not load the key " + key + " (Permissions 0644 for '" + key + "' are too open.)", false},
        {"ssh found another key's mode too open", key, 0600, "Permissions 0644 for '/elsewhere/id_rsa' are too open.\n",
         std::nullopt, false},
        {"ssh signed with a key the public half offered is not", key, 0600,
         "identity_sign: private key " + key + " contents do not match public\nbt: Permission denied (publickey).\n",
         "ssh cannot use the key " + key + ": " + key + ".pub beside it is the public half of another key "
         "(identity_sign: private key " + key + " contents do not match public)",
         false},
        {"ssh could not ask for a passphrase", key, 0600,
         "read_passphrase: can't open /dev/tty: No such device or address\nbt: Permission denied (publickey).\n",
         "ssh could not ask for the passphrase of the key " + key +
             " (read_passphrase: can't open /dev/tty: No such device or address)",
         false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        const auto problem = remote::key_problem(c.path, c.ssh_err);
        ASSERT_EQ(problem.has_value(), c.reason.has_value()) << c.what << ": " << (problem ? problem->reason : "");
        if (!problem) continue;
        EXPECT_EQ(problem->reason, *c.reason) << c.what;
        EXPECT_EQ(problem->too_open, c.too_open) << c.what;
    }
}

// A key made by ssh-keygen: its type, its format ("" for OpenSSH's own), its
// passphrase.
std::string make_key(const std::string& path, const char* type, const char* format, const char* passphrase) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "t", "-f", path};
    if (*format != '\0') argv.insert(argv.end(), {"-m", format});
    EXPECT_EQ(vorna::testing::run_program(argv).code, 0) << path;
    return path;
}

TEST(KeyProblem, AKeyThatNeedsAPassphraseNoAgentHoldsIsALocalCause) {
    vorna::test::EnvOverride no_agent("SSH_AUTH_SOCK", nullptr);
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string without_pub = make_key(d + "openssh_alone", "ed25519", "", "pass phrase");
    fs::remove(without_pub + ".pub");
    const std::string garbage = d + "garbage";
    std::ofstream(garbage) << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5v\n"
                              "-----END OPENSSH PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n";
    ::chmod(garbage.c_str(), 0600);
    struct Case {
        const char* what;
        std::string path;
        bool encrypted;
    } cases[] = {
        {"OpenSSH, cipher none", make_key(d + "openssh", "ed25519", "", ""), false},
        {"OpenSSH, aes256-ctr", make_key(d + "openssh_enc", "ed25519", "", "pass phrase"), true},
        {"OpenSSH, aes256-ctr, no .pub beside it", without_pub, true},
        {"PEM marked Proc-Type: 4,ENCRYPTED", make_key(d + "pem_enc", "ecdsa", "PEM", "pass phrase"), true},
        {"PKCS#8 ENCRYPTED PRIVATE KEY", make_key(d + "pkcs8_enc", "ecdsa", "PKCS8", "pass phrase"), true},
        {"plain PEM", make_key(d + "pem", "ecdsa", "PEM", ""), false},
        {"plain PKCS#8", make_key(d + "pkcs8", "ecdsa", "PKCS8", ""), false},
        {"garbage that names no cipher", garbage, false},
    };
    for (const auto& c : cases) {
        const auto problem = remote::key_problem(c.path, "bt: Permission denied (publickey).");
        ASSERT_EQ(problem.has_value(), c.encrypted) << c.what << ": " << (problem ? problem->reason : "");
        if (!problem) continue;
        EXPECT_EQ(problem->reason, "ssh cannot use the key " + c.path +
                                       ": it is protected by a passphrase, no agent holds it, and ssh never asks for "
                                       "a passphrase here")
            << c.what;
        EXPECT_TRUE(problem->encrypted) << c.what;
        EXPECT_FALSE(problem->too_open) << c.what;
    }
}

TEST(KeyProblem, TheKeyFileAndThePublicHalfBesideItAreCheckedBeforeSshRuns) {
    vorna::test::EnvOverride no_agent("SSH_AUTH_SOCK", nullptr);
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string other = make_key(d + "other", "ed25519", "", "");
    // Keys whose ".pub" is then replaced by another key's.
    struct Keyed {
        const char* what;
        std::string path;
        bool comparable;  // the private key file yields its public half without the passphrase
    } keys[] = {
        {"OpenSSH", make_key(d + "openssh", "ed25519", "", ""), true},
        {"OpenSSH behind a passphrase", make_key(d + "openssh_enc", "ed25519", "", "pass phrase"), true},
        {"plain PEM", make_key(d + "pem", "ecdsa", "PEM", ""), true},
        {"PEM behind a passphrase", make_key(d + "pem_enc", "ecdsa", "PEM", "pass phrase"), false},
    };
    for (const auto& k : keys) {
        EXPECT_FALSE(remote::key_file_problem(k.path).has_value()) << k.what << ": its own public half beside it";
        fs::copy_file(other + ".pub", k.path + ".pub", fs::copy_options::overwrite_existing);
        const auto problem = remote::key_file_problem(k.path);
        ASSERT_EQ(problem.has_value(), k.comparable) << k.what;
        if (!problem) continue;
        EXPECT_EQ(problem->reason,
                  "ssh cannot use the key " + k.path + ": " + k.path + ".pub beside it is the public half of another key")
            << k.what;
        EXPECT_TRUE(problem->other_public) << k.what;
        EXPECT_FALSE(problem->holds_ssh) << k.what;
        // What ssh would have tried comes second: the file's own fault is named first.
        EXPECT_EQ(remote::key_problem(k.path, "bt: Permission denied (publickey).")->reason, problem->reason) << k.what;
    }
    // A ".pub" that holds no key is not compared.
    std::ofstream(keys[0].path + ".pub") << "not a key\n";
    EXPECT_FALSE(remote::key_file_problem(keys[0].path).has_value());

    // Files that would hold ssh: one that no one writes to, one far larger than any key.
    const std::string fifo = d + "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = d + "huge";
    std::ofstream(huge).close();
    fs::resize_file(huge, std::uintmax_t{300} << 20);  // sparse: no disk is spent
    ::chmod(huge.c_str(), 0600);
    struct Held {
        std::string path;
        std::string reason;
    } held[] = {
        {fifo, "ssh cannot read the key " + fifo + ": it is not a regular file"},
        {huge, "ssh cannot use the key " + huge + ": at 314572800 bytes it is far larger than any key"},
    };
    for (const auto& h : held) {
        const auto problem = remote::key_file_problem(h.path);
        ASSERT_TRUE(problem.has_value()) << h.path;
        EXPECT_EQ(problem->reason, h.reason);
        EXPECT_TRUE(problem->holds_ssh) << h.path;
    }
}

}  // namespace
