// A bastion whose host key changed, told apart from every other failure of ssh by
// ssh's own words, and the command that removes the old key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote/host_key.hpp"

namespace remote = vorna::remote;

namespace {

// OpenSSH's words for a changed key, as it writes them after a host's key was
// replaced (CR LF as a terminal gets them).
std::string changed_words(const std::string& named, const std::string& file) {
    return "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
           "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
           "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
           "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\r\n"
           "Add correct host key in " + file + " to get rid of this message.\r\n"
           "Offending ED25519 key in " + file + ":3\r\n"
           "  remove with:\r\n"
           "  ssh-keygen -f \"" + file + "\" -R \"" + named + "\"\r\n"
           "Host key for " + named + " has changed and you have requested strict checking.\r\n"
           "Host key verification failed.\r\n";
}

TEST(HostKeyChange, OnlySshsWordsForAChangedKeyCount) {
    struct Case {
        const char* what;
        std::string ssh_err;
        std::uint16_t port;
        std::optional<std::string> host;  // none: no change
        std::string known_hosts;
    } cases[] = {
        {"changed, port 443", changed_words("[127.0.0.5]:443", "/root/.ssh/known_hosts"), 443, "[127.0.0.5]:443",
         "/root/.ssh/known_hosts"},
        {"changed, named by an alias", changed_words("bastion-alias", "/home/a b/kh"), 443, "bastion-alias",
         "/home/a b/kh"},
        {"older ssh, the key type first",
         "ECDSA host key for [127.0.0.5]:443 has changed and you have requested strict checking.\n"
         "Host key verification failed.\n",
         443, "[127.0.0.5]:443", ""},
        {"the banner alone, port 443", "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n", 443,
         "[127.0.0.5]:443", ""},
        {"the banner alone, port 22", "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n", 22, "127.0.0.5",
         ""},
        {"an unknown host refused",
         "No ED25519 host key is known for [127.0.0.5]:443 and you have requested strict checking.\n"
         "Host key verification failed.\n",
         443, std::nullopt, ""},
        {"refused connection", "ssh: connect to host 127.0.0.5 port 443: Connection refused\n", 443, std::nullopt, ""},
        {"refused key", "bt-x@127.0.0.5: Permission denied (publickey).\n", 443, std::nullopt, ""},
        {"nothing", "", 443, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto change = remote::host_key_change(c.ssh_err, "127.0.0.5", c.port);
        ASSERT_EQ(change.has_value(), c.host.has_value()) << c.what;
        if (!change) continue;
        EXPECT_EQ(change->host, *c.host) << c.what;
        EXPECT_EQ(change->known_hosts, c.known_hosts) << c.what;
    }
}

TEST(HostKeyChange, TheAdviceNamesTheRiskAndTheCommandQuotedForAShell) {
    const std::string with_file = remote::host_key_advice({"[127.0.0.5]:443", "/home/a b/.ssh/known_hosts"});
    EXPECT_NE(with_file.find("may be an attack"), std::string::npos) << with_file;
    EXPECT_TRUE(with_file.ends_with("\n  ssh-keygen -R '[127.0.0.5]:443' -f '/home/a b/.ssh/known_hosts'"))
        << with_file;
    EXPECT_TRUE(remote::host_key_advice({"box.example", ""}).ends_with("\n  ssh-keygen -R box.example"));
}

}  // namespace
