/*
 * Checks the client's media calls: merging the own and the shared list, finding a medium by name,
 * adding and deleting, and reading install profiles and ready disks. The tests seed the server
 * with lists and with a failure per source, then compare the results and the requests sent. A
 * merged list records a failed source in its missing member, and whole_media turns such a list
 * into an error for callers that need it complete. The search by name reports a failed source as
 * an error too.
 */
#include <gtest/gtest.h>

#include "platform_fixture.hpp"

using vorna::Error;
using vorna::Json;
using vorna::Media;
using Kind = Error::Kind;

namespace {

class MediaEndpoints : public vorna::test::PlatformTest {
protected:
    static Json medium(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}}; }
    // "id:name:owned" of every medium, in order.
    static std::vector<std::string> listed(const std::vector<Media>& media) {
        // One flat string per medium lets a single comparison check order, names and ownership
        // together.
        std::vector<std::string> out;
        for (const auto& m : media) out.push_back(m.id + ":" + m.name + (m.owned ? ":own" : ":shared"));
        return out;
    }
};

TEST_F(MediaEndpoints, OwnAndSharedListsAreMergedOwnFirstAndSortedByName) {
    // The id m1 is in both lists and the own entry wins. The entries with an empty or missing id
    // are dropped, so seven seeded media become four. Case is ignored in sorting: beta and Beta
    // tie, and the own one goes first.
    server->seed({{"media", Json::array({medium("m1", "Zeta"), medium("m3", "beta")})},
                  {"shared_media", Json::array({medium("m1", "Zeta shared"), medium("m2", "alpha"), medium("", "no id"),
                                                {{"name", "missing id"}}, medium("m4", "Beta")})}});
    auto r = client->get_media();
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(listed(r->media), (std::vector<std::string>{"m2:alpha:shared", "m3:beta:own", "m4:Beta:shared",
                                                          "m1:Zeta:own"}));
    EXPECT_FALSE(r->missing);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v4/items/media", "GET /api/v4/items/media/get-shared"}));
}

TEST_F(MediaEndpoints, FailingSources) {
    // A source the deployment does not have (404) leaves a whole list of the other; one
    // that failed otherwise leaves a list that says what it lacks.
    const Json own = Json::array({medium("o1", "own one")});
    const Json shared = Json::array({medium("s1", "shared b"), medium("s2", "shared a")});
    // Kind::Other marks the cases that succeed, since no failing case expects it. A 401 or a
    // dropped connection ends the whole call, and if it hits the own list, the shared one is not
    // asked. When both sources fail with other statuses, the error has status 404, even for 403
    // and 403.
    struct Case {
        Json failures;
        std::vector<std::string> media;  // when it succeeds
        Kind kind;                       // when it fails
        int status;                      // when it fails; when it succeeds, the missing source's (0: none)
        bool shared_asked;
    } cases[] = {
        {{{"own", 404}}, {"s2:shared a:shared", "s1:shared b:shared"}, Kind::Other, 0, true},
        {{{"shared", 404}}, {"o1:own one:own"}, Kind::Other, 0, true},
        {{{"shared", 500}}, {"o1:own one:own"}, Kind::Other, 500, true},
        {{{"own", 403}}, {"s2:shared a:shared", "s1:shared b:shared"}, Kind::Other, 403, true},
        {{{"own", 503}, {"shared", 404}}, {}, Kind::Http, 404, true},
        {{{"shared", 401}}, {}, Kind::Http, 401, true},
        {{{"own", 401}}, {}, Kind::Http, 401, false},
        {{{"own", 403}, {"shared", 403}}, {}, Kind::Http, 404, true},
        {{{"own", "drop"}}, {}, Kind::Network, 0, false},
        {{{"shared", "drop"}}, {}, Kind::Network, 0, true},
    };
    for (const auto& c : cases) {
        // The log has to start empty for each case, because its first and last entries are checked
        // below.
        server->reset();
        server->seed({{"media", own}, {"shared_media", shared}, {"media_failures", c.failures}});
        auto r = client->get_media();
        const auto sent = requests();
        EXPECT_EQ(sent.front(), "GET /api/v4/items/media");
        // If the client stopped after the own list, the last request is still that list's path and
        // the comparison gives false.
        EXPECT_EQ(sent.back() == "GET /api/v4/items/media/get-shared", c.shared_asked) << c.failures.dump();
        if (c.kind == Kind::Other) {
            ASSERT_TRUE(r) << c.failures.dump() << ": " << r.error().fmt();
            EXPECT_EQ(listed(r->media), c.media) << c.failures.dump();
            // The same result is passed through whole_media: after a 404 the list comes back
            // unchanged, while after a 403 or 500 it becomes an error with that status.
            auto whole = vorna::vornavdi::whole_media(r);
            if (c.status == 0) {
                EXPECT_FALSE(r->missing) << c.failures.dump();
                ASSERT_TRUE(whole) << c.failures.dump();
                EXPECT_EQ(listed(*whole), c.media) << c.failures.dump();
            } else {
                ASSERT_TRUE(r->missing) << c.failures.dump();
                ASSERT_FALSE(whole) << c.failures.dump();
                EXPECT_EQ(whole.error().kind(), Kind::Http) << c.failures.dump();
                EXPECT_EQ(whole.error().status(), c.status) << c.failures.dump();
                // Exactly one source failed in the cases that get here, so the key present in
                // failures decides which path the message must name.
                const std::string source = c.failures.contains("own") ? "GET /api/v4/items/media:"
                                                                      : "GET /api/v4/items/media/get-shared:";
                EXPECT_TRUE(whole.error().text().starts_with("the media list is incomplete: " + source))
                    << whole.error().text();
            }
        } else {
            ASSERT_FALSE(r) << c.failures.dump();
            EXPECT_EQ(r.error().kind(), c.kind) << c.failures.dump();
            // The dropped connections carry 0 in the table, which here means that the status is
            // not compared.
            if (c.status != 0) EXPECT_EQ(r.error().status(), c.status) << c.failures.dump();
        }
    }
}

TEST_F(MediaEndpoints, BothSourcesRefusedNamesBothPaths) {
    server->seed({{"media_failures", {{"own", 404}, {"shared", 404}}}});
    auto r = client->get_media();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http);
    EXPECT_EQ(r.error().status(), 404);
    EXPECT_EQ(r.error().text(),
              "Unable to fetch media from any known endpoint. Tried: /api/v4/items/media (404), "
              "/api/v4/items/media/get-shared (404)");
}

TEST_F(MediaEndpoints, FindByExactNameAndReferences) {
    // The two names differ only in case, and a trailing blank in the search finds nothing: names
    // are neither folded nor trimmed.
    server->seed({{"media", Json::array({medium("a", "iso-a"), medium("A", "iso-A")})}});
    auto found = client->find_media_by_name("iso-A");
    ASSERT_TRUE(found) << found.error().fmt();
    // There are two levels to check: the outer result says whether the lists could be read, the
    // inner optional whether the name is in them.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->id, "A");
    auto none = client->find_media_by_name("iso-A ");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto all = client->get_media();
    ASSERT_TRUE(all);
    EXPECT_EQ(vorna::vornavdi::media_ref(all->media, "a").dump(), R"({"id":"a","name":"iso-a"})");
    // An id that is not in the list is used as its own name, so a reference can still be built.
    EXPECT_EQ(vorna::vornavdi::media_ref(all->media, "zz").dump(), R"({"id":"zz","name":"zz"})");

    // A list that lacks the shared media cannot say that no media has the name.
    server->seed({{"media_failures", {{"shared", 502}}}});
    auto partial = client->find_media_by_name("nowhere");
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().status(), 502);

    server->seed({{"media_failures", {{"own", 401}}}});
    // The name iso-a was found in the own list before, yet the refused token must surface as an
    // error and not as an empty result.
    auto refused = client->find_media_by_name("iso-a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 401);
}

TEST_F(MediaEndpoints, AddFromUrlSendsThePrivateIsoRequest) {
    ASSERT_TRUE(client->add_media_from_url("debian.iso", "https://mirror.test/debian.iso", std::nullopt));
    ASSERT_TRUE(client->add_media_from_url("other.iso", "https://mirror.test/o.iso", std::string("notes")));
    Json log = server->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/api/v4/item/media");
    // The body is compared as raw text, which fixes the order of its members. The absent
    // description is sent as an empty string, and the four false entries under allowed keep the
    // medium private.
    EXPECT_EQ(log[0]["body"],
              R"({"name":"debian.iso","description":"","allowed":{"groups":false,"users":false,"categories":false,)"
              R"("roles":false},"kind":"iso","url":"https://mirror.test/debian.iso","hypervisors_pools":["default"]})");
    EXPECT_EQ(Json::parse(log[1]["body"].get<std::string>())["description"], "notes");
    EXPECT_EQ(server->state()["media"].size(), 2u);

    // The URL differs from the first one, so it is the name alone that clashes.
    auto clash = client->add_media_from_url("debian.iso", "https://mirror.test/again.iso", std::nullopt);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().status(), 409) << "callers tell a name clash apart by its status";
}

TEST_F(MediaEndpoints, DeletionLogsAndPassesRefusalsOn) {
    Json busy = medium("busy", "in use");
    // This member makes the server answer the DELETE of this medium with the given status and
    // detail.
    busy["_delete_refusal"] = {{"status", 409}, {"detail", "Media is attached to a desktop"}};
    server->seed({{"media", Json::array({medium("m1", "one"), busy})}});
    // Both results are declared outside the lambda so that they can be asserted after the log is
    // captured. A failing ASSERT inside it would leave only the lambda, not the test.
    vorna::Status gone, refused;
    const std::string err = vorna::test::debug_log_of([&] {
        gone = client->delete_media("m1");
        refused = client->delete_media("busy");
    });
    ASSERT_TRUE(gone) << gone.error().fmt();
    EXPECT_NE(err.find("DEBUG vorna.vornavdi: Deleting media: m1\n"), std::string::npos) << err;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 409);
    // The text puts method and path in front of the platform's own detail.
    EXPECT_EQ(refused.error().text(), "DELETE /api/v4/item/media/busy: Media is attached to a desktop");
    EXPECT_EQ(requests()[0], "DELETE /api/v4/item/media/m1");
    ASSERT_EQ(server->state()["media"].size(), 1u);
}

TEST_F(MediaEndpoints, InstallProfilesSortedAndReadyDisksInPlatformOrder) {
    // The profile without any id is dropped, and xml_id serves where id is absent. Sorting ignores
    // case, giving alpine, Debian, windows 11, where byte order would put Debian first. The disks
    // keep the platform's order, s2 before s1.
    server->seed({{"installs", Json::array({{{"id", "win11"}, {"name", "windows 11"}},
                                            {{"name", "no id at all"}},
                                            {{"xml_id", "deb"}, {"name", "Debian"}},
                                            {{"id", "alp"}, {"name", "alpine"}}})},
                  {"ready_storage", Json::array({{{"id", "s2"}, {"domains", Json::array({{{"id", "d1"}}})}},
                                                 {{"id", "s1"}}})}});
    auto profiles = client->get_media_installs();
    ASSERT_TRUE(profiles) << profiles.error().fmt();
    std::vector<std::string> ids;
    for (const auto& p : *profiles) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"alp", "deb", "win11"}));

    auto disks = client->get_ready_storage();
    ASSERT_TRUE(disks) << disks.error().fmt();
    ASSERT_EQ(disks->size(), 2u);
    EXPECT_EQ((*disks)[0].id, "s2");
    EXPECT_EQ((*disks)[0].domain_ids, (std::vector<std::string>{"d1"}));
    EXPECT_EQ((*disks)[1].id, "s1");

    server->script("GET", "/api/v4/items/storage/get-ready", answers(200, Json::array({{{"id", "x"}}})));
    disks = client->get_ready_storage();
    ASSERT_TRUE(disks);
    EXPECT_EQ(disks->size(), 1u) << "a bare array is the list";
    EXPECT_EQ(requests().back(), "GET /api/v4/items/storage/get-ready");
}

}  // namespace
