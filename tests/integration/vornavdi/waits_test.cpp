#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform_fixture.hpp"

using vorna::Error;
using vorna::Json;
using vorna::Media;
using Kind = Error::Kind;
using namespace std::chrono_literals;

namespace {

constexpr const char* DESKTOPS = "/api/v4/item/user/desktops";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Waits : public vorna::test::PlatformTest {
protected:
    // The server steps through `sequence`, one status per poll, so a desktop can change state
    // during a wait without being seeded again. With the default empty array, `status` stands.
    static Json desktop(const std::string& id, const std::string& status, Json sequence = Json::array()) {
        return {{"id", id}, {"name", "n-" + id}, {"status", status}, {"_status_sequence", sequence}};
    }
    static std::size_t polls(const char* path) {
        std::size_t n = 0;
        // The whole entry must match, so a count for `/api/v4/items/media` leaves out
        // `/api/v4/items/media/get-shared`.
        for (const auto& r : requests()) n += r == std::string("GET ") + path;
        return n;
    }
};

TEST(WaitSpan, SecondsBecomeSpansAndHugeValuesAreRefused) {
    using vorna::vornavdi::wait_span;
    EXPECT_EQ(*wait_span(1.5, "timeout"), 1500ms);
    EXPECT_EQ(*wait_span(0.000000001, "timeout"), 1ns);
    // Negative and NaN seconds become a zero span, not an error, so a wait given one still polls
    // once before it times out.
    EXPECT_EQ(*wait_span(-3, "timeout"), 0ns);
    EXPECT_EQ(*wait_span(std::nan(""), "timeout"), 0ns);
    // With a signed 64-bit count of nanoseconds the limit is near 9.22e18, or about 9.22e9
    // seconds. 1e10 seconds would need 1e19 ns, so it must be refused rather than overflow.
    for (double huge : {std::numeric_limits<double>::infinity(), 1e10, 9.3e18}) {
        auto r = wait_span(huge, "poll interval");
        ASSERT_FALSE(r) << huge;
        EXPECT_EQ(r.error().kind(), Kind::Other);
        EXPECT_NE(r.error().text().find("poll interval"), std::string::npos) << r.error().text();
    }
}

TEST_F(Waits, DesktopAlreadyThereReturnsAfterOneRequest) {
    server->seed({{"desktops", Json::array({desktop("d1", "Stopped")})}});
    auto r = client->wait_desktop("d1", "Stopped", 300, 5);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(*r, "Stopped");
    EXPECT_EQ(polls(DESKTOPS), 1u);
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(Waits, DesktopFollowsItsStatesUntilTheWantedOne) {
    // Only three of the four statuses are used: `WaitingIP` already satisfies a wait for
    // `Started`, and the wait returns the status it saw, not the wanted one.
    server->seed({{"desktops", Json::array({desktop("d1", "Creating", {"Creating", "Starting", "WaitingIP", "Started"})})}});
    std::vector<std::string> seen;
    auto r = client->wait_desktop("d1", "Started", 60, 2, [&](const std::string& s) { seen.push_back(s); });
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(*r, "WaitingIP") << "WaitingIP counts as started";
    EXPECT_EQ(seen, (std::vector<std::string>{"Creating", "Starting", "WaitingIP"}));
    // Three polls have two pauses between them; none follows the poll that meets the goal.
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s}));
}

TEST_F(Waits, ZeroPollIntervalPollsAgainWithoutPause) {
    server->seed({{"desktops", Json::array({desktop("d1", "Stopping", {"Stopping", "Stopping", "Stopped"})})}});
    auto r = client->wait_desktop("d1", "Stopped", 10, 0);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(polls(DESKTOPS), 3u);
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(Waits, DesktopTimeouts) {
    // `polls` counts one poll at time 0 and one after each interval until the timeout is reached:
    // 300 by 100 polls at 0, 100, 200 and 300, so 4. For 90.4 by 30 the poll at 90 is still too
    // early to give up, so a fifth follows, and the message drops the fraction. A desktop missing
    // from the list does not end the wait; it counts as `Unknown`.
    struct Case {
        const char* id;
        const char* wanted;
        double timeout, poll;
        std::size_t polls;
        const char* message;
    } cases[] = {
        {"d1", "Stopped", 0, 2, 1, "Desktop 'd1' did not reach state 'Stopped' within 0s (last state: 'stopped')"},
        // A negative or NaN timeout is a wait of 0 seconds, and the message says so.
        {"d1", "Stopped", -4, 2, 1, "Desktop 'd1' did not reach state 'Stopped' within 0s (last state: 'stopped')"},
        {"d1", "Stopped", -0.4, 2, 1, "Desktop 'd1' did not reach state 'Stopped' within 0s (last state: 'stopped')"},
        {"d1", "Stopped", -kInf, 2, 1, "Desktop 'd1' did not reach state 'Stopped' within 0s (last state: 'stopped')"},
        {"d1", "Stopped", kNaN, 2, 1, "Desktop 'd1' did not reach state 'Stopped' within 0s (last state: 'stopped')"},
        {"d1", "Stopped", 90.4, 30, 5, "Desktop 'd1' did not reach state 'Stopped' within 90s (last state: 'stopped')"},
        {"d1", "Stopped", 300, 100, 4, "Desktop 'd1' did not reach state 'Stopped' within 300s (last state: 'stopped')"},
        {"gone", "Started", 4, 2, 3, "Desktop 'gone' did not reach state 'Started' within 4s (last state: 'Unknown')"},
    };
    for (const auto& c : cases) {
        server->reset();
        // Lower-case `stopped` does not satisfy a wait for `Stopped`: desktop states are compared
        // with case, unlike the media status below.
        server->seed({{"desktops", Json::array({desktop("d1", "stopped")})}});
        auto r = client->wait_desktop(c.id, c.wanted, c.timeout, c.poll);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind(), Kind::Timeout);
        EXPECT_EQ(r.error().text(), c.message);
        EXPECT_EQ(polls(DESKTOPS), c.polls) << c.message;
    }
}

TEST_F(Waits, AFailedPollEndsTheWaitAtOnce) {
    const Json list = {{"status", 200}, {"json", Json::array({desktop("d1", "Starting")})}};
    // Two good answers come before the 401, so the error meets a wait already under way. The third
    // request is the last, far short of the 600 seconds.
    server->script("GET", DESKTOPS, Json::array({list, list, {{"status", 401}, {"json", {{"detail", "expired"}}}}}));
    auto r = client->wait_desktop("d1", "Started", 600, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http);
    EXPECT_EQ(r.error().status(), 401);
    EXPECT_EQ(polls(DESKTOPS), 3u);
}

TEST_F(Waits, HugeTimeoutIsRefusedBeforeAnyRequest) {
    auto r = client->wait_desktop("d1", "Stopped", std::numeric_limits<double>::infinity(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Other);
    // Here the interval is the bad value and the timeout is fine. Both are converted before the
    // first poll, so the request log stays empty.
    auto m = client->wait_for_media_downloaded("m1", {}, 1, 1e300);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), Kind::Other);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Waits, MediaDownloadProgressesOverPolls) {
    // The plan is keyed by URL and gives the medium added from it one status per poll.
    server->seed({{"download_plans", {{"https://mirror.test/a.iso", {"Downloading", "Downloading", "DOWNLOADED"}}}}});
    ASSERT_TRUE(client->add_media_from_url("a.iso", "https://mirror.test/a.iso", std::nullopt));
    std::vector<std::string> seen;
    // The callback runs on every poll, for a repeated status and for the final one too.
    auto r = client->wait_for_media_downloaded(
        "m-1", [&](const Media& m) { seen.push_back(m.status.value_or("-")); }, 3600, 10);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->id, "m-1");
    // The goal is matched without regard to case, and the status comes back as the server wrote
    // it.
    EXPECT_EQ(r->status, "DOWNLOADED");
    EXPECT_EQ(seen, (std::vector<std::string>{"Downloading", "Downloading", "DOWNLOADED"}));
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{10s, 10s}));
}

TEST_F(Waits, MediaDownloadFailures) {
    // A failed download is reported by the medium's name, a timeout or a missing medium by the id
    // asked for. `DownloadFailed` and `FAILED to fetch` both count as failures, while a medium
    // without a status is waited on until the timeout. An id absent from the very first poll is
    // also said to have disappeared.
    struct Case {
        Json medium;
        double timeout;
        Kind kind;
        const char* message;
    } cases[] = {
        {{{"id", "m1"}, {"name", "Debian"}, {"status", "Downloading"}, {"_status_sequence", {"Downloading", "DownloadFailed"}}},
         60, Kind::Other, "Media 'Debian' download failed (status: DownloadFailed)"},
        {{{"id", "m1"}, {"name", "Debian"}, {"status", "FAILED to fetch"}}, 60, Kind::Other,
         "Media 'Debian' download failed (status: FAILED to fetch)"},
        {{{"id", "m1"}, {"name", "Debian"}}, 30, Kind::Timeout, "Media 'm1' did not reach 'Downloaded' within 30s"},
        {{{"id", "m1"}, {"name", "Debian"}, {"status", "Downloading"}}, 0.4, Kind::Timeout,
         "Media 'm1' did not reach 'Downloaded' within 0s"},
        {{{"id", "m1"}, {"name", "Debian"}, {"status", "Downloading"}}, -kInf, Kind::Timeout,
         "Media 'm1' did not reach 'Downloaded' within 0s"},
        {{{"id", "m1"}, {"name", "Debian"}, {"status", "Downloading"}}, kNaN, Kind::Timeout,
         "Media 'm1' did not reach 'Downloaded' within 0s"},
        {{{"id", "other"}, {"name", "Debian"}}, 60, Kind::Other, "Media id 'm1' disappeared during download"},
    };
    for (const auto& c : cases) {
        server->seed({{"media", Json::array({c.medium})}});
        auto r = client->wait_for_media_downloaded("m1", {}, c.timeout, 10);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind(), c.kind) << c.message;
        EXPECT_EQ(r.error().text(), c.message);
    }
}

TEST_F(Waits, MediumVanishingBetweenPolls) {
    server->seed({{"shared_media", Json::array({{{"id", "m1"}, {"name", "shared"}, {"status", "Downloading"}}})}});
    // Sleeps are counted from 1: polls one and two find the medium, the second sleep empties the
    // list, and poll three misses it. The lambda captures nothing, so it relies on `server` having
    // static storage.
    clock->on_sleep = [](std::size_t n) {
        if (n == 2) server->seed({{"shared_media", Json::array()}});
    };
    auto r = client->wait_for_media_downloaded("m1", {}, 600, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Media id 'm1' disappeared during download");
    EXPECT_EQ(polls("/api/v4/items/media/get-shared"), 3u);

    // The shared list holds the medium again, yet the 401 from the user's own list must decide the
    // result.
    server->seed({{"shared_media", Json::array({{{"id", "m1"}, {"name", "shared"}}})},
                  {"media_failures", {{"own", 401}}}});
    r = client->wait_for_media_downloaded("m1", {}, 600, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 401) << "a refused token ends the wait unchanged";
}

TEST_F(Waits, AListThatLacksASourceIsNoSignThatTheMediumIsGone) {
    // The user's own list fails once while the medium downloads: the poll fails with that
    // error (this wait retries nothing), and the medium is not called gone.
    const Json downloading = Json::array({{{"id", "m1"}, {"name", "own"}, {"status", "Downloading"}}});
    // The failures are taken one per request: null lets the first through and 500 fails the
    // second, hence two polls.
    server->seed({{"media", downloading}, {"media_failures", {{"own", Json::array({nullptr, 500})}}}});
    auto r = client->wait_for_media_downloaded("m1", {}, 600, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http) << r.error().fmt();
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_EQ(polls("/api/v4/items/media"), 2u);

    // A deployment without the user's own list (404): the shared list is the whole library.
    server->seed({{"media", Json::array()},
                  {"shared_media", Json::array({{{"id", "m1"}, {"name", "shared"}, {"status", "Downloaded"}}})},
                  {"media_failures", {{"own", 404}}}});
    r = client->wait_for_media_downloaded("m1", {}, 600, 5);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->id, "m1");
}

// A stop check is asked between polls, in pieces of the poll interval, and ends
// the wait where it says stop; with no pause between polls it is still asked once
// per poll. Waits without one sleep each interval whole (the tests above).
TEST_F(Waits, AStopCheckEndsTheWaitBetweenPolls) {
    using vorna::util::kStopCheckInterval;
    server->seed({{"desktops", Json::array({desktop("d1", "Stopped")})}});
    int asked = 0;
    // The check is asked after each piece of sleep, so fifteen questions mean fifteen sleeps, and
    // the stop falls inside the second interval, before a third poll.
    auto r = client->wait_desktop("d1", "Started", 300, 1, {}, [&] { return ++asked == 15; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the wait was stopped");
    EXPECT_EQ(polls(DESKTOPS), 2u);  // one full interval of ten pieces, then five more
    EXPECT_EQ(clock->sleeps, std::vector<std::chrono::nanoseconds>(15, kStopCheckInterval));

    server->seed({{"media", Json::array({{{"id", "m1"}, {"name", "Debian"}, {"status", "Downloading"}}})}});
    asked = 0;
    // Without a pause the check follows each poll, so the third poll is still made before the
    // third question stops the wait.
    auto m = client->wait_for_media_downloaded("m1", {}, 3600, 0, [&] { return ++asked == 3; });
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "the wait was stopped");
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(polls("/api/v4/items/media"), 3u);
}

// The real clock: a short wait really passes.
TEST_F(Waits, SteadyClockWaitsForReal) {
    // Replaces the fake clock, so the interval of 0.01 seconds is a real pause of 10 ms. The
    // second poll finds `Stopped`, which keeps the test short despite its timeout of 30 seconds.
    client->set_wait_clock(vorna::vornavdi::steady_wait_clock());
    server->seed({{"desktops", Json::array({desktop("d1", "Stopping", {"Stopping", "Stopped"})})}});
    auto r = client->wait_desktop("d1", "Stopped", 30, 0.01);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(polls(DESKTOPS), 2u);
}

}  // namespace
