// The guest set-up steps through the system ssh against a real sshd on loopback
// (tests/standins/sshd.py). The guest is a recording script in place of the guest's
// sh: it keeps every command line that arrives and runs it with a stand-in `sudo`
// first on PATH, which records its arguments and standard input instead of running
// anything as root.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/build/guest_setup.hpp"
#include "cli/build/runner.hpp"
#include "env_override.hpp"
#include "standin.hpp"

namespace fs = std::filesystem;
using namespace vorna;
using namespace vorna::cli::build;

namespace {

constexpr const char* kGuest = R"SH(play=$(dirname "$0")
rec="$play/rec"
mkdir -p "$rec" "$play/bin"
cp "$play/sudo.sh" "$play/bin/sudo" && chmod 755 "$play/bin/sudo"
n=$(cat "$rec/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$rec/count"
printf '%s' "$SSH_ORIGINAL_COMMAND" > "$rec/$n.command"
PATH="$play/bin:$PATH"
export PATH
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
)SH";

// "-n true" exits as the play file n-true says (0 without it); "bash -s" hangs while
// the play file hang exists; "chpasswd" fails while chpasswd-fails exists.
constexpr const char* kSudo = R"SH(#!/bin/sh
play=$(dirname "$(dirname "$0")")
rec="$play/rec"
n=$(cat "$rec/count")
i=1
while [ -e "$rec/$n.sudo$i.args" ]; do i=$((i + 1)); done
for a in "$@"; do printf '%s\n' "$a"; done > "$rec/$n.sudo$i.args"
cat > "$rec/$n.sudo$i.stdin"
case "$*" in
  '-n true') exit "$(cat "$play/n-true" 2>/dev/null || echo 0)" ;;
  'bash -s') [ -e "$play/hang" ] && exec sleep 30; echo '==> provisioning complete' ;;
  chpasswd) [ -e "$play/chpasswd-fails" ] && { echo 'chpasswd: cannot lock /etc/shadow' >&2; exit 1; } ;;
esac
exit 0
)SH";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class GuestOverSsh : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = test::SshBastion::start();
        if (!sshd) GTEST_SKIP() << "the sshd stand-in needs root";
        const char* path = std::getenv("PATH");
        path_.emplace("PATH", (sshd->field("bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str());
        sshd->play("guest", kGuest);
        sshd->play("sudo.sh", kSudo);
        // As the build makes it: host key accepted on first use, the key last.
        base = {"ssh", "-o", "StrictHostKeyChecking=accept-new", sshd->field("user") + "@" + sshd->field("address"),
                "-p", std::to_string(sshd->port()), "-i", sshd->field("key")};
    }
    void TearDown() override {
        path_.reset();
        sshd.reset();
    }
    // Forgets the recordings and the behaviour switches of a scenario.
    void restart() {
        fs::remove_all(play_dir() / "rec");
        for (const char* name : {"n-true", "hang", "chpasswd-fails"}) fs::remove(play_dir() / name);
    }
    fs::path play_dir() const { return sshd->field("play"); }
    std::string recorded(const std::string& name) const { return read_file(play_dir() / "rec" / name); }
    int sessions() const {
        return fs::exists(play_dir() / "rec" / "count") ? std::stoi(recorded("count")) : 0;
    }

    std::unique_ptr<test::SshBastion> sshd;
    Argv base;
    SystemRunner runner;

private:
    std::optional<test::EnvOverride> path_;
};

}  // namespace

TEST_F(GuestOverSsh, ProbeAndSudoGrant) {
    EXPECT_TRUE(probe_ssh(runner, base, 30).answered);
    EXPECT_EQ(recorded("1.command"), "echo vorna-probe-ok >&2");

    restart();
    sshd->play("n-true", "1");
    const std::string file = "/etc/sudoers.d/90-admin-template";
    const std::string password = "pass 'word\"$x";
    ASSERT_TRUE(grant_passwordless_sudo(runner, base, "admin", password));
    ASSERT_EQ(sessions(), 2);
    EXPECT_EQ(recorded("1.command"), "sudo -n true && echo vorna-sudo-ok");
    EXPECT_EQ(recorded("2.command"),
              "sh -c 'sudo -S -p '\"'\"''\"'\"' tee " + file + " >/dev/null && sudo -n chmod 0440 " + file +
                  " && echo vorna-sudo-granted'");
    // The guest's shells took the words apart as meant; the password came on standard input.
    EXPECT_EQ(recorded("2.sudo1.args"), "-S\n-p\n\ntee\n" + file + "\n");
    EXPECT_EQ(recorded("2.sudo1.stdin"), password + "\nadmin ALL=(ALL) NOPASSWD:ALL\n");
    EXPECT_EQ(recorded("2.sudo2.args"), "-n\nchmod\n0440\n" + file + "\n");
    for (int n = 1; n <= 2; ++n) EXPECT_EQ(recorded(std::to_string(n) + ".command").find("word"), std::string::npos);

    // Sudo already passwordless: only the sudoers line is sent.
    restart();
    ASSERT_TRUE(grant_passwordless_sudo(runner, base, "admin", "pass word"));
    EXPECT_EQ(recorded("2.sudo1.args"), "-n\ntee\n" + file + "\n");
    EXPECT_EQ(recorded("2.sudo1.stdin"), "admin ALL=(ALL) NOPASSWD:ALL\n");
}

TEST_F(GuestOverSsh, ProvisioningAndPassword) {
    profile::BuildProfile p;
    p.distro = profile::Distro::Ubuntu;
    p.user_name = "dev";
    p.hostname = "dev-box";
    p.ssh_key = "ssh-ed25519 AAAAC3Nza dev@example";
    p.files = {{"/etc/app.conf", "a = 'b'\n$HOME \\ `x`\n"}};
    p.packages = {"git"};
    p.run = {"echo 'done'"};
    const std::string script = provisioning_script(p);
    ASSERT_TRUE(run_provisioning(runner, base, script, 60));
    EXPECT_EQ(recorded("1.command"), "sudo bash -s");
    EXPECT_EQ(recorded("1.sudo1.args"), "bash\n-s\n");
    EXPECT_EQ(recorded("1.sudo1.stdin"), script);

    restart();
    ASSERT_TRUE(set_guest_password(runner, base, "dev", "new pass:word"));
    EXPECT_EQ(recorded("1.command"), "sudo chpasswd && echo vorna-password-set");
    EXPECT_EQ(recorded("1.sudo1.args"), "chpasswd\n");
    EXPECT_EQ(recorded("1.sudo1.stdin"), "dev:new pass:word\n");

    restart();
    sshd->play("chpasswd-fails", "");
    auto s = set_guest_password(runner, base, "dev", "new pass:word");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().fmt(), "could not set the guest password: chpasswd: cannot lock /etc/shadow");
}

TEST_F(GuestOverSsh, AHungStepIsKilledAtItsDeadline) {
    sshd->play("hang", "");
    const auto start = std::chrono::steady_clock::now();
    auto s = run_provisioning(runner, base, "echo hi\n", 1.5);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(Error::Kind::Timeout));
    EXPECT_EQ(s.error().fmt(), "timeout: provisioning did not finish within 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(GuestOverSsh, NoConnectionMasterOutlivesAStep) {
    // A configuration that would leave a master running (and holding the runner's
    // pipes) is overridden by the step's own options, which come first.
    test::TempDir control;
    Argv with_master = base;
    with_master.insert(with_master.begin() + 1, {"-o", "ControlMaster=auto", "-o", "ControlPersist=60", "-o",
                                                 "ControlPath=" + control.path() + "/cm-%C"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe_ssh(runner, with_master, 30).answered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(fs::is_empty(control.path()));
}
