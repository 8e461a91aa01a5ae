/*
 * Exercises desktop creation at three levels: the helpers that build default guest properties and
 * read the platform's answer, the exact requests create_desktop sends through a fake transport,
 * and a round trip against a Standin server that keeps state. A creation is two requests: a
 * get-info read of the template, which may supply the guest properties, then a POST whose answer
 * is parsed into a Desktop. The fake transport hands out queued answers in order and records the
 * calls, so URLs and body text can be compared exactly.
 */
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "guest_password.hpp"
#include "standin.hpp"
#include "vornavdi/client.hpp"

using vorna::Desktop;
using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::test::answer;
using vorna::vornavdi::ApiClient;

namespace {

constexpr const char* CREATE_PATH = "/api/v4/item/desktop";

class Create : public vorna::test::GuestPassword {};

TEST_F(Create, DefaultGuestPropertiesAreFreshObjectsWithTheSetting) {
    Json a = vorna::vornavdi::default_guest_properties();
    Json b = vorna::vornavdi::default_guest_properties();
    // Comparing dumped text also pins the order of the members, which the POST body below repeats.
    EXPECT_EQ(a.dump(), R"({"credentials":{"username":"user","password":"Qwertzui"},"fullscreen":false,)"
                        R"("viewers":{"browser_rdp":{"options":null},"browser_vnc":{"options":null},)"
                        R"("file_rdpgw":{"options":null},"file_spice":{"options":null}}})");
    EXPECT_EQ(a, b);
    // Editing one copy must leave b and a later call unchanged, so that one caller's credentials
    // can't end up in another desktop's body.
    a["credentials"]["password"] = "changed";
    EXPECT_EQ(b["credentials"]["password"], PASSWORD);
    EXPECT_EQ(vorna::vornavdi::default_guest_properties()["credentials"]["password"], PASSWORD);
}

TEST_F(Create, AnswerShapes) {
    using O = std::optional<std::string>;
    // A row with an empty state is checked for id and name alone.
    struct Case {
        const char* answer;
        const char* id;
        const char* name;
        const char* state;
        O template_id, ip;
    } cases[] = {
        {R"({"id":"d-1","state":"Starting"})", "d-1", "lab", "Starting", "t-1", std::nullopt},
        {R"({"id":"d-1","ip":7,"os":"linux"})", "d-1", "lab", "Creating", "t-1", std::nullopt},
        {R"({"id":"d-1","state":"","ip":"10.0.0.2"})", "d-1", "lab", "", "t-1", "10.0.0.2"},
        {R"({"id":"","desktop":{"id":"d-2","name":"other"}})", "d-2", "other", "", std::nullopt, std::nullopt},
        {R"({"desktop":{"id":0},"result":{"id":"d-3","name":"r"},"data":{"id":"d-4"}})", "d-3", "r", "",
         std::nullopt, std::nullopt},
        {R"({"result":"x","data":{"id":"d-4","name":"dd"}})", "d-4", "dd", "", std::nullopt, std::nullopt},
        {R"({})", "unknown", "lab", "Creating", "t-1", std::nullopt},
        {R"({"id":5})", "unknown", "lab", "Creating", "t-1", std::nullopt},
    };
    // The loop passes "lab" and "t-1" as the values of the request, and they fill what a flat
    // answer lacks. {"id":5} has no text id, so it yields "unknown", "lab" and "Creating". With
    // nested answers the first usable object wins: an id of 0 under "desktop" is passed over and
    // "result" gives d-3 before "data" is tried.
    for (const auto& c : cases) {
        auto d = vorna::vornavdi::parse_desktop_answer(Json::parse(c.answer), "lab", std::nullopt,
                                                       std::string("t-1"), CREATE_PATH);
        ASSERT_TRUE(d) << c.answer;
        EXPECT_EQ(d->id, c.id) << c.answer;
        EXPECT_EQ(d->name, c.name) << c.answer;
        if (std::string(c.state).empty()) continue;  // read by Desktop::from_json
        EXPECT_EQ(d->state, c.state) << c.answer;
        EXPECT_EQ(d->template_id, c.template_id) << c.answer;
        EXPECT_EQ(d->ip, c.ip) << c.answer;
        EXPECT_FALSE(d->description) << c.answer;
    }
    // Valid JSON that isn't an object is an error, even an array around a good desktop. The parser
    // itself sets status 500 and names the path it was given; no request is made here.
    for (const char* bad : {R"([{"id":"d-1"}])", R"("d-1")", "null"}) {
        auto d = vorna::vornavdi::parse_desktop_answer(Json::parse(bad), "lab", std::nullopt, std::nullopt,
                                                       CREATE_PATH);
        ASSERT_FALSE(d) << bad;
        EXPECT_TRUE(d.error().is(Error::Kind::Http));
        EXPECT_EQ(d.error().status(), 500);
        EXPECT_EQ(d.error().text(), "Invalid response format from /api/v4/item/desktop");
    }
}

TEST_F(Create, BodyUsesTheTemplatesGuestPropertiesOnlyWhenItHasSome) {
    const std::string defaults = vorna::vornavdi::default_guest_properties().dump();
    // info answers the template read, and guest_properties is the text then expected inside the
    // POST body.
    struct Case {
        vorna::test::FakeTransport::Answer info;
        std::string guest_properties;
    } cases[] = {
        {answer(200, R"({"guest_properties":{"fullscreen":true}})"), R"({"fullscreen":true})"},
        {answer(200, R"({"guest_properties":{}})"), defaults},
        {answer(200, R"({"guest_properties":null})"), defaults},
        {answer(200, R"({"name":"tmpl"})"), defaults},
        {answer(404, R"({"description":"no such item"})"), defaults},
        {std::unexpected(std::string("connection refused")), defaults},
    };
    for (const auto& c : cases) {
        std::shared_ptr<vorna::test::FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        // Answers are used in call order: the template read first, then the POST. A 404 or a
        // broken connection on the read still leads to a creation with the defaults.
        book->answers = {c.info, answer(200, R"({"id":"d-9"})")};
        auto d = client.create_desktop("t/1", "lab", std::nullopt);
        ASSERT_TRUE(d) << d.error().fmt();
        ASSERT_EQ(book->calls.size(), 2u);
        // The slash in "t/1" is escaped as %2F in the path but stays plain in the body's
        // template_id.
        EXPECT_EQ(book->calls[0].url, "https://platform.test/api/v4/item/desktop/t%2F1/get-info");
        EXPECT_EQ(book->calls[1].method, "POST");
        EXPECT_EQ(book->calls[1].url, "https://platform.test/api/v4/item/desktop");
        // A description of nullopt is sent as an empty text, not left out.
        EXPECT_EQ(*book->calls[1].body,
                  R"({"template_id":"t/1","name":"lab","description":"","persistent":true,"guest_properties":)" +
                      c.guest_properties +
                      R"(,"hardware":{"boot_order":["disk"],"disk_bus":"default","interfaces":["default","wireguard"],)"
                      R"("isos":[],"floppies":[],"memory":4,"vcpus":2,"videos":["default"]},)"
                      R"("reservables":{"vgpus":null},"image":{"id":"default.png","type":"stock"}})");
        EXPECT_EQ(d->id, "d-9");
        // The answer holds just an id, so the template comes from the argument.
        EXPECT_EQ(d->template_id, "t/1");
    }
}

// ---- against the stand-in platform ---------------------------------------------------------

TEST_F(Create, AgainstTheStandin) {
    vorna::test::trust_shared_ca();
    auto server = vorna::test::Standin::start();
    // "taken" sets up the name conflict below, and t1 is the one template that exists.
    server->seed({{"desktops", Json::array({{{"id", "old"}, {"name", "taken"}, {"status", "Stopped"}}})},
                  {"templates", Json::array({{{"id", "t1"}, {"name", "Ubuntu"}}})}});
    auto c = ApiClient::make(Session{"test-token", "user", {}}, server->origin());
    ASSERT_TRUE(c) << c.error().fmt();

    auto made = c->create_desktop("t1", "lab", std::string("for class"));
    ASSERT_TRUE(made) << made.error().fmt();
    EXPECT_EQ(made->name, "lab");
    EXPECT_EQ(made->state, "Creating");
    EXPECT_EQ(made->description, "for class");
    // Reading the desktop back by name shows that it was stored under the id the creation
    // returned.
    auto listed = c->get_desktops(std::string("lab"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, made->id);

    // The platform's refusals arrive with their status and detail.
    auto dup = c->create_desktop("t1", "taken", std::nullopt);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().status(), 409);
    EXPECT_EQ(dup.error().text(), "POST /api/v4/item/desktop: A desktop named taken already exists");
    auto no_template = c->create_desktop("t-missing", "lab2", std::nullopt);
    ASSERT_FALSE(no_template);
    // A failed template read doesn't stop a creation, so this 404 is the answer to the POST.
    EXPECT_EQ(no_template.error().status(), 404);

    // The scripted answer has status 200 but an array as its body, so the 500 checked below comes
    // from the client's parser and not from the server.
    server->script("POST", CREATE_PATH, Json::array({{{"status", 200}, {"json", Json::array({1})}}}));
    auto odd = c->create_desktop("t1", "lab3", std::nullopt);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().fmt(), Error::http(500, "Invalid response format from /api/v4/item/desktop").fmt());
}

}  // namespace
