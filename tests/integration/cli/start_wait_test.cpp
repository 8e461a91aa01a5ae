// The start-and-wait helpers and the resolver with progress, against the stand-in
// platform, on a fake clock: states reached, deadlines, network errors retried,
// other errors ending a wait, the sign-in-again rule, bookings and their retries.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli_platform_fixture.hpp"
#include "creds_cache/creds_cache.hpp"
#include "std_streams.hpp"
#include "util/settings.hpp"

using vorna::Desktop;
using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::cli::session::CliSession;
using vorna::test::Capture;
using vorna::test::PipeStdin;
namespace desk = vorna::cli::desktop;
namespace resolve = vorna::cli::resolve;
using namespace std::chrono_literals;

namespace {

// The constants with a method in front are compared with entries of requests(); the bare paths go
// to script, which takes the method separately.
constexpr const char* DESKTOPS = "GET /api/v4/item/user/desktops";
constexpr const char* DESKTOPS_PATH = "/api/v4/item/user/desktops";
constexpr const char* START_PATH = "/api/v4/item/desktop/d1/start";
constexpr const char* START = "PUT /api/v4/item/desktop/d1/start";
constexpr const char* BOOK = "POST /api/v4/item/booking/event";

Json desktop_json(const char* id, const char* name, const char* status) {
    return {{"id", id}, {"name", name}, {"status", status}};
}

Desktop record(const char* id, const char* name, const char* state) {
    return vorna::test::desktop_record(id, name, state);
}

// The server, the clock, session(), printed() and requests() come from CliPlatformTest. The clock
// keeps a list of the sleeps asked for, so waits of minutes are checked by counting entries.
class StartWait : public vorna::test::CliPlatformTest {
protected:
    void seed_desktops(Json list) { server->seed({{"desktops", std::move(list)}}); }
};

}  // namespace

// A wait polls first and sleeps 3 seconds only between polls, so n polls go with n - 1 sleeps. In
// the last case the state is read as Stopping, Stopping, Stopped: three requests and two sleeps.
TEST_F(StartWait, WaitReachesTheTarget) {
    struct Case {
        const char* what;
        Json desktop;
        const char* target;
        double timeout;
        // The state that was read, which need not be the target: WaitingIP satisfies a wait for
        // Started, and both the result and the printed line then say WaitingIP.
        const char* reached;
        std::size_t polls;
    } cases[] = {
        {"WaitingIP counts as Started", desktop_json("d1", "lab", "WaitingIP"), "Started", 120, "WaitingIP", 1},
        {"already there, even with a timeout of 0", desktop_json("d1", "lab", "Stopped"), "Stopped", 0, "Stopped", 1},
        {"after two more polls",
         {{"id", "d1"}, {"name", "lab"}, {"status", "Started"}, {"_status_sequence", {"Stopping", "Stopping", "Stopped"}}},
         "Stopped", 120, "Stopped", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        seed_desktops(Json::array({c.desktop}));
        // Sleeps pile up on the clock, so without this a case would also count those of the cases
        // before it.
        clock->sleeps.clear();
        CliSession s = session();
        // A placeholder, since printed returns the captured text and the result has to leave the
        // lambda through a variable.
        vorna::Result<std::string> state = std::string();
        auto p = printed([&] { state = desk::wait_for_state(s, "d1", "lab", c.target, c.timeout); });
        ASSERT_TRUE(state) << state.error().fmt();
        EXPECT_EQ(*state, c.reached);
        EXPECT_EQ(p.out, std::string("\u2713 lab is now ") + c.reached + "\n");
        EXPECT_EQ(p.err, "");
        // Compares the whole log, so a request to another endpoint would fail the case as well as
        // a poll too many.
        EXPECT_EQ(requests(), std::vector<std::string>(c.polls, DESKTOPS));
        EXPECT_EQ(clock->sleeps.size(), c.polls - 1);
        // Together with the total above this proves that every sleep lasted 3 seconds.
        EXPECT_EQ(sleeps_of(3s), c.polls - 1);
    }
}

// The deadline is looked at after a poll, so a poll that falls on it or just past it still takes
// place. With 120 seconds the polls come at 0, 3, ... 120, which makes 41. With 3.5 they come at
// 0, 3 and 6, because 3 is still short of the deadline, and with 0 there is just the first.
TEST_F(StartWait, WaitTimesOut) {
    struct Case {
        const char* what;
        Json answers;  // scripted for the desktop list; the last one stays
        double timeout;
        std::size_t polls;
        // The last state read for the desktop, or Unknown if none was. A failed poll leaves it
        // alone: Stopping followed by dropped connections is still reported as Stopping.
        const char* last;
    } cases[] = {
        {"never listed", Json::array({{{"status", 200}, {"json", Json::array()}}}), 120, 41, "Unknown"},
        {"a timeout of 0 polls once", Json::array({{{"status", 200}, {"json", {desktop_json("d1", "lab", "Starting")}}}}),
         0, 1, "Starting"},
        {"fractions of a second count", Json::array({{{"status", 200}, {"json", Json::array()}}}), 3.5, 3, "Unknown"},
        {"network errors are retried to the deadline", Json::array({{{"close", true}}}), 9, 4, "Unknown"},
        {"the state seen before the errors stays",
         Json::array({{{"status", 200}, {"json", {desktop_json("d1", "lab", "Stopping")}}}, {{"close", true}}}), 6, 3,
         "Stopping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        server->script("GET", DESKTOPS_PATH, c.answers);
        clock->sleeps.clear();
        CliSession s = session();
        vorna::Result<std::string> state = std::string();
        auto p = printed([&] { state = desk::wait_for_state(s, "d1", "lab", "Stopped", c.timeout); });
        ASSERT_FALSE(state);
        EXPECT_TRUE(state.error().is(Error::Kind::Timeout));
        // The error names the desktop by id and the printed line by name. Seconds are shown
        // without decimals, so 3.5 appears as 4.
        EXPECT_EQ(state.error().fmt(), fmt::format("timeout: Desktop 'd1' did not reach state 'Stopped' within {:.0f}s "
                                                   "(last state: '{}')",
                                                   c.timeout, c.last));
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, fmt::format("\u2717 Timed out waiting for lab (last state: {})\n", c.last));
        // One request per poll; a poll whose kept-open connection is dropped unanswered
        // is sent once more by libcurl on a fresh connection before it counts as failed.
        EXPECT_GE(requests().size(), c.polls);
        EXPECT_LE(requests().size(), 2 * c.polls);
        // The request count above is only a range, so the number of sleeps is what settles how
        // many polls were made.
        EXPECT_EQ(sleeps_of(3s), c.polls - 1);
    }
}

TEST_F(StartWait, OtherErrorsEndTheWaitAtOnce) {
    const Json refused = Json::array({{{"status", 500}, {"json", {{"detail", "boom"}}}}});
    server->script("GET", DESKTOPS_PATH, refused);
    CliSession s = session();
    // Starts as Done, for which exit() is null, so the check below fails if the helper does not
    // report a failure.
    vorna::cli::CommandResult outcome = vorna::cli::Done{};
    auto p = printed([&] { outcome = desk::wait_and_report(s, record("d1", "lab", "Stopped"), "Started", 120); });
    ASSERT_NE(outcome.exit(), nullptr);
    EXPECT_EQ(outcome.exit()->code, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "Error while waiting: HTTP 500: GET /api/v4/item/user/desktops: boom\n");
    // A 500 is an answer from the platform and not a network error, so it is not polled again
    // although 120 seconds were allowed.
    EXPECT_EQ(requests(), std::vector<std::string>{DESKTOPS});
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(StartWait, WaitAndReportNamesTheTimeout) {
    seed_desktops(Json::array({desktop_json("d1", "lab", "Started")}));
    CliSession s = session();
    vorna::cli::CommandResult outcome = vorna::cli::Done{};
    auto p = printed([&] { outcome = desk::wait_and_report(s, record("d1", "lab", "Started"), "Stopped", 6); });
    ASSERT_NE(outcome.exit(), nullptr);
    EXPECT_EQ(outcome.exit()->code, 1);
    // Two layers report here: the wait prints the line with the cross, and wait_and_report adds
    // the full error under "Timed out waiting:". Errors of another kind get "Error while waiting:"
    // and no line with the cross.
    EXPECT_EQ(p.err,
              "\u2717 Timed out waiting for lab (last state: Started)\n"
              "Timed out waiting: timeout: Desktop 'd1' did not reach state 'Stopped' within 6s (last state: "
              "'Started')\n");
}

// The sign-in rule of CliSession holds inside a wait too: a refusal that a sign-in can cure does
// not end the wait, while one that concerns an API key does.
TEST_F(StartWait, RefusedTokensDuringAWait) {
    const Json listed = {{"status", 200}, {"json", {desktop_json("d1", "lab", "Started")}}};
    struct Case {
        const char* what;
        bool api_key;
        int status;
        const char* error;  // nullptr: the wait goes on and succeeds
        int relogins;
    } cases[] = {
        {"a cached session signs in again and goes on", false, 401, nullptr, 1},
        {"403 likewise", false, 403, nullptr, 1},
        {"an API key refused with 401 ends the wait", true, 401,
         "the API key in VORNA_API_KEY was rejected (401). Make a new one with `vorna api-key create`, or unset "
         "VORNA_API_KEY to log in instead.",
         0},
        {"an API key refused with 403 ends it with the platform's error", true, 403,
         "HTTP 403: GET /api/v4/item/user/desktops: role", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        relogins_ = 0;
        // The refusal comes first and the list second. With an API key the list is never fetched,
        // which is why those cases count one request. The detail shows up only in the API key's
        // 403, since its 401 has a text of its own.
        server->script("GET", DESKTOPS_PATH,
                       Json::array({{{"status", c.status}, {"json", {{"detail", "role"}}}}, listed}));
        CliSession s = session(c.api_key);
        vorna::Result<std::string> state = std::string();
        // The output is not compared in this test, so the captured text is dropped.
        printed([&] { state = desk::wait_for_state(s, "d1", "lab", "Started", 120); });
        EXPECT_EQ(relogins_, c.relogins);
        if (c.error == nullptr) {
            ASSERT_TRUE(state) << state.error().fmt();
            EXPECT_EQ(requests().size(), 2u);
            // The successful list request cleared the mark, so a later refusal in the same session
            // could sign in again.
            EXPECT_FALSE(s.reauthenticated);
        } else {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error().fmt(), c.error);
            EXPECT_EQ(requests().size(), 1u);
        }
    }
}

// Whether to start is decided from the record the caller passes in, without a fresh read: for
// Started and WaitingIP no request goes out at all. Otherwise the start is sent first and the
// polling begins only if it was accepted, so both refused starts leave a single request.
TEST_F(StartWait, EnsureRunning) {
    struct Case {
        const char* what;
        Json desktop;
        const char* state;  // as the caller last read it
        int exit;           // -1: done
        std::vector<std::string> requests;
        const char* out;
        const char* err;
    } cases[] = {
        {"already running: nothing", desktop_json("d1", "lab", "WaitingIP"), "WaitingIP", -1, {}, "", ""},
        {"Started: nothing", desktop_json("d1", "lab", "Started"), "Started", -1, {}, "", ""},
        {"stopped: start and wait", desktop_json("d1", "lab", "Stopped"), "Stopped", -1, {START, DESKTOPS},
         "\u2713 Start request sent for lab\n\u2713 lab is now Started\n", ""},
        {"a booking is required: no booking made",
         {{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"}, {"_needs_booking", true}}, "Stopped", 1, {START}, "",
         "\u2717 Cannot start lab: booking required\n"
         "Cannot start lab: a booking is required before this desktop can be started.\n"
         "Visit the VornaVDI web interface to make a booking.\n"},
        {"start refused otherwise",
         {{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"}, {"_start_refusal", {{"status", 409}, {"detail", "busy"}}}},
         "Stopped", 1, {START}, "",
         "\u2717 Failed to start lab\nFailed to start desktop: HTTP 409: PUT /api/v4/item/desktop/d1/start: busy\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        seed_desktops(Json::array({c.desktop}));
        CliSession s = session();
        vorna::cli::CommandResult outcome = vorna::cli::Done{};
        auto p = printed([&] { outcome = desk::ensure_running(s, record("d1", "lab", c.state), 120); });
        // An exit code cannot be negative in this table, so -1 is free to stand for a command that
        // simply finished.
        if (c.exit < 0) {
            EXPECT_TRUE(outcome.done());
        } else {
            ASSERT_NE(outcome.exit(), nullptr);
            EXPECT_EQ(outcome.exit()->code, c.exit);
        }
        EXPECT_EQ(requests(), c.requests);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST_F(StartWait, BookAndStart) {
    seed_desktops(Json::array({{{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"}, {"_needs_booking", true}}}));
    CliSession s = session();
    vorna::cli::ui::Spinner spinner("Sending start request for lab...");
    auto status = desk::book_and_start(s, spinner, record("d1", "lab", "Stopped"), 90);
    ASSERT_TRUE(status) << status.error().fmt();
    // The status the start request brought back. book_and_start does not wait for the desktop to
    // be up, hence no request for the list below.
    EXPECT_EQ(*status, "Starting");
    EXPECT_EQ(spinner.message(), "Starting lab on its booking...");
    // The outer parentheses keep the commas in the braces from being taken as separators between
    // the macro's arguments.
    EXPECT_EQ(requests(), (std::vector<std::string>{BOOK, START}));
    auto booked = server->control("account")["bookings"];
    ASSERT_EQ(booked.size(), 1u);
    EXPECT_EQ(booked[0]["element_id"], "d1");
    // 90 minutes from the minute it was made.
    auto start = booked[0]["start"].get<std::string>(), end = booked[0]["end"].get<std::string>();
    EXPECT_NE(start, end);
    // The first start was accepted, so there was nothing to wait for between the booking and the
    // start.
    EXPECT_TRUE(clock->sleeps.empty());
}

// The booking is made once and only the start is repeated, every 5 seconds. Attempts at 0, 5, ...
// 120 seconds make 25 starts with 24 sleeps between them.
TEST_F(StartWait, BookAndStartGivesUpAfterTwoMinutes) {
    seed_desktops(Json::array({desktop_json("d1", "lab", "Stopped")}));
    // A single scripted answer keeps being served, so each start is refused in the same way.
    server->script("PUT", START_PATH, Json::array({{{"status", 428}, {"json", {{"detail", "not_booked"}}}}}));
    CliSession s = session();
    vorna::cli::ui::Spinner spinner("x");
    auto status = desk::book_and_start(s, spinner, record("d1", "lab", "Stopped"), 60);
    ASSERT_FALSE(status);
    // What comes back after giving up is the platform's refusal, not an error of the Timeout kind.
    // A caller that tells errors apart by kind has to expect that.
    EXPECT_TRUE(status.error().is(Error::Kind::BookingRequired));
    auto reqs = requests();
    // Fatal, because front() and begin() + 1 need at least one entry.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front(), BOOK);
    EXPECT_EQ(std::vector<std::string>(reqs.begin() + 1, reqs.end()), std::vector<std::string>(25, START));
    EXPECT_EQ(clock->sleeps.size(), 24u);
    EXPECT_EQ(sleeps_of(5s), 24u);
}

// Three failures at three stages: the booking refused by the platform, the length refused before
// anything is sent, and the start refused after a booking was made.
TEST_F(StartWait, BookAndStartErrors) {
    seed_desktops(Json::array({desktop_json("d1", "lab", "Stopped")}));
    CliSession s = session();
    vorna::cli::ui::Spinner spinner("x");
    // A negative length goes to the platform as it is; its refusal comes back.
    auto negative = desk::book_and_start(s, spinner, record("d1", "lab", "Stopped"), -30);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().fmt(), "HTTP 400: POST /api/v4/item/booking/event: A booking cannot end before it starts");
    // The spinner's text is set before the request goes out, so it shows the length as given even
    // though the booking is refused.
    EXPECT_EQ(spinner.message(), "Booking lab now for -30 min...");
    EXPECT_EQ(requests(), std::vector<std::string>{BOOK});
    // A length whose seconds do not fit is refused before any request.
    server->reset();
    // Sixty seconds for each of these minutes comes to about six times INT64_MAX, so the product
    // has to be ruled out before it is computed.
    auto huge = desk::book_and_start(s, spinner, record("d1", "lab", "Stopped"), INT64_MAX / 10);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().fmt(), fmt::format("A booking of {} minutes is too long", INT64_MAX / 10));
    EXPECT_TRUE(requests().empty());
    // A start refused for another reason after the booking is returned at once.
    server->script("PUT", START_PATH, Json::array({{{"status", 500}, {"json", {{"detail", "down"}}}}}));
    auto refused = desk::book_and_start(s, spinner, record("d1", "lab", "Stopped"), 60);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), "HTTP 500: PUT /api/v4/item/desktop/d1/start: down");
    // No reset is needed before this attempt, since the oversized booking left the log empty. Only
    // a missing booking is worth trying again; a 500 ends it after one start.
    EXPECT_EQ(requests(), (std::vector<std::string>{BOOK, START}));
    // The sleeps were not cleared in between, so this covers all three attempts.
    EXPECT_TRUE(clock->sleeps.empty());
}

// The "Matched:" line appears only when the query is not the name letter for letter: WEB01 prints
// it and web01 does not. A near miss such as dbx still finds db, whereas web fits both web01 and
// Web02 and fails because nobody can be asked to choose.
TEST_F(StartWait, ResolveWithProgress) {
    seed_desktops(Json::array({desktop_json("d1", "web01", "Started"), desktop_json("d2", "Web02", "Stopped"),
                               desktop_json("d3", "db", "Stopped")}));
    struct Case {
        const char* query;
        const char* out;
        const char* err;
    } cases[] = {
        {"WEB01", "\u2713 Resolved desktop: web01 (state: Started)\nMatched: 'web01'\n", ""},
        {"web01", "\u2713 Resolved desktop: web01 (state: Started)\n", ""},
        {"dbx", "\u2713 Resolved desktop: db (state: Stopped)\nMatched: 'db'\n", ""},
        {"nothing", "", "\u2717 Failed to resolve desktop\n"},
        {"web", "", "\u2717 Failed to resolve desktop\n"},  // several, and no terminal to ask on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CliSession s = session();
        // These cases are judged by what is printed; the returned error is looked at after the
        // loop.
        auto p = printed([&] { (void)resolve::desktop_with_spinner(s, c.query); });
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
    // A refused list is reported and returned.
    server->script("GET", DESKTOPS_PATH, Json::array({{{"status", 500}, {"json", {{"detail", "down"}}}}}));
    CliSession s = session();
    // Starts as an error with a different text, so the comparison below fails if the lambda never
    // assigned a result.
    vorna::Result<Desktop> d = vorna::fail(Error::other("not run"));
    auto p = printed([&] { d = resolve::desktop_with_spinner(s, "web01"); });
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().fmt(), "HTTP 500: GET /api/v4/item/user/desktops: down");
    EXPECT_EQ(p.err, "\u2717 Failed to resolve desktop\n");
}

// ---- guest credentials ----------------------------------------------------------------

namespace {

constexpr const char* INFO = "GET /api/v4/item/desktop/d1/get-info";
constexpr const char* EDIT = "PUT /api/v4/item/desktop/d1/edit";
constexpr const char* STOP = "PUT /api/v4/item/desktop/d1/stop";

// A desktop whose definition holds `guest_properties` (absent when null).
Json with_definition(const char* status, const Json& guest_properties) {
    Json definition = {{"id", "d1"}, {"name", "lab"}, {"description", ""}, {"hardware", {{"vcpus", 2}}},
                       {"reservables", {{"vgpus", nullptr}}}, {"image", {{"id", "default.png"}}}};
    // For null the member is left out altogether instead of being stored as null, which gives the
    // tests a desktop that never had guest properties.
    if (!guest_properties.is_null()) definition["guest_properties"] = guest_properties;
    Json d = desktop_json("d1", "lab", status);
    d["_definition"] = definition;
    return d;
}

// fullscreen has nothing to do with credentials. It is there so that a write which replaced the
// whole object would be noticed.
const Json kStored = {{"credentials", {{"username", "alice"}, {"password", "s3cret-Pass"}}},
                      {"fullscreen", true}};

}  // namespace

// The stored credentials are fetched only when something depends on them: to fill in the user name
// when just a password is given, or to show them before asking. With both values given, or with an
// earlier confirmation and no new password, no request is made.
TEST_F(StartWait, GuestCredentialsDecision) {
    setenv("VORNA_GUEST_PASSWORD", "Qwertzui", 1);
    vorna::settings::reload();
    seed_desktops(Json::array({with_definition("Started", kStored)}));
    const Desktop lab = record("d1", "lab", "Started");
    using Decision = std::optional<desk::GuestCredentials>;
    struct Case {
        const char* what;
        std::optional<std::string> user, password;
        bool confirmed;
        // Empty means that the stored credentials stay as they are; a value is what has to be
        // written in their place.
        Decision decision;
        std::vector<std::string> requests;
        const char* out;
    } cases[] = {
        {"both given: nothing read", "bob", "pw", false, desk::GuestCredentials{"bob", "pw"}, {}, ""},
        {"password alone keeps the current user", std::nullopt, "pw", true, desk::GuestCredentials{"alice", "pw"},
         {INFO}, ""},
        {"confirmed before: nothing read or shown", "bob", std::nullopt, true, std::nullopt, {}, ""},
        // Without a terminal the question takes its default, yes: keep them.
        {"shown masked, kept", std::nullopt, std::nullopt, false, std::nullopt, {INFO},
         "Guest credentials for 'lab':\n  user:     alice\n  password: ****\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        vorna::creds_cache::delete_confirmations();
        if (c.confirmed) ASSERT_TRUE(vorna::creds_cache::confirm("d1"));
        CliSession s = session();
        // Two levels: the Result fails if the credentials could not be obtained, while a
        // successful Result may still hold nothing to write.
        vorna::Result<Decision> decision = Decision();
        auto p = printed([&] { decision = desk::confirm_guest_credentials(s, lab, c.user, c.password); });
        ASSERT_TRUE(decision) << decision.error().fmt();
        // Fatal, since the fields below can be read only if both sides hold a value.
        ASSERT_EQ(decision->has_value(), c.decision.has_value());
        if (c.decision) {
            EXPECT_EQ((*decision)->username, c.decision->username);
            EXPECT_EQ((*decision)->password, c.decision->password);
        }
        EXPECT_EQ(requests(), c.requests);
        // The mask has four characters although the password has eleven, so not even its length is
        // given away.
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.out.find("s3"), std::string::npos) << "no character of the password is shown";
        EXPECT_EQ(p.out.find("Pa"), std::string::npos);
    }
    // Put back in the same order as it was set, variable first and then the reload, so that later
    // tests do not inherit this default password.
    unsetenv("VORNA_GUEST_PASSWORD");
    vorna::settings::reload();
}

// Absent and empty guest properties both give the default user and the password from
// VORNA_GUEST_PASSWORD. As soon as any property exists, a missing password is taken as empty and
// not as the default, while a missing or empty user name still becomes "user".
TEST_F(StartWait, GuestCredentialsReadWithDefaults) {
    // Gives the default password a known value, which the second and third cases expect to get
    // back.
    setenv("VORNA_GUEST_PASSWORD", "Qwertzui", 1);
    vorna::settings::reload();
    struct Case {
        const char* what;
        Json guest_properties;
        const char* username;
        const char* password;
    } cases[] = {
        {"stored", kStored, "alice", "s3cret-Pass"},
        {"no guest properties: the defaults", nullptr, "user", "Qwertzui"},
        {"empty guest properties: the defaults", Json::object(), "user", "Qwertzui"},
        {"empty user name, no password", {{"credentials", {{"username", ""}}}}, "user", ""},
        {"no credentials member", {{"fullscreen", false}}, "user", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeding swaps the list for the new desktop. The log may keep growing, because this test
        // does not compare requests.
        seed_desktops(Json::array({with_definition("Stopped", c.guest_properties)}));
        CliSession s = session();
        auto creds = desk::read_guest_credentials(s, record("d1", "lab", "Stopped"));
        ASSERT_TRUE(creds) << creds.error().fmt();
        EXPECT_EQ(creds->username, c.username);
        EXPECT_EQ(creds->password, c.password);
    }
    unsetenv("VORNA_GUEST_PASSWORD");
    vorna::settings::reload();
}

// The record's state decides whether a stop comes first. For Started the order is stop, poll until
// Stopped, two reads of the definition, the edit, the start and a poll until Started. Stopped and
// Starting enter at the reads, and all of them end with the desktop running.
TEST_F(StartWait, GuestCredentialsWritten) {
    struct Case {
        const char* what;
        const char* state;
        std::vector<std::string> requests;
        const char* out;
    } cases[] = {
        {"stopped: no stop, then a start", "Stopped", {INFO, INFO, EDIT, START, DESKTOPS},
         "\u2713 Guest credentials updated for lab\n\u2713 Start request sent for lab\n\u2713 lab is now Started\n"},
        {"starting: not stopped first", "Starting", {INFO, INFO, EDIT, START, DESKTOPS},
         "\u2713 Guest credentials updated for lab\n\u2713 Start request sent for lab\n\u2713 lab is now Started\n"},
        {"running: stopped, waited for, updated, started", "Started", {STOP, DESKTOPS, INFO, INFO, EDIT, START, DESKTOPS},
         "\u2713 Stop request sent for lab\n\u2713 lab is now Stopped\n\u2713 Guest credentials updated for lab\n"
         "\u2713 Start request sent for lab\n\u2713 lab is now Started\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        seed_desktops(Json::array({with_definition(c.state, kStored)}));
        CliSession s = session();
        vorna::Status done;
        auto p = printed([&] { done = desk::set_guest_credentials(s, record("d1", "lab", c.state), "bob", "n3w", 60); });
        ASSERT_TRUE(done) << done.error().fmt();
        EXPECT_EQ(requests(), c.requests);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, "");
        Json props = server->state()["desktops"][0]["_definition"]["guest_properties"];
        // Comparing the dumped text shows that the credentials hold these two members and nothing
        // else.
        EXPECT_EQ(props["credentials"].dump(), R"({"username":"bob","password":"n3w"})");
        EXPECT_EQ(props["fullscreen"], true) << "the other members stay";
    }
}

TEST_F(StartWait, GuestCredentialsWriteFailures) {
    CliSession s = session();
    const Desktop lab = record("d1", "lab", "Stopped");
    // A refused edit: the role line, and no start.
    seed_desktops(Json::array({with_definition("Stopped", kStored)}));
    // The first 403 leads to a sign-in and the retry meets the second, whose error is the one
    // returned.
    server->script("PUT", "/api/v4/item/desktop/d1/edit", Json::array({{{"status", 403}, {"json", {{"detail", "no"}}}},
                                                                        {{"status", 403}, {"json", {{"detail", "no"}}}}}));
    vorna::Status done;
    auto p = printed([&] { done = desk::set_guest_credentials(s, lab, "bob", "n3w", 60); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().fmt(), "HTTP 403: PUT /api/v4/item/desktop/d1/edit: no");
    EXPECT_EQ(p.err,
              "Cached VornaVDI session expired, re-authenticating...\n"  // one sign-in and retry for a 403
              "\u2717 Failed to update credentials\nAccess denied: your VornaVDI role can't edit this desktop.\n");
    // With the edit as the last request, no start followed, so a desktop whose credentials were
    // not changed is not started.
    EXPECT_EQ(requests().back(), EDIT);
    // A start that needs a booking.
    server->reset();
    Json needs = with_definition("Stopped", kStored);
    // This flag affects only the start, so the edit before it goes through. The failure comes
    // after the credentials were written.
    needs["_needs_booking"] = true;
    seed_desktops(Json::array({needs}));
    p = printed([&] { done = desk::set_guest_credentials(s, lab, "bob", "n3w", 60); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().fmt(), "Cannot start lab: a booking is required.");
    // Only the line with the cross is printed here; the advice about the web interface that
    // ensure_running adds is absent, and the reason goes back to the caller in the error.
    EXPECT_EQ(p.err, "\u2717 Cannot start lab: booking required\n");
    EXPECT_EQ(requests().back(), START);
}
