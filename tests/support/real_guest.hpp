// A test fixture whose guest is real: an OpenSSH sshd on loopback
// (tests/standins/sshd.py) whose forced command plays the bastion in front of this
// machine's sh, run as a throwaway account. The wrapper ssh and scp come first on
// PATH and the configuration folder is the test's own.
#pragma once

#include <pwd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env_override.hpp"
#include "remote/session.hpp"
#include "standin.hpp"

namespace vorna::test {

class RealGuest : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = SshBastion::start();
        if (!sshd) GTEST_SKIP() << "the sshd stand-in needs root";
        const char* path = std::getenv("PATH");
        path_.emplace("PATH", (sshd->field("bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    }
    void TearDown() override {
        path_.reset();
        sshd.reset();
    }
    remote::RemoteSession session() const {
        return remote::RemoteSession::system(remote::Route{"unit", "d-unit", sshd->field("user"), sshd->field("address"),
                                                           static_cast<std::uint16_t>(sshd->port()),
                                                           sshd->field("key"), "posix"});
    }
    // The login folder of the guest account, as this machine sees it.
    std::string guest_home() const {
        const passwd* entry = ::getpwnam(sshd->field("user").c_str());
        return entry != nullptr ? entry->pw_dir : std::string();
    }

    std::unique_ptr<SshBastion> sshd;
    TempDir cfg;
    EnvOverride xdg{"XDG_CONFIG_HOME", cfg.path().c_str()};

private:
    std::optional<EnvOverride> path_;
};

}  // namespace vorna::test
