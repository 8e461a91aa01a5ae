#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>

#include "cli/session.hpp"
#include "creds_cache/creds_cache.hpp"
#include "util/settings.hpp"
#include "standin.hpp"
#include "util/base64.hpp"

using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::cli::session::CliSession;
namespace session = vorna::cli::session;
namespace fs = std::filesystem;

namespace {

// The path that get_desktops asks for. Scripts are keyed on it together with the method, and it
// comes back in the expected error texts.
constexpr const char* DESKTOPS = "/api/v4/item/user/desktops";

// One scripted reply. The braces build an object because each inner pair starts with a string.
// Without a body the reply carries an empty array, which get_desktops accepts as an empty list, so
// answer(200) alone counts as a success.
Json answer(int status, Json body = Json::array()) { return {{"status", status}, {"json", body}}; }

// server_ lives for the whole suite, while config_ and relogins_ are new for each test because
// gtest builds a new fixture object each time. A loop over cases inside one test gets no such
// fresh start and has to reset the server and the counter itself.
class WithReauth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vorna::test::trust_shared_ca();
        // The raw static pointer takes over ownership here; TearDownTestSuite has to delete it.
        server_ = vorna::test::Standin::start().release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server_->reset();
        // A directory per test, so that files one test leaves under XDG_CONFIG_HOME are not found
        // by the next.
        config_ = std::make_unique<vorna::test::TempDir>();
        setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
        setenv("VORNA_BASE_URL", server_->origin().c_str(), 1);
        // Has to follow both setenv calls, since this is what makes the settings pick the
        // variables up.
        vorna::settings::reload();
    }
    void TearDown() override {
        unsetenv("VORNA_BASE_URL");
        unsetenv("XDG_CONFIG_HOME");
        vorna::settings::reload();
    }

    // A session whose re-login hands out "new-token", or fails when told to.
    CliSession make_session(bool relogin_fails, bool api_key = false) {
        CliSession s;
        // Both modes begin with the same token, so the bearer value shows whether a request went
        // out before or after a sign-in.
        s.session = Session::make("old-token", api_key ? "api-key" : "someone@nordel.example");
        s.api_key_mode = api_key;
        // Captures the fixture by pointer, so the session must not outlive the test. relogin_fails
        // is copied because the parameter is gone once make_session returns.
        s.relogin = [this, relogin_fails](const std::optional<std::string>&) -> vorna::Result<Session> {
            // Counted before the failure is decided, so a refused sign-in counts as well.
            ++relogins_;
            if (relogin_fails) return vorna::fail(Error::other("sign-in refused"));
            return Session::make("new-token", "someone@nordel.example");
        };
        return s;
    }

    // Gives one entry per logged request, in order. A request without the header yields an empty
    // string instead of being skipped, which keeps positions in line with the log.
    std::vector<std::string> bearer_tokens() const {
        std::vector<std::string> out;
        for (const auto& entry : server_->log()) {
            auto auth = vorna::test::header_values(entry, "Authorization");
            out.push_back(auth.empty() ? "" : auth.front());
        }
        return out;
    }

    static vorna::test::Standin* server_;
    std::unique_ptr<vorna::test::TempDir> config_;
    int relogins_ = 0;
};
vorna::test::Standin* WithReauth::server_ = nullptr;

// A 401 or 403 leads to one sign-in and one more request, and whatever that second request brings
// is the result. If the sign-in fails, a 403 is returned as it was, but a 401 gives way to the
// sign-in's own error. No sign-in is tried for other statuses, for an API key, or while
// reauthenticated is already set.
TEST_F(WithReauth, RefusalsSignInOnceAndRetryOnce) {
    // An array with one record. Refusals carry no such record, so finding "lab" below shows that
    // the second answer was the one read.
    const Json desktop = Json::array({{{"id", "d1"}, {"name", "lab"}}});
    struct Case {
        const char* what;
        Json answers;
        bool relogin_fails;
        bool api_key;
        bool mark_set;
        // outcome
        int relogins;
        // Also fixes the number of requests: two entries mean a first attempt and a retry, one
        // entry means no retry.
        std::vector<std::string> tokens;
        const char* error;  // nullptr: success
    } cases[] = {
        {"401 then 200", Json::array({answer(401), answer(200, desktop)}), false, false, false, 1,
         {"Bearer old-token", "Bearer new-token"}, nullptr},
        {"403 then 200", Json::array({answer(403), answer(200, desktop)}), false, false, false, 1,
         {"Bearer old-token", "Bearer new-token"}, nullptr},
        {"401 twice: second error", Json::array({answer(401, {{"detail", "first"}}), answer(401, {{"detail", "again"}})}),
         false, false, false, 1, {"Bearer old-token", "Bearer new-token"}, "HTTP 401: GET /api/v4/item/user/desktops: again"},
        {"403 then 403", Json::array({answer(403, {{"detail", "one"}}), answer(403, {{"detail", "two"}})}), false, false,
         false, 1, {"Bearer old-token", "Bearer new-token"}, "HTTP 403: GET /api/v4/item/user/desktops: two"},
        {"403, sign-in fails: the 403", Json::array({answer(403, {{"detail", "nope"}})}), true, false, false, 1,
         {"Bearer old-token"}, "HTTP 403: GET /api/v4/item/user/desktops: nope"},
        {"401, sign-in fails: the sign-in's error", Json::array({answer(401)}), true, false, false, 1,
         {"Bearer old-token"}, "sign-in refused"},
        {"just signed in: returned at once", Json::array({answer(401, {{"detail", "x"}})}), false, false, true, 0,
         {"Bearer old-token"}, "HTTP 401: GET /api/v4/item/user/desktops: x"},
        {"API key 401: the key was rejected", Json::array({answer(401)}), false, true, false, 0, {"Bearer old-token"},
         "the API key in VORNA_API_KEY was rejected (401). Make a new one with `vorna api-key create`, or unset "
         "VORNA_API_KEY to log in instead."},
        {"API key 403: the platform's error", Json::array({answer(403, {{"detail", "role"}})}), false, true, false, 0,
         {"Bearer old-token"}, "HTTP 403: GET /api/v4/item/user/desktops: role"},
        {"404: no sign-in", Json::array({answer(404, {{"detail", "gone"}})}), false, false, false, 0,
         {"Bearer old-token"}, "HTTP 404: GET /api/v4/item/user/desktops: gone"},
        {"500: no sign-in", Json::array({answer(500, {{"detail", "boom"}})}), false, false, false, 0,
         {"Bearer old-token"}, "HTTP 500: GET /api/v4/item/user/desktops: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the log too; otherwise bearer_tokens would still return the tokens of earlier
        // cases.
        server_->reset();
        relogins_ = 0;
        server_->script("GET", DESKTOPS, c.answers);
        CliSession s = make_session(c.relogin_fails, c.api_key);
        s.reauthenticated = c.mark_set;
        // Inside the lambda c is the client and hides the loop's case of the same name.
        auto out = s.call(nullptr, [&](const vorna::vornavdi::ApiClient& c) { return c.get_desktops(); });
        EXPECT_EQ(relogins_, c.relogins);
        EXPECT_EQ(bearer_tokens(), c.tokens);
        if (c.error == nullptr) {
            // Fatal, because the next lines read the value. It leaves the whole test, so the
            // remaining cases are not run.
            ASSERT_TRUE(out.has_value()) << out.error().fmt();
            ASSERT_EQ(out->size(), 1u);
            EXPECT_EQ(out->front().name, "lab");
            // The sign-in happened during this call, yet the mark is down again: the successful
            // retry cleared it.
            EXPECT_FALSE(s.reauthenticated);
            EXPECT_EQ(s.session.token, "new-token");
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().fmt(), c.error);
        }
    }
}

TEST_F(WithReauth, SuccessClearsTheMarkAndRearmsTheRule) {
    // The first call takes the 200 and the second takes the 401 and the last 200. If the first
    // success left the mark set, the 401 would be returned at once and the second call would fail.
    server_->script("GET", DESKTOPS, Json::array({answer(200), answer(401), answer(200)}));
    CliSession s = make_session(false);
    s.reauthenticated = true;  // straight after a sign-in
    ASSERT_TRUE(s.call(nullptr, [&](const vorna::vornavdi::ApiClient& c) { return c.get_desktops(); }));
    EXPECT_FALSE(s.reauthenticated);
    // The next refusal is allowed one sign-in again.
    ASSERT_TRUE(s.call(nullptr, [&](const vorna::vornavdi::ApiClient& c) { return c.get_desktops(); }));
    // The first call went through without a sign-in, so this one belongs to the second call.
    EXPECT_EQ(relogins_, 1);
}

TEST_F(WithReauth, ReloginRemovesTheCacheFirst) {
    // Saved under "u", while make_session uses another user name. The check on replaced therefore
    // shows that the account handed to relogin comes from the cache, which has to be read before
    // the file is removed.
    auto path = vorna::creds_cache::save_session(Session::make("old-token", "u"), server_->origin());
    ASSERT_TRUE(path);
    CliSession s = make_session(true);
    // Starts as true so that the check below also fails if the callback never runs.
    bool cache_present_during_relogin = true;
    std::optional<std::string> replaced;
    // Replaces the callback from make_session, so relogins_ stays at 0 here.
    s.relogin = [&](const std::optional<std::string>& account) -> vorna::Result<Session> {
        cache_present_during_relogin = fs::exists(*path);
        replaced = account;
        return vorna::fail(Error::other("no"));
    };
    EXPECT_FALSE(s.reauthenticate());
    EXPECT_FALSE(cache_present_during_relogin);
    EXPECT_EQ(replaced, "u");  // whose session the sign-in takes the place of
    EXPECT_EQ(s.session.token, "old-token");  // a failed sign-in keeps the old session
}

// Each call runs its endpoint on the session's one client; a retry after a re-login
// presents the new token on every request of the operation.
TEST_F(WithReauth, ClosuresRunTheirEndpointAndRetryWithTheNewToken) {
    using namespace std::chrono_literals;
    const char* bastion_path = "/api/v4/item/desktop/d1/bastion";
    const Json bastion = {{"id", "bt-1"}, {"ssh", {{"enabled", true}, {"authorized_keys", Json::array({"k1"})}}}};
    struct Case {
        const char* what;
        // Returns a bare Status so that operations with different result types fit into one table.
        // Each closure checks its own value before dropping it.
        std::function<vorna::Status(CliSession&)> run;
        std::vector<std::pair<std::string, std::string>> scripted;  // method, path: the first refuses once
        std::vector<std::string> requests;                          // method and path, in order
    } cases[] = {
        {"set_bastion",
         [](CliSession& s) {
             // The operation itself is a GET, a PUT and another GET. The refused first GET makes
             // that four requests, because the retry runs the closure again from its start.
             auto b = s.call(nullptr, [&](const vorna::vornavdi::ApiClient& c) {
                 return c.set_bastion(std::string("d1"), true, std::int64_t{22},
                                      std::optional<std::vector<std::string>>(), false);
             });
             // The type is spelled out because a lambda without a declared return type must return
             // the same type everywhere.
             if (!b) return vorna::Status(vorna::fail(b.error()));
             EXPECT_EQ(b->id, "bt-1");
             return vorna::Status();
         },
         {{"GET", bastion_path}, {"PUT", bastion_path}},
         {"GET /api/v4/item/desktop/d1/bastion", "GET /api/v4/item/desktop/d1/bastion",
          "PUT /api/v4/item/desktop/d1/bastion", "GET /api/v4/item/desktop/d1/bastion"}},
        {"book_desktop_now",
         [](CliSession& s) {
             auto id = s.call(nullptr, [&](const vorna::vornavdi::ApiClient& c) {
                 return c.book_desktop_now(std::string("d1"), std::chrono::seconds(60min));
             });
             return id ? vorna::Status() : vorna::Status(vorna::fail(id.error()));
         },
         {{"POST", "/api/v4/item/booking/event"}},
         {"POST /api/v4/item/booking/event", "POST /api/v4/item/booking/event"}},
        {"get_allowed_hardware",
         [](CliSession& s) {
             auto hw = s.call(nullptr, [&](const vorna::vornavdi::ApiClient& c) { return c.get_allowed_hardware(); });
             if (!hw) return vorna::Status(vorna::fail(hw.error()));
             EXPECT_EQ((*hw)["id"], "bt-1") << "the answer as it came";
             return vorna::Status();
         },
         {{"GET", "/api/v4/item/user/get-allowed-hardware"}},
         {"GET /api/v4/item/user/get-allowed-hardware", "GET /api/v4/item/user/get-allowed-hardware"}},
        {"generate_api_key",
         [](CliSession& s) {
             auto key = s.call(
                 nullptr, [&](const vorna::vornavdi::ApiClient& c) { return c.generate_api_key(std::uint32_t{60}); });
             return key ? vorna::Status() : vorna::Status(vorna::fail(key.error()));
         },
         {{"PUT", "/authentication/api-key"}},
         {"PUT /authentication/api-key", "PUT /authentication/api-key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->reset();
        relogins_ = 0;
        Json ok = bastion;
        // With this member added, one body serves all the endpoints in the table.
        ok["api_key"] = "k";
        for (const auto& [method, path] : c.scripted) {
            Json answers = Json::array({answer(200, ok)});
            // Comparing addresses picks out the first scripted endpoint, which works because the
            // loop binds by reference and copies nothing. For set_bastion the GET gets 401 then
            // 200 and the PUT only 200; the GET that follows the PUT is given the 200 again.
            if (&method == &c.scripted.front().first) answers.insert(answers.begin(), answer(401));
            server_->script(method, path, answers);
        }
        CliSession s = make_session(false);
        vorna::Status done = c.run(s);
        ASSERT_TRUE(done) << done.error().fmt();
        EXPECT_EQ(relogins_, 1);
        std::vector<std::string> requests, tokens = bearer_tokens();
        for (const auto& entry : server_->log()) {
            requests.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(tokens.front(), "Bearer old-token");
        // Starts at 1 because only the first request went out before the sign-in. The later steps
        // of the operation count too, not just the repeated one.
        for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], "Bearer new-token") << i;
    }
}

// The session is revoked right after the desktop is made (the wait that follows
// is refused): the retry after the sign-in goes on from the creation, so there is
// one desktop, with its seed image attached.
TEST_F(WithReauth, ARetryNeverRepeatsACreationThatSucceeded) {
    // A destructor does the clean-up because a failing ASSERT returns from the middle of the test.
    // A local class has no access to the test's this, but it can name server_ because that is
    // static.
    struct Restore {  // the stand-in is shared by the suite
        ~Restore() {
            server_->seed({{"tokens", {"test-token"}}, {"desktops", Json::array()}, {"media", Json::array()},
                           {"next_desktop_ids", Json::array()}, {"from_media", Json::object()}});
        }
    } restore;
    // At first only old-token is accepted. next_desktop_ids settles the id of the new desktop,
    // which the result and the path of the edit are compared with.
    server_->seed({{"tokens", {"old-token"}},
                   {"desktops", Json::array()},
                   {"media", {{{"id", "iso-1"}, {"name", "installer"}, {"status", "Downloaded"}},
                              {{"id", "seed-1"}, {"name", "seed"}, {"status", "Downloaded"}}}},
                   {"next_desktop_ids", {"d-new"}},
                   {"from_media", {{"states", {"Stopped"}}, {"revoke_tokens", true}}}});
    CliSession s = make_session(false);
    s.relogin = [this](const std::optional<std::string>&) -> vorna::Result<Session> {
        ++relogins_;
        server_->control("tokens", Json::array({"new-token"}));
        return Session::make("new-token", "someone@nordel.example");
    };
    const vorna::vornavdi::FromMediaRequest request{.name = "lab",
                                                    .media_id = "iso-1",
                                                    .seed_media_id = "seed-1",
                                                    .description = std::nullopt,
                                                    .xml_id = std::nullopt,
                                                    .vcpus = 2,
                                                    .memory_mb = 4096,
                                                    .disk_gb = 20,
                                                    .disk_bus = "virtio"};
    // Declared outside the closure so that it survives from the first run to the second. A
    // variable inside the lambda would be empty again on the retry, and the creation could not be
    // recognised as done.
    std::optional<vorna::Desktop> made;
    auto out = s.call(nullptr,
                      [&](const vorna::vornavdi::ApiClient& c) { return c.create_desktop_from_media(request, made); });
    ASSERT_TRUE(out) << out.error().fmt();
    EXPECT_EQ(out->id, "d-new");
    EXPECT_EQ(relogins_, 1);
    std::vector<std::string> requests;
    for (const auto& entry : server_->log())
        requests.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /api/v4/item/desktop/from-media"), 1);
    ASSERT_FALSE(requests.empty());
    // The edit of d-new comes last, so the retry went on past the creation to the step that was
    // still open.
    EXPECT_EQ(requests.back(), "PUT /api/v4/item/desktop/d-new/edit");
    EXPECT_EQ(server_->state()["desktops"].size(), 1u);
}

// Builds a key in three parts separated by dots, with the expiry in the middle one. The last part
// is a mere placeholder, enough for tests that look only at exp.
std::string jwt_with_exp(long long exp) {
    return "e30." + vorna::util::base64url_encode(Json{{"exp", exp}}.dump()) + ".sig";
}

TEST(ApiKeySession, KeysAreTrimmedAndExpiredOnesRefused) {
    // A blank key is no error at this point: it is trimmed to an empty token, and the session is
    // still in API key mode.
    auto blank = session::from_api_key("   ");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->session.token, "");
    EXPECT_EQ(blank->session.username, "api-key");
    EXPECT_TRUE(blank->api_key_mode);
    EXPECT_FALSE(blank->reauthenticated);

    // The blank in front and the newline behind must both go, so the token is compared with the
    // bare key.
    auto later = session::from_api_key(" " + jwt_with_exp(4102444800) + "\n");  // 2100-01-01
    ASSERT_TRUE(later);
    EXPECT_EQ(later->session.token, jwt_with_exp(4102444800));

    // The message gives the time in UTC down to the minute, so the 20 seconds are dropped.
    auto expired = session::from_api_key(jwt_with_exp(1700000000));  // 2023-11-14 22:13:20 UTC
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().fmt(),
              "the API key in VORNA_API_KEY expired on 2023-11-14 22:13 UTC. Make a new one with `vorna api-key "
              "create` (unset VORNA_API_KEY to log in instead).");
}

// What counts is whether an at sign occurs, not what stands around it: "@" alone stays as it is,
// while an empty name becomes an at sign and the domain. The expected values ask the settings for
// the domain, so the test holds whichever one is configured.
TEST(Username, DomainAppendedOnlyWithoutAnAt) {
    vorna::settings::reload();
    EXPECT_EQ(session::normalize_username("anna"), "anna@" + vorna::settings::email_domain());
    EXPECT_EQ(session::normalize_username("anna@elsewhere.example"), "anna@elsewhere.example");
    EXPECT_EQ(session::normalize_username("@"), "@");
    EXPECT_EQ(session::normalize_username(""), "@" + vorna::settings::email_domain());
}

}  // namespace
