// RemoteSession with the system runners against a real OpenSSH sshd on loopback
// (tests/standins/sshd.py), its forced command playing the bastion in front of
// this machine's sh as the guest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "real_guest.hpp"
#include "remote/quote.hpp"

namespace remote = vorna::remote;
using vorna::test::RealGuest;

namespace {

TEST_F(RealGuest, HostileValuesReachTheGuestShellAsOneUnchangedWordEach) {
    const std::vector<std::string> values = {
        "it's",       "\"double\"",      "back\\slash\\",    "$(touch /tmp/vorna-owned)", "`id`",
        "100%",       "%PATH%",          "!!",               "!event",                    "two\nlines\n",
        "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "*",               "~",                         "-n",
        "",           "a  b\tc",         "semi;colon|pipe&", "'",                         "\\'\\\"",
    };
    std::string command = "set --";
    for (const auto& v : values) command += " " + remote::sh_quote(v);
    // Each word back as hex, so that nothing of the shell or the terminal can bend it.
    command += "; printf '%s\\n' \"$#\"; for w in \"$@\"; do printf %s \"$w\" | od -An -tx1 | tr -d ' \\n'; echo; done";
    auto s = session();
    auto out = s.run(command, true, 60.0);
    ASSERT_TRUE(out) << out.error().fmt();
    ASSERT_EQ(out->code, 0) << out->err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out->out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out->out.substr(start, nl - start));
    ASSERT_EQ(lines.size(), values.size() + 1) << out->out;
    EXPECT_EQ(lines[0], std::to_string(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string hex;
        for (unsigned char c : values[i]) hex += fmt::format("{:02x}", c);
        EXPECT_EQ(lines[i + 1], hex) << "value " << i;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/vorna-owned"));
}

TEST_F(RealGuest, RunCollectsTheGuestsOutputAndStatusWithoutTheGreeting) {
    sshd->play("greeting", "Welcome to the stand-in bastion.\nEnjoy.\n");
    auto s = session();
    auto out = s.run("echo out; echo err >&2; exit 7", true, 60.0);
    ASSERT_TRUE(out) << out.error().fmt();
    EXPECT_EQ(out->code, 7);
    EXPECT_EQ(out->out, "out\n");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_FALSE(out->timed_out);
}

TEST_F(RealGuest, ProbeAndFamilyOfAPosixGuest) {
    auto s = session();
    s.route.os.clear();
    auto p = s.probe();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->ok) << p->detail;
    auto w = s.is_windows();
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    EXPECT_EQ(s.route.os, "posix");
    ASSERT_TRUE(remote::load_route("unit"));
    EXPECT_EQ(remote::load_route("unit")->os, "posix");
}

TEST_F(RealGuest, ExecStreamsAndATimeoutKillsTheCall) {
    auto s = session();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto done = s.exec("echo to-stdout; echo to-stderr >&2; exit 5", 60.0, 4);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error().fmt();
    EXPECT_EQ(done->code, 5);
    EXPECT_EQ(out, "to-stdout\n");
    EXPECT_EQ(err, "to-stderr\n");  // the marker line never shows

    auto slow = s.exec("sleep 30", 1.0, 4);
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->timed_out);
    EXPECT_EQ(slow->code, -9);
}

TEST_F(RealGuest, AnUnreachableGuestIsNotRememberedAsPosix) {
    sshd->play("fail.text", "ssh: connect to host 10.1.2.3 port 22: Connection refused\n");
    sshd->play("fail.code", "255");
    sshd->play("fail", "always");
    auto s = session();
    s.route.os.clear();
    auto w = s.is_windows();
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    EXPECT_EQ(s.route.os, "");
    EXPECT_FALSE(remote::load_route("unit"));
    auto p = s.probe();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->ok);
    EXPECT_EQ(p->detail, "ssh: connect to host 10.1.2.3 port 22: Connection refused");
}

TEST_F(RealGuest, ASessionThatNeverReachesTheGuestIsRetried) {
    sshd->play("silent", "1");
    auto s = session();
    std::vector<std::chrono::nanoseconds> pauses;
    s.sleep = [&](std::chrono::nanoseconds d) { pauses.push_back(d); };
    testing::internal::CaptureStderr();
    auto out = s.exec("true", 60.0, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 0);
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
    EXPECT_EQ(err, "  the session never reached the guest; retrying in 2s\n");
}

}  // namespace
