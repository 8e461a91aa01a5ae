// The sshd wait of `up` and `restart` on a fake clock: which probes start before
// the deadline, and the pause that follows each failed one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "cli/guest/guest.hpp"
#include "fake_guest.hpp"
#include "std_streams.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SshdWait, ProbesStartOnlyBeforeTheDeadlineAndEachFailedOneIsFollowedByTheWholePause) {
    struct Case {
        double timeout;
        std::chrono::seconds probe_lasts;  // how long each probe keeps ssh running
        std::size_t probes;
        std::chrono::seconds paused;
        const char* shown;  // the timeout as the message gives it
    } cases[] = {
        {0, 0s, 0, 0s, "0"},
        {-5, 0s, 0, 0s, "-5"},  // a negative timeout counts as 0
        {1, 0s, 1, 10s, "1"},
        {3, 0s, 1, 10s, "3"},
        {9.5, 0s, 1, 10s, "9.5"},
        {10, 0s, 1, 10s, "10"},  // the second probe would start at the deadline
        {11, 0s, 2, 20s, "11"},
        {12, 0s, 2, 20s, "12"},
        {21, 0s, 3, 30s, "21"},
        // A probe that ssh ends at its limit: the pause after it ends 100 s in, long
        // past the deadline, and no probe follows.
        {95, 90s, 1, 10s, "95"},
        {101, 90s, 2, 20s, "101"},
    };
    for (const auto& c : cases) {
        const std::string what = "timeout " + std::string(c.shown);
        vorna::test::FakeGuest guest;
        const Clock::time_point start{};
        Clock::time_point now = start;
        std::chrono::nanoseconds paused{0};
        guest.respond = [&](const vorna::test::Argv&) -> std::optional<vorna::remote::CapturedOutput> {
            now += c.probe_lasts;
            return vorna::remote::CapturedOutput{"", "bastion: guest unreachable\n", 1, false};
        };
        auto session = guest.session(vorna::test::a_route("posix"));
        session.sleep = [&](std::chrono::nanoseconds span) {
            paused += span;
            now += span;
        };
        vorna::cli::CommandResult result = vorna::cli::Done{};
        std::string err;
        {
            vorna::test::Capture captured(STDERR_FILENO);
            result = vorna::cli::guest::wait_for_sshd(session, "lab", c.timeout, [&] { return now; });
            err = captured.text();
        }
        EXPECT_EQ(guest.calls.size(), c.probes) << what;
        EXPECT_EQ(paused, c.paused) << what;
        EXPECT_EQ(now - start, c.probes * c.probe_lasts + c.paused) << what;
        ASSERT_NE(result.exit(), nullptr) << what;
        EXPECT_EQ(result.exit()->code, 1) << what;
        const std::string last = c.probes == 0 ? "" : "bastion: guest unreachable";
        EXPECT_TRUE(err.ends_with("lab not reachable after " + std::string(c.shown) + "s\nLast error: " + last + "\n"))
            << what << ": " << err;
    }
}

TEST(SshdWait, AGuestThatAnswersEndsTheWaitAtItsProbe) {
    vorna::test::FakeGuest guest;
    Clock::time_point now{};
    int probes = 0;
    guest.respond = [&](const vorna::test::Argv&) -> std::optional<vorna::remote::CapturedOutput> {
        if (++probes < 3) return vorna::remote::CapturedOutput{"", "Connection refused\n", 255, false};
        return vorna::remote::CapturedOutput{std::string(vorna::remote::PROBE_MARKER) + "\n", "", 0, false};
    };
    auto session = guest.session(vorna::test::a_route("posix"));
    std::chrono::nanoseconds paused{0};
    session.sleep = [&](std::chrono::nanoseconds span) {
        paused += span;
        now += span;
    };
    vorna::test::Capture captured(STDOUT_FILENO);
    // The third probe starts 20 s in, before the deadline, and answers.
    EXPECT_TRUE(vorna::cli::guest::wait_for_sshd(session, "lab", 21, [&] { return now; }).done());
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(paused, 20s);
    EXPECT_TRUE(captured.text().ends_with("lab is up and reachable\n")) << captured.text();
}

}  // namespace
