/*
 * Checks the client's template calls: listing, promoting a desktop to a template and deleting, and
 * at the end a retry after a new login. Most tests seed the server's state and compare the result
 * with the request log, while those on unusual answers script the exact reply for a path. The last
 * test goes through CliSession instead of the fixture's client, so it has to point the settings at
 * the test server through the environment and put them back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/session.hpp"
#include "platform_fixture.hpp"
#include "util/settings.hpp"

using vorna::Error;
using vorna::Json;
using vorna::Template;
using Kind = Error::Kind;

namespace {

constexpr const char* PROMOTE = "/api/v4/item/template";

class Templates : public vorna::test::PlatformTest {
protected:
    static std::vector<std::string> ids(const std::vector<Template>& ts) {
        std::vector<std::string> out;
        for (const auto& t : ts) out.push_back(t.id);
        return out;
    }
};

TEST(PrivateAllowed, NamesNobodyInAFixedOrder) {
    // The text comparison fixes the order of the four members, which is not alphabetical and
    // appears again in the promotion body below.
    EXPECT_EQ(vorna::vornavdi::private_allowed().dump(),
              R"({"groups":false,"users":false,"categories":false,"roles":false})");
}

TEST_F(Templates, ListIsSortedByLowerCasedNameAndFilteredByCategory) {
    // Lower-casing puts Alpha before alpha2 and both before Base, and the two templates named Base
    // come out in seeded order. The accented name sorts behind eta because its first UTF-8 byte,
    // C3, is greater than any ASCII letter.
    server->seed({{"templates", Json::array({{{"id", "b"}, {"name", "beta"}, {"category", "c1"}},
                                             {{"id", "base1"}, {"name", "Base"}, {"category", "C1"}},
                                             {{"id", "A"}, {"name", "Alpha"}},
                                             {{"id", "base2"}, {"name", "Base"}, {"category", "c1"}},
                                             {{"id", "a2"}, {"name", "alpha2"}, {"category", "c1"}},
                                             {{"id", "e"}, {"name", "\xC3\x89t\xC3\xA9"}},  // "Été" after "eta"
                                             {{"id", "eta"}, {"name", "eta"}}})}});
    // An empty category means no filter, just like an absent one. The match is exact in case, so
    // c1 leaves out base1 with its C1, and templates without a category are left out too. An
    // unknown category gives an empty list, not an error.
    struct Case {
        std::optional<std::string> category;
        std::vector<std::string> ids;
    } cases[] = {
        {std::nullopt, {"A", "a2", "base1", "base2", "b", "eta", "e"}},
        {"", {"A", "a2", "base1", "base2", "b", "eta", "e"}},
        {"c1", {"a2", "base2", "b"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        auto r = client->get_templates(c.category);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(ids(*r), c.ids) << c.category.value_or("(none)");
    }
    EXPECT_EQ(requests().front(), "GET /api/v4/items/templates/allowed/all");
}

TEST_F(Templates, ListAnswersOfOtherShapes) {
    // The list may be the body itself or sit under templates or items. A body of another shape
    // counts as an empty list and still succeeds. Entries without a name are kept, as the second
    // case shows with its count of 2.
    struct Case {
        Json body;
        std::size_t count;
    } cases[] = {
        {Json::array({{{"id", "1"}, {"name", "x"}}}), 1},
        {{{"templates", Json::array({{{"id", "1"}}, {{"id", "2"}}})}}, 2},
        {{{"items", Json::array({{{"id", "1"}}})}}, 1},
        {"a bare string", 0},
    };
    for (const auto& c : cases) {
        server->script("GET", "/api/v4/items/templates/allowed/all", answers(200, c.body));
        auto r = client->get_templates();
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->size(), c.count) << c.body.dump();
    }
    server->script("GET", "/api/v4/items/templates/allowed/all", answers(401, {{"description", "expired"}}));
    auto refused = client->get_templates();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 401) << "a refused token reaches the re-login rule as it came";
}

TEST_F(Templates, PromotionSendsTheFullBodyAndReturnsTheNewId) {
    server->seed({{"desktops", Json::array({{{"id", "d1"}, {"name", "golden"}}})}});
    auto made = client->promote_to_template("d1", "Golden image", std::nullopt, true);
    ASSERT_TRUE(made) << made.error().fmt();
    // The id is the one the server gave the new template, not that of the desktop d1.
    EXPECT_EQ(*made, "t-1");
    auto again = client->promote_to_template("d1", "Second", std::string("with words"), false);
    ASSERT_TRUE(again) << again.error().fmt();

    Json log = server->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], PROMOTE);
    // The raw text shows that image is sent as an explicit null and an absent description as an
    // empty string, so no member is left out.
    EXPECT_EQ(log[0]["body"],
              R"({"desktop_id":"d1","name":"Golden image","description":"","allowed":{"groups":false,"users":false,)"
              R"("categories":false,"roles":false},"enabled":true,"image":null})");
    EXPECT_EQ(Json::parse(log[1]["body"].get<std::string>())["description"], "with words");
    EXPECT_EQ(Json::parse(log[1]["body"].get<std::string>())["enabled"], false);
    Json state = server->state();
    ASSERT_EQ(state["templates"].size(), 2u);
    EXPECT_EQ(state["templates"][0]["_from_desktop"], "d1");

    // The name Second was taken by the promotion above, so the same desktop is refused under it
    // with a 409.
    auto clash = client->promote_to_template("d1", "Second", std::nullopt, true);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().status(), 409);
    EXPECT_EQ(clash.error().text(), "POST /api/v4/item/template: Template name already exists");
}

TEST_F(Templates, PromotionIdFromTheAnswer) {
    // An id of 0 or an empty string counts as absent and template_id is tried next. An id of 42
    // does not: it is no usable string, but it still keeps template_id from being used, so the
    // call fails. The error shows the body as received, with null for the empty 204 answer.
    struct Case {
        Json answer;  // as scripted: status and json (none for an empty answer)
        const char* id;  // nullptr: the no-id error
        const char* shown;
    } cases[] = {
        {{{"status", 200}, {"json", {{"id", "t-9"}}}}, "t-9", nullptr},
        {{{"status", 200}, {"json", {{"id", 0}, {"template_id", "t-9"}}}}, "t-9", nullptr},
        {{{"status", 200}, {"json", {{"id", ""}, {"template_id", "t-9"}}}}, "t-9", nullptr},
        {{{"status", 200}, {"json", {{"id", 42}, {"template_id", "t-9"}}}}, nullptr, R"({"id":42,"template_id":"t-9"})"},
        {{{"status", 200}, {"json", {{"template_id", ""}}}}, nullptr, R"({"template_id":""})"},
        {{{"status", 200}, {"json", {{"template_id", true}}}}, nullptr, R"({"template_id":true})"},
        {{{"status", 200}, {"json", Json::array({"t-9"})}}, nullptr, R"(["t-9"])"},
        {{{"status", 204}}, nullptr, "null"},
    };
    for (const auto& c : cases) {
        // The answer is wrapped in an array by hand because one case has no json member at all.
        server->script("POST", PROMOTE, Json::array({c.answer}));
        auto r = client->promote_to_template("d1", "n", std::nullopt, true);
        if (c.id != nullptr) {
            ASSERT_TRUE(r) << c.answer.dump() << ": " << r.error().fmt();
            EXPECT_EQ(*r, c.id);
        } else {
            ASSERT_FALSE(r) << c.answer.dump();
            EXPECT_EQ(r.error().kind(), Kind::Other);
            EXPECT_EQ(r.error().text(), std::string("POST /api/v4/item/template returned no id field: ") + c.shown);
        }
    }
}

TEST_F(Templates, DeletionLogsTheIdAndIgnoresTheAnswer) {
    server->seed({{"templates", Json::array({{{"id", "t/1"}, {"name", "odd id"}}, {{"id", "t2"}, {"name", "x"}}})}});
    // The same id is deleted twice: the first call removes the template, the second finds it gone
    // and must hand on the 404.
    vorna::Status gone, missing;
    const std::string err = vorna::test::debug_log_of([&] {
        gone = client->delete_template("t/1");
        missing = client->delete_template("t/1");
    });
    ASSERT_TRUE(gone) << gone.error().fmt();
    EXPECT_NE(err.find("DEBUG vorna.vornavdi: Deleting template: t/1\n"), std::string::npos) << err;
    // The debug log must not reveal the token that goes out with the requests.
    EXPECT_EQ(err.find(TOKEN), std::string::npos);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status(), 404);
    // The slash in t/1 is sent as %2F; left as it is, it would split the id into two path
    // segments.
    EXPECT_EQ(requests()[0], "DELETE /api/v4/item/template/t%2F1") << "an id is one path segment";
    ASSERT_EQ(server->state()["templates"].size(), 1u);
    EXPECT_EQ(server->state()["templates"][0]["id"], "t2");
}

// A call through the command line's session reads the session afresh on each run, so the
// retry after a re-login carries the new token.
TEST_F(Templates, ClosureRetriesWithTheNewTokenAfterARelogin) {
    vorna::test::TempDir config;  // the re-login clears the session cache there
    // The settings are reloaded after both variables are set so that the session's client talks to
    // the test server.
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("VORNA_BASE_URL", server->origin().c_str(), 1);
    vorna::settings::reload();
    server->seed({{"templates", Json::array({{{"id", "t1"}, {"name", "one"}}})}});
    vorna::cli::session::CliSession s;
    s.session = vorna::Session::make("stale-token", "someone@nordel.example");
    // Stands in for the interactive login and hands back a session with the token the server
    // accepts.
    s.relogin = [](const std::optional<std::string>&) {
        return vorna::Result<vorna::Session>(vorna::Session::make(TOKEN, "someone@nordel.example"));
    };
    testing::internal::CaptureStderr();
    auto r = s.call(nullptr, [&](const vorna::vornavdi::ApiClient& c) { return c.get_templates(); });
    testing::internal::GetCapturedStderr();
    // The environment is restored before the first ASSERT, since a failing one leaves the test at
    // once and later tests would inherit the variables.
    unsetenv("VORNA_BASE_URL");
    unsetenv("XDG_CONFIG_HOME");
    vorna::settings::reload();
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"t1"}));
    Json log = server->log();
    ASSERT_EQ(log.size(), 2u);
    // The two requests are the refused call and its retry. Had the closure kept the first client,
    // the second would carry the stale token again.
    EXPECT_EQ(vorna::test::header_values(log[0], "Authorization"), (std::vector<std::string>{"Bearer stale-token"}));
    EXPECT_EQ(vorna::test::header_values(log[1], "Authorization"), (std::vector<std::string>{std::string("Bearer ") + TOKEN}));
}

}  // namespace
