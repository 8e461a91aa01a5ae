/*
 * Checks how a desktop edit becomes a request: the current definition is read, cut down to its
 * editable members, filled with defaults, merged with a partial and sent back whole with PUT.
 * hardware_patch is tested by itself, EditBody captures the bodies through a fake transport, and
 * EditStandin runs edits against a server that keeps the result. Detaching media and changing
 * reservables take the same read, merge and write path with partials of their own.
 */
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "guest_password.hpp"
#include "standin.hpp"
#include "vornavdi/client.hpp"

using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::test::answer;
using vorna::vornavdi::ApiClient;

namespace {

using vorna::test::GuestPassword;

// A literal copy that doesn't call default_guest_properties(), so a change to the client's
// defaults fails the tests that use it. The member order matters, because one test compares the
// dumped text.
Json defaults() {
    return Json::parse(R"({"credentials":{"username":"user","password":"Qwertzui"},"fullscreen":false,
        "viewers":{"browser_rdp":{"options":null},"browser_vnc":{"options":null},
                   "file_rdpgw":{"options":null},"file_spice":{"options":null}}})");
}

TEST(HardwarePatch, KeepsTheEditableMembersInTheirOrderAndReducesLists) {
    // Interfaces shrink to their ids: {"id":"default","mac":"x"} becomes "default", an object
    // without an id becomes null, and an entry that is already text stays. Isos and floppies keep
    // id and name, with null for a missing id and an empty text for a null name, so {"name":"n"}
    // becomes {"id":null,"name":"n"}.
    struct Case {
        const char* hardware;
        const char* expected;
    } cases[] = {
        {R"({"disks":[{"id":"d"}],"vcpus":2,"memory":4,"boot_order":["disk"]})",
         R"({"vcpus":2,"memory":4,"boot_order":["disk"]})"},
        {R"({"interfaces":[{"id":"default","mac":"x"},{"id":"wg"},{"mac":"y"},"plain"]})",
         R"({"interfaces":["default","wg",null,"plain"]})"},
        {R"({"isos":[{"id":"i1","name":"ubuntu","size":3},{"id":"i2","name":""},{"name":"n"},"raw"],
             "floppies":[{"id":"f","name":null,"x":1}]})",
         R"({"isos":[{"id":"i1","name":"ubuntu"},{"id":"i2","name":""},{"id":null,"name":"n"},"raw"],
             "floppies":[{"id":"f","name":""}]})"},
        {R"({"videos":["default"],"disk_bus":"virtio","interfaces":"odd","isos":7,"gpu":true})",
         R"({"videos":["default"],"disk_bus":"virtio","interfaces":"odd","isos":7})"},
        {R"([1,2])", R"({})"},
        {R"(null)", R"({})"},
    };
    // Members outside the editable set, such as disks and gpu, drop out. A list member that isn't
    // an array passes through unchanged ("odd", 7), and hardware that isn't an object gives an
    // empty object.
    for (const auto& c : cases) {
        // Parsing and dumping the expected text removes its layout but keeps the member order, so
        // order is compared too.
        EXPECT_EQ(vorna::vornavdi::hardware_patch(Json::parse(c.hardware)).dump(), Json::parse(c.expected).dump())
            << c.hardware;
    }
}

// ---- the edit body and the merge, as sent -------------------------------------------

class EditBody : public GuestPassword {
protected:
    // Runs update_desktop_config against a current definition; the body sent.
    Json sent(const Json& current, const Json& partial) {
        std::shared_ptr<vorna::test::FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        // The first answer is the definition read by the GET, the second acknowledges the PUT.
        book->answers = {answer(200, current.dump()), answer(200, "{}")};
        auto done = client.update_desktop_config("d 1", partial);
        EXPECT_TRUE(done) << done.error().fmt();
        EXPECT_EQ(book->calls.size(), 2u);
        // The ASSERT macros return void and can't be used in a function that returns Json, so this
        // explicit return guards the indexing below.
        if (book->calls.size() != 2) return nullptr;
        EXPECT_EQ(book->calls[0].method, "GET");
        EXPECT_EQ(book->calls[0].url, "https://platform.test/api/v4/item/desktop/d%201/get-info");
        EXPECT_EQ(book->calls[1].method, "PUT");
        EXPECT_EQ(book->calls[1].url, "https://platform.test/api/v4/item/desktop/d%201/edit");
        // A PUT without a body turns into JSON null, which then fails the caller's comparison.
        return Json::parse(book->calls[1].body.value_or("null"));
    }

    // Holds more than an edit may send back: id, status, extra and the disks must be missing from
    // the bodies. It is static so that the captureless lambda in the detach test can call it.
    static Json current() {
        return Json::parse(R"({"id":"d 1","name":"lab","description":"my lab","status":"Stopped",
            "guest_properties":{"credentials":{"username":"u","password":"p"},"fullscreen":true,
                                "viewers":{"file_spice":{"options":null}}},
            "hardware":{"vcpus":2,"memory":4,"disks":[{"id":"x"}],"boot_order":["iso"],
                        "interfaces":[{"id":"default"},{"id":"wg"}],
                        "isos":[{"id":"i","name":"ubuntu","size":9}],"floppies":[{"id":"f","name":""}]},
            "reservables":{"vgpus":["a16"]},"image":{"id":"x.png","type":"user"},"extra":1})");
    }
};

TEST_F(EditBody, DefaultsStandInForUnsetMembers) {
    // Empty-like values give way to defaults: the name 0 becomes an empty text, while the 7
    // further down is kept. Empty reservables become {"vgpus":null}, hardware that isn't an object
    // becomes {}, and an absent image is sent as null.
    Json body = sent(Json::parse(R"({"name":0,"description":null,"reservables":{},"hardware":"odd"})"), nullptr);
    Json expected = {{"name", ""},
                     {"description", ""},
                     {"guest_properties", defaults()},
                     {"hardware", Json::object()},
                     {"reservables", {{"vgpus", nullptr}}},
                     {"image", nullptr}};
    EXPECT_EQ(body.dump(), expected.dump());

    body = sent(Json::parse(R"({"name":7,"description":"d","image":false,"guest_properties":"kept"})"), nullptr);
    EXPECT_EQ(body["name"], 7);
    EXPECT_EQ(body["image"], false) << "the image is copied whatever it holds";
    EXPECT_EQ(body["guest_properties"], "kept");

    // A definition that is not an object counts as an empty one.
    body = sent(Json::array({1}), Json::object());
    EXPECT_EQ(body["guest_properties"], defaults());
    EXPECT_EQ(body["name"], "");
}

TEST_F(EditBody, PartialMergesOneLevelDeep) {
    // An expected value of nullptr means the same body as with no partial at all. Where both sides
    // hold an object, its members are replaced one by one: {"vcpus":8} changes vcpus from 2 to 8
    // and leaves memory at 4. Anything deeper, or of another type, is replaced whole.
    struct Case {
        const char* partial;
        const char* expected;
    } cases[] = {
        // nothing to merge
        {"null", nullptr},
        {"{}", nullptr},
        {R"(["name","x"])", nullptr},
        // one hardware member changes, the rest of the reduced hardware is resent
        {R"({"hardware":{"vcpus":8}})",
         R"({"name":"lab","description":"my lab","guest_properties":{"credentials":{"username":"u","password":"p"},
             "fullscreen":true,"viewers":{"file_spice":{"options":null}}},
             "hardware":{"vcpus":8,"memory":4,"boot_order":["iso"],"interfaces":["default","wg"],
                         "isos":[{"id":"i","name":"ubuntu"}],"floppies":[{"id":"f","name":""}]},
             "reservables":{"vgpus":["a16"]},"image":{"id":"x.png","type":"user"}})"},
        // credentials replaced whole: the password is gone, fullscreen and viewers stay
        {R"({"guest_properties":{"credentials":{"username":"alice"}}})",
         R"({"name":"lab","description":"my lab","guest_properties":{"credentials":{"username":"alice"},
             "fullscreen":true,"viewers":{"file_spice":{"options":null}}},
             "hardware":{"vcpus":2,"memory":4,"boot_order":["iso"],"interfaces":["default","wg"],
                         "isos":[{"id":"i","name":"ubuntu"}],"floppies":[{"id":"f","name":""}]},
             "reservables":{"vgpus":["a16"]},"image":{"id":"x.png","type":"user"}})"},
        // "name" replaced in place, an unknown member appended after "image"
        {R"({"foo":1,"name":"new"})",
         R"({"name":"new","description":"my lab","guest_properties":{"credentials":{"username":"u","password":"p"},
             "fullscreen":true,"viewers":{"file_spice":{"options":null}}},
             "hardware":{"vcpus":2,"memory":4,"boot_order":["iso"],"interfaces":["default","wg"],
                         "isos":[{"id":"i","name":"ubuntu"}],"floppies":[{"id":"f","name":""}]},
             "reservables":{"vgpus":["a16"]},"image":{"id":"x.png","type":"user"},"foo":1})"},
        // a text replaces a whole object; a new hardware member goes last
        {R"({"reservables":"none","hardware":{"gpu":"yes"}})",
         R"({"name":"lab","description":"my lab","guest_properties":{"credentials":{"username":"u","password":"p"},
             "fullscreen":true,"viewers":{"file_spice":{"options":null}}},
             "hardware":{"vcpus":2,"memory":4,"boot_order":["iso"],"interfaces":["default","wg"],
                         "isos":[{"id":"i","name":"ubuntu"}],"floppies":[{"id":"f","name":""}],"gpu":"yes"},
             "reservables":"none","image":{"id":"x.png","type":"user"}})"},
    };
    // The baseline is the body sent for a null partial. sent() makes a new client and book for
    // each call, so the rows don't affect each other.
    const Json unchanged = sent(current(), nullptr);
    for (const auto& c : cases) {
        const Json expected = c.expected == nullptr ? unchanged : Json::parse(c.expected);
        EXPECT_EQ(sent(current(), Json::parse(c.partial)).dump(), expected.dump()) << c.partial;
    }
}

TEST_F(EditBody, DetachAndReservablesBuildTheirPartials) {
    // Runs one client operation and returns the body of its second call, the PUT. at(1) throws if
    // no PUT was sent, which fails the test instead of reading past the end. The empty 204 answer
    // must count as success.
    auto run = [](auto&& op) {
        std::shared_ptr<vorna::test::FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers = {answer(200, current().dump()), answer(204, "")};
        auto done = op(client);
        EXPECT_TRUE(done) << done.error().fmt();
        return Json::parse(book->calls.at(1).body.value_or("null"));
    };
    // Detaching empties isos and floppies and turns boot_order from "iso" to "disk", so the
    // desktop no longer boots from media it has lost. The other hardware and the reservables are
    // resent as they were.
    Json body = run([](const ApiClient& c) { return c.detach_media_from_desktop("d 1"); });
    EXPECT_EQ(body["hardware"].dump(),
              R"({"vcpus":2,"memory":4,"boot_order":["disk"],"interfaces":["default","wg"],"isos":[],"floppies":[]})");
    EXPECT_EQ(body["reservables"].dump(), R"({"vgpus":["a16"]})");

    // nullopt clears the reservation: vgpus is sent as an explicit null that replaces ["a16"],
    // since leaving it out would keep the old value in the merge.
    body = run([](const ApiClient& c) { return c.update_desktop_reservables("d 1", std::nullopt); });
    EXPECT_EQ(body["reservables"].dump(), R"({"vgpus":null})");
    body = run([](const ApiClient& c) {
        return c.update_desktop_reservables("d 1", std::vector<std::string>{"a", "b"});
    });
    EXPECT_EQ(body["reservables"].dump(), R"({"vgpus":["a","b"]})");
    // Still "iso", so a change of reservables leaves the hardware alone.
    EXPECT_EQ(body["hardware"]["boot_order"], Json::array({"iso"}));
}

// ---- against the stand-in platform ------------------------------------------------------

class EditStandin : public GuestPassword {
protected:
    // One server serves the whole suite. release() hands its ownership to the static pointer,
    // which TearDownTestSuite deletes.
    static void SetUpTestSuite() {
        vorna::test::trust_shared_ca();
        server = vorna::test::Standin::start().release();
    }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override {
        // This override hides the base version, so the password fixture has to be set up by an
        // explicit call.
        GuestPassword::SetUp();
        // Clears what earlier tests left behind, including the request log whose length is checked
        // below.
        server->reset();
        // The definition has no description, guest properties, boot_order or floppies, so their
        // later presence must come from an edit.
        server->seed({{"desktops", Json::array({{{"id", "d1"},
                                                 {"name", "lab"},
                                                 {"status", "Stopped"},
                                                 {"_definition", Json::parse(R"({"name":"lab","hardware":
                                                     {"vcpus":2,"memory":4,"isos":[{"id":"i","name":"x"}]}})")}}})}});
        auto c = ApiClient::make(Session{"test-token", "user", {}}, server->origin());
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use client
        // without a null check.
        ASSERT_TRUE(c) << c.error().fmt();
        client = std::make_unique<ApiClient>(std::move(*c));
    }
    static inline vorna::test::Standin* server = nullptr;
    std::unique_ptr<ApiClient> client;
};

TEST_F(EditStandin, EditIsReadBackFromThePlatform) {
    // Two edits in a row: the detach reads the definition that the first edit stored, so vcpus
    // must still be 4 after it.
    ASSERT_TRUE(client->update_desktop_config("d1", {{"hardware", {{"vcpus", 4}}}, {"description", "edited"}}));
    ASSERT_TRUE(client->detach_media_from_desktop("d1"));
    auto info = client->get_domain_info("d1");
    ASSERT_TRUE(info) << info.error().fmt();
    // vcpus, memory and isos keep their places from the seeded definition, while boot_order and
    // floppies are new to it and come last.
    EXPECT_EQ((*info)["hardware"].dump(), R"({"vcpus":4,"memory":4,"isos":[],"boot_order":["disk"],"floppies":[]})");
    EXPECT_EQ((*info)["description"], "edited");
    // The seeded definition had no guest properties, so the edit filled in the defaults and the
    // platform stored them.
    EXPECT_EQ((*info)["guest_properties"], defaults());
}

TEST_F(EditStandin, FailuresPassThroughAndAFailedReadSendsNothing) {
    // An edit starts with a read, and "nope" fails there with 404. The single GET in the log shows
    // that no PUT followed.
    auto missing = client->update_desktop_config("nope", {{"name", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(Error::Kind::Http));
    EXPECT_EQ(missing.error().status(), 404);
    ASSERT_EQ(server->log().size(), 1u);
    EXPECT_EQ(server->log()[0]["method"], "GET");

    server->reset();
    // Just the PUT is scripted, so the read before it succeeds and the refusal comes from the
    // write, as the start of the error text shows.
    server->script("PUT", "/api/v4/item/desktop/d1/edit",
                   Json::array({{{"status", 403}, {"json", {{"description", "Not your desktop"}}}}}));
    auto refused = client->update_desktop_reservables("d1", std::vector<std::string>{"a16"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 403);
    EXPECT_EQ(refused.error().text(), "PUT /api/v4/item/desktop/d1/edit: Not your desktop");
}

}  // namespace
