// The local SSH key: a given path, the default keys in order, a generated key and
// its comment, and the public key beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/bastion/bastion.hpp"
#include "env_override.hpp"
#include "standin.hpp"

namespace bastion = vorna::cli::bastion;
namespace fs = std::filesystem;
using vorna::test::EnvOverride;

namespace {

// Runs the local SSH key lookup against a temporary directory set as HOME, so the files it finds
// or creates are the ones a test has laid out there. Tests place key files with touch, call
// resolve_identity or read_public_key, and compare the returned path or text, the error and the
// captured output. Resolving may create files and print, so the generating test clears the key
// folder before each case.
class LocalKey : public ::testing::Test {
protected:
    vorna::test::TempDir dir;
    // Members are initialised in the order they are declared, and this one and ssh both read
    // dir.path(), so dir has to stay above them.
    EnvOverride home{"HOME", dir.path().c_str()};
    fs::path ssh = fs::path(dir.path()) / ".ssh";

    // Parent folders are made first because an ofstream creates none. Opening truncates, so a
    // second call on the same path replaces the text, and the temporary stream is closed before
    // the next statement reads the file.
    void touch(const fs::path& p, const std::string& text = "key\n") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A missing or empty file gives an empty string, so the caller's comparison fails instead of
    // the helper.
    std::string first_line(const fs::path& p) {
        std::ifstream in(p);
        std::string line;
        std::getline(in, line);
        return line;
    }
};

TEST_F(LocalKey, AGivenPathIsUsedAsItIsWhenSomethingIsThere) {
    touch(fs::path(dir.path()) / "keys" / "mine");
    auto key = bastion::resolve_identity(fs::path("~/keys/mine"));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, fs::path(dir.path()) / "keys" / "mine");
    // A folder counts too: nothing checks that it is a key.
    auto folder = bastion::resolve_identity(fs::path(dir.path()));
    ASSERT_TRUE(folder);

    // The message is printed by resolve_identity itself while the error carries only an exit code,
    // so both have to be checked.
    testing::internal::CaptureStderr();
    auto missing = bastion::resolve_identity(fs::path("~/keys/absent"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().exit(), nullptr);
    EXPECT_EQ(missing.error().exit()->code, 1);
    // The path in the message is the expanded one, not the "~/keys/absent" that was passed in.
    EXPECT_EQ(err, "SSH key not found: " + (fs::path(dir.path()) / "keys" / "absent").string() + "\n");
    EXPECT_FALSE(fs::exists(ssh / "id_ed25519"));  // a given path never falls back
}

TEST_F(LocalKey, DefaultKeysInOrderOfPreference) {
    touch(ssh / "id_rsa");
    EXPECT_EQ(*bastion::resolve_identity(std::nullopt), ssh / "id_rsa");
    // id_rsa is still on disk here, so the changed answer comes from the order of preference
    // alone.
    touch(ssh / "id_ed25519");
    EXPECT_EQ(*bastion::resolve_identity(std::nullopt), ssh / "id_ed25519");
}

TEST_F(LocalKey, WithoutAKeyOneIsGeneratedWithTheUsersComment) {
    struct Case {
        const char* user;
        const char* username;
        std::string comment;
    } cases[] = {
        {"alice", "bob", "alice@vorna"},
        {"", "bob", "bob@vorna"},
        {nullptr, nullptr, "user@vorna"},
    };
    for (const auto& c : cases) {
        // Without this the second case would find the key generated by the first, and nothing
        // would be generated or printed.
        fs::remove_all(ssh);
        EnvOverride user("USER", c.user);
        EnvOverride username("USERNAME", c.username);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto key = bastion::resolve_identity(std::nullopt);
        const std::string out = testing::internal::GetCapturedStdout();
        // The text is dropped, but the capture must end: googletest allows one stderr capture at a
        // time, and the next case starts another.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(key) << c.comment;
        EXPECT_EQ(*key, ssh / "id_ed25519");
        EXPECT_EQ(out, "No SSH key found \u2014 generating " + key->string() + "...\nGenerated SSH key: " +
                           key->string() + "\n");
        // The leading space makes the comment match as a whole field, so "malice@vorna" would not
        // pass for "alice@vorna".
        EXPECT_TRUE(first_line(ssh / "id_ed25519.pub").ends_with(" " + c.comment)) << c.comment;
        struct stat st {};
        ASSERT_EQ(::stat(ssh.c_str(), &st), 0);
        // The mask drops the file type bits. The folder was removed above, so its owner-only mode
        // was set during key generation.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(LocalKey, ThePublicKeyBesideItTrimmed) {
    touch(ssh / "id_ed25519");
    EXPECT_EQ(bastion::public_key_path(ssh / "id_ed25519"), ssh / "id_ed25519.pub");
    auto missing = bastion::read_public_key(ssh / "id_ed25519");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt(), "SSH public key not found: " + (ssh / "id_ed25519.pub").string());
    const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f me@host";
    // Spaces in front and two newlines behind must go, while the spaces between the fields stay.
    touch(ssh / "id_ed25519.pub", "  " + line + "\n\n");
    auto read = bastion::read_public_key(ssh / "id_ed25519");
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(*read, line);
    // The byte 0xff cannot occur in UTF-8, and the rest of the line is the one just accepted, so
    // that byte alone causes the failure.
    touch(ssh / "id_ed25519.pub", line + " \xff\n");
    auto invalid = bastion::read_public_key(ssh / "id_ed25519");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().fmt().starts_with("I/O error: "));
    // Text that is no public key is never handed on to be armed.
    const std::string key = (ssh / "id_ed25519").string();
    // Both lines of the last text are acceptable by themselves, so it is refused for their number
    // only.
    for (const auto& [text, fault] : std::vector<std::pair<std::string, std::string>>{
             {"", "is empty"}, {"ssh-ed25519 AAAA me@host\n", "holds no valid public key"},
             {line + "\n" + line + "\n", "holds more than one line"}}) {
        touch(ssh / "id_ed25519.pub", text);
        auto refused = bastion::read_public_key(ssh / "id_ed25519");
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().fmt(), "SSH public key " + key + ".pub " + fault +
                                             ". To mend it: write the key's own public half beside it, ssh-keygen -y "
                                             "-f " + key + " > " + key + ".pub")
            << text;
    }
}

}  // namespace
