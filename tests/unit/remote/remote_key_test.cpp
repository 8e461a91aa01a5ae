// Whether ssh would offer the user's key: what this machine tells of the key file,
// and what ssh said of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

}  // namespace
