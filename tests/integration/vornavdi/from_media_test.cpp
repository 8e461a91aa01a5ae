/*
 * Checks the creation of a desktop from an installer image, first on the request body alone and
 * then over the whole exchange with a test server. The FromMedia tests seed the server's state,
 * call create_desktop_from_media and compare the request log, the server state and the recorded
 * sleeps. Without a seed image the exchange ends after the creation request. With one it goes on
 * to poll for state Stopped, and then edits the hardware so that both images are mounted.
 */
#include <gtest/gtest.h>

#include "platform_fixture.hpp"

using vorna::Error;
using vorna::Json;
using vorna::vornavdi::FromMediaRequest;
using Kind = Error::Kind;
using namespace std::chrono_literals;

namespace {

constexpr const char* CREATE = "/api/v4/item/desktop/from-media";

// The values are filled in by position, so a field added to or moved in FromMediaRequest has to be
// matched here. The tests below rely on the sizes: 2 vcpus, 4096 MB of memory and a disk of 20.
FromMediaRequest request(std::optional<std::string> seed = std::nullopt) {
    return FromMediaRequest{"inst", "iso1", std::move(seed), std::nullopt, std::nullopt, 2, 4096, 20, "virtio"};
}

TEST(FromMediaBody, MembersInOrderWithTheDefaults) {
    FromMediaRequest r = request();
    Json body = vorna::vornavdi::from_media_body(r);
    Json guest = vorna::vornavdi::default_guest_properties();
    // Comparing the dumped text pins the order of the members as well as their values. The 4096 MB
    // appear as memory 4, and the absent description and xml_id as empty strings.
    EXPECT_EQ(body.dump(),
              R"({"media_id":"iso1","kind":"iso","os_template":"","name":"inst","description":"","guest_properties":)" +
                  guest.dump() +
                  R"(,"hardware":{"boot_order":["iso"],"disk_bus":"virtio","disk_size":20,"interfaces":["default",)"
                  R"("wireguard"],"isos":[{"id":"iso1"}],"memory":4,"vcpus":2,"videos":["default"],)"
                  R"("reservables":{"vgpus":null}},"image":{"id":"default.png","type":"stock"}})");

    // An empty seed id counts as none, so isos keeps its single entry; a real id is appended
    // behind the installer.
    r.seed_media_id = "";
    EXPECT_EQ(vorna::vornavdi::from_media_body(r)["hardware"]["isos"].dump(), R"([{"id":"iso1"}])");
    r.seed_media_id = "seed1";
    r.description = "d";
    r.xml_id = "win11";
    body = vorna::vornavdi::from_media_body(r);
    EXPECT_EQ(body["hardware"]["isos"].dump(), R"([{"id":"iso1"},{"id":"seed1"}])");
    EXPECT_EQ(body["description"], "d");
    EXPECT_EQ(body["os_template"], "win11");
}

TEST(FromMediaBody, MemoryInWholeGibibytesAtLeastOne) {
    // Dividing by 1024 drops the remainder, and a result below 1 is raised to 1: 3000 gives 2,
    // 2047 gives 1, 512 gives 0 and so ends at 1.
    struct Case {
        std::int64_t mb, gb;
    } cases[] = {{8192, 8}, {3000, 2}, {1000, 1}, {512, 1}, {0, 1}, {-5000, 1}, {1025, 1}, {2047, 1}};
    for (const auto& c : cases) {
        FromMediaRequest r = request();
        r.memory_mb = c.mb;
        EXPECT_EQ(vorna::vornavdi::from_media_body(r)["hardware"]["memory"], c.gb) << c.mb;
    }
    // The lower bound holds for memory alone; vcpus and disk_gb go out as given.
    FromMediaRequest r = request();
    r.vcpus = -1;
    r.disk_gb = -3;
    Json hw = vorna::vornavdi::from_media_body(r)["hardware"];
    EXPECT_EQ(hw["vcpus"], -1) << "numbers are sent with their sign";
    EXPECT_EQ(hw["disk_size"], -3);
}

class FromMedia : public vorna::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The installer is an own medium and the seed image a shared one, so both lists are needed
        // to find the two names.
        server->seed({{"media", Json::array({{{"id", "iso1"}, {"name", "Ubuntu installer"}}})},
                      {"shared_media", Json::array({{{"id", "seed1"}, {"name", "cidata"}}})}});
    }
    // Parses the body of the first PUT in the log, where it is kept as a string. A null result
    // means that no edit was sent, which the timeout test relies on.
    static Json edit_body() {
        for (const auto& e : server->log()) {
            if (e["method"] == "PUT") return Json::parse(e["body"].get<std::string>());
        }
        return nullptr;
    }
};

TEST_F(FromMedia, WithoutSeedOneRequestAndTheDesktopAtOnce) {
    // An absent and an empty seed must take the same short path. Without the reset the second pass
    // would find two POSTs in the log.
    for (std::optional<std::string> seed : {std::optional<std::string>(), std::optional<std::string>("")}) {
        server->reset();
        auto d = client->create_desktop_from_media(request(seed));
        ASSERT_TRUE(d) << d.error().fmt();
        EXPECT_EQ(d->name, "inst");
        EXPECT_EQ(d->state, "Creating");
        EXPECT_FALSE(d->id.empty());
        EXPECT_EQ(requests(), (std::vector<std::string>{std::string("POST ") + CREATE}));
        EXPECT_TRUE(clock->sleeps.empty());
    }
}

TEST_F(FromMedia, WithSeedWaitsForStoppedThenMountsBothImages) {
    // The creation uses up the first state and the polls the other three, so Stopped arrives at
    // the third poll, with two pauses of 2 s in between.
    server->seed({{"from_media", {{"states", {"Creating", "Creating", "Creating", "Stopped"}}}}});
    auto d = client->create_desktop_from_media(request("seed1"));
    ASSERT_TRUE(d) << d.error().fmt();
    EXPECT_EQ(d->state, "Creating") << "the record is the creation answer's";
    Json created = Json::parse(server->log()[0]["body"].get<std::string>());
    EXPECT_EQ(created["hardware"]["isos"].dump(), R"([{"id":"iso1"},{"id":"seed1"}])");
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s}));

    const std::string id = d->id;
    // The media lists supply the names for the isos entries, and the desktop's info is read before
    // the PUT because the edit sends the existing hardware back along with the new images.
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              std::string("POST ") + CREATE, "GET /api/v4/item/user/desktops",
                              "GET /api/v4/item/user/desktops", "GET /api/v4/item/user/desktops",
                              "GET /api/v4/items/media", "GET /api/v4/items/media/get-shared",
                              "GET /api/v4/item/desktop/" + id + "/get-info", "PUT /api/v4/item/desktop/" + id + "/edit"}));
    Json hw = edit_body()["hardware"];
    EXPECT_EQ(hw["isos"].dump(), R"([{"id":"iso1","name":"Ubuntu installer"},{"id":"seed1","name":"cidata"}])");
    EXPECT_EQ(hw["boot_order"].dump(), R"(["iso"])");
    EXPECT_EQ(hw["disk_bus"], "virtio") << "the rest of the hardware is resent";
}

TEST_F(FromMedia, SeedNotInTheLibraryIsNamedByItsId) {
    server->seed({{"from_media", {{"states", {"Stopped"}}}}});
    // The id is in neither seeded list, so it serves as the name too and the edit still goes out.
    auto d = client->create_desktop_from_media(request("seed-unknown"));
    ASSERT_TRUE(d) << d.error().fmt();
    EXPECT_EQ(edit_body()["hardware"]["isos"][1].dump(), R"({"id":"seed-unknown","name":"seed-unknown"})");
}

TEST_F(FromMedia, DesktopThatNeverStopsTimesOutAndStays) {
    // The last seeded state keeps being reported, so the desktop stays in Creating. The 60 sleeps
    // of 2 s make up the 120 s in the message.
    server->seed({{"from_media", {{"states", {"Creating"}}}}});
    auto d = client->create_desktop_from_media(request("seed1"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), Kind::Timeout);
    EXPECT_EQ(d.error().text().substr(d.error().text().find(" did not")),
              " did not reach state 'Stopped' within 120s (last state: 'Creating')");
    EXPECT_EQ(clock->sleeps.size(), 60u);
    EXPECT_EQ(server->state()["desktops"].size(), 1u) << "nothing is undone";
    EXPECT_TRUE(edit_body().is_null());
}

TEST_F(FromMedia, AnswerWithoutIdWithoutSeedIsTheUnknownRecord) {
    // With no seed image to attach, nothing depends on the id, so its absence is no error and no
    // look-up follows.
    server->seed({{"from_media", {{"answer", "no_id"}}}});
    auto d = client->create_desktop_from_media(request());
    ASSERT_TRUE(d) << d.error().fmt();
    EXPECT_EQ(d->id, "unknown");
    EXPECT_EQ(requests().size(), 1u);
}

// The platform may accept the creation without naming the desktop: the seed image
// must then be attached to the desktop of that name, not waited for under "unknown".
TEST_F(FromMedia, AnswerWithoutIdWithSeedFindsTheDesktopByName) {
    server->seed({{"from_media", {{"answer", "no_id"}, {"states", {"Creating", "Stopped"}}}}});
    auto d = client->create_desktop_from_media(request("seed1"));
    ASSERT_TRUE(d) << d.error().fmt();
    Json listed = server->state()["desktops"];
    ASSERT_EQ(listed.size(), 1u);
    const std::string id = listed[0]["id"];
    EXPECT_EQ(d->id, id);
    EXPECT_EQ(requests().back(), "PUT /api/v4/item/desktop/" + id + "/edit");
    EXPECT_EQ(edit_body()["hardware"]["isos"][1]["id"], "seed1");
}

TEST_F(FromMedia, AnswerWithoutIdAndNoSuchDesktopFailsWithoutWaiting) {
    // Attaching needs exactly one desktop named inst: none leaves no target, and two leave no way
    // to tell which is the new one.
    struct Case {
        Json desktops;
        const char* why;
    } cases[] = {
        {Json::array(), "no desktop of that name is listed"},
        {Json::array({{{"id", "a"}, {"name", "inst"}}, {{"id", "b"}, {"name", "inst"}}}),
         "several desktops of that name are listed"},
    };
    for (const auto& c : cases) {
        server->reset();
        server->seed({{"desktops", c.desktops}, {"from_media", {{"answer", "no_id_unlisted"}}}});
        auto d = client->create_desktop_from_media(request("seed1"));
        ASSERT_FALSE(d) << c.why;
        EXPECT_EQ(d.error().kind(), Kind::Other);
        EXPECT_EQ(d.error().text(), std::string("The platform created desktop 'inst' without giving its id, and ") +
                                        c.why + ": the seed image was not attached");
        EXPECT_EQ(requests().size(), 2u) << "one creation and one look-up, no wait";
        EXPECT_TRUE(clock->sleeps.empty());
    }
}

TEST_F(FromMedia, RefusalsPassThrough) {
    FromMediaRequest r = request();
    r.media_id = "nope";
    auto d = client->create_desktop_from_media(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().status(), 404);
    // The scripted answer has status 200, but its body is an array instead of an object. The 500
    // is therefore the client's own status for an unusable answer.
    server->script("POST", CREATE, answers(200, Json::array({1})));
    d = client->create_desktop_from_media(request());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().status(), 500);
    EXPECT_EQ(d.error().text(), std::string("Invalid response format from ") + CREATE);
}

}  // namespace
