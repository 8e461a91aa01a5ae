// The template helpers against the stand-in platform, with the download poll on the
// fake clock: installer and seed media found, reused or waited for, never replaced, and a
// seed of another URL refused; the install-profile choice and its fallback; the promotion's
// disk check.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/template/helpers.hpp"
#include "cli/media/media.hpp"
#include "cli_platform_fixture.hpp"

using vorna::Json;
using vorna::Media;
using vorna::cli::Exit;
namespace tpl = vorna::cli::template_;

namespace {

// iso() passes this URL on each call, so a record seeded with it is a match and one seeded with
// any other is a mismatch.
constexpr const char* URL = "https://mirror.example/fedora-42.iso";
// Method and path joined by a space, the form in which requests() reports a call. One lookup of
// one name reads this list first and the shared list second, and the exact request list in the
// first test depends on that order.
constexpr const char* MEDIA = "GET /api/v4/items/media";
constexpr const char* SHARED = "GET /api/v4/items/media/get-shared";
// The path has "item" in the singular, unlike the two list reads, so a registration can't be
// mistaken for a read when requests are compared as strings.
constexpr const char* REGISTER = "POST /api/v4/item/media";

// Kept at file scope and set to zero in SetUp. A test that loops over cases must also zero it in
// each round, because SetUp runs once per test and not once per case.
std::size_t polls = 0;

// Runs the template helpers against the fake server and clock inherited from the base fixture.
// iso() flattens the nested result of an ensure call into plain fields, and lookups() reduces the
// request log to what a call sent beyond reading the lists.
class TemplateHelpers : public vorna::test::CliPlatformTest {
protected:
    // The base set-up runs first, and the hook is then put on the inherited clock.
    void SetUp() override {
        CliPlatformTest::SetUp();
        polls = 0;
        // A pause between two reads of a download's media list.
        clock->on_sleep = [this](std::size_t) {
            // Only pauses of exactly five seconds count; a sleep of another length leaves the
            // count alone. The hook reads the newest recorded sleep, so the clock must have stored
            // the sleep before it calls the hook.
            if (clock->sleeps.back() == std::chrono::seconds(5)) ++polls;
        };
    }

    // The media of an ensure call, with what it printed; fails the test on anything else.
    struct Ensured {
        // Set only when the call succeeded with a media. It stays empty both for an error and for
        // an exit, and then error and exited tell which of the two it was.
        std::optional<Media> media;
        bool registered = false;  // by this call
        // True when the helper ended with an Exit instead of an error. In that case error stays
        // empty, and the reason is to be found in printed.err.
        bool exited = false;
        std::string error;
        Printed printed;
    };
    // Runs ensure_iso_media for the installer URL and sorts its three outcomes into one struct.
    // The timeout is in seconds, as the "within 0s" message for a zero shows, and the waiting
    // passes on the fake clock.
    Ensured iso(const std::string& name, double timeout = 1800) {
        auto s = session(true);
        Ensured e;
        // The lambda fills the other fields while the output is being captured; printed itself is
        // assigned only after the lambda has returned, so the lambda must not rely on it.
        e.printed = printed([&] {
            // The order of the checks matters: the result may be dereferenced only once it is
            // known to hold no error, and the variant may be read as EnsuredMedia only once Exit
            // is ruled out.
            auto r = tpl::ensure_iso_media(s, name, URL, "installer", timeout);
            if (!r) {
                e.error = r.error().fmt();
            } else if (std::holds_alternative<Exit>(*r)) {
                e.exited = true;
            } else {
                e.media = std::get<tpl::EnsuredMedia>(*r).media;
                e.registered = std::get<tpl::EnsuredMedia>(*r).registered;
            }
        });
        return e;
    }
    // Drops the two list reads and returns the remaining requests in the order they were sent. An
    // empty result therefore shows that nothing was registered or deleted, whatever number of
    // reads the call needed.
    static std::vector<std::string> lookups() {
        std::vector<std::string> out;
        for (const auto& r : requests()) {
            if (r != MEDIA && r != SHARED) out.push_back(r);
        }
        return out;
    }
};

}  // namespace

// The requests are compared as a whole list here, not through lookups(), because the number and
// order of the reads are the point: two names times two lists gives four.
TEST_F(TemplateHelpers, IsoMediaIsLookedUpWithoutAndWithTheSuffix) {
    // Found under the name with ".iso" appended, downloaded (in capitals): reused, no wait.
    server->seed({{"media", {{{"id", "m1"}, {"name", "fedora-42.iso"}, {"status", "DOWNLOADED"}, {"url", URL}}}}});
    auto e = iso("fedora-42");
    ASSERT_TRUE(e.media) << e.error << e.printed.err;
    EXPECT_EQ(e.media->id, "m1");
    EXPECT_FALSE(e.registered);
    EXPECT_EQ(e.printed.out, std::string("  URL: ") + URL + "\n\u2713 Reusing existing media 'fedora-42.iso' (id: m1)\n");
    // Two lookups (each reads both lists), nothing registered.
    EXPECT_EQ(requests(), (std::vector<std::string>{MEDIA, SHARED, MEDIA, SHARED}));

    // A name given with ".ISO" is looked up without it first; missing, it is registered as given.
    server->reset();
    // The reset above matters for the log positions used below, which count from the first request
    // of this second call.
    server->seed({{"media", Json::array()}});
    e = iso("Fedora-42.ISO");
    ASSERT_TRUE(e.media) << e.error << e.printed.err;
    EXPECT_EQ(e.media->name, "Fedora-42.ISO");
    EXPECT_TRUE(e.registered);
    EXPECT_NE(e.printed.out.find("\u2713 No existing media \u2014 will register\n"), std::string::npos);
    EXPECT_EQ(lookups(), std::vector<std::string>{REGISTER});
    EXPECT_EQ(server->log()[0]["path"], "/api/v4/items/media");
    // The two names are each looked up in two lists, which fills log entries 0 to 3, so the
    // registration is entry 4. Another name tried, or one list fewer, would move it.
    Json body = Json::parse(server->log()[4]["body"].get<std::string>());
    EXPECT_EQ(body["name"], "Fedora-42.ISO");
    EXPECT_EQ(body["url"], URL);
}

// Covers both ends of a wait: the download completes, or the time runs out.
TEST_F(TemplateHelpers, AMediaUnderWayIsFollowedToItsEnd) {
    server->seed({{"media",
                   {{{"id", "m1"}, {"name", "fedora-42"}, {"status", "Downloading"}, {"url", URL},
                     {"_status_sequence",
                      {"Downloading", "Downloading", {{"status", "Downloading"}, {"progress", "40%"}}, "Downloaded"}}}}}});
    auto e = iso("fedora-42");
    ASSERT_TRUE(e.media) << e.error;
    EXPECT_NE(e.printed.out.find("\u2713 Found existing media 'fedora-42' (status: Downloading)\n"), std::string::npos);
    EXPECT_NE(e.printed.out.find("\u2713 Downloaded: fedora-42\n"), std::string::npos);
    // The four seeded states are used up one per read. The lookup takes the first and the wait's
    // first read the second; then comes a pause, the read at 40%, another pause, and the read that
    // says "Downloaded". Four reads with two pauses give 2.
    EXPECT_EQ(polls, 2u);
    EXPECT_FALSE(e.registered);  // it was there before

    // A zero timeout reads once and gives the timeout back unprinted.
    server->seed({{"media", {{{"id", "m1"}, {"name", "fedora-42"}, {"status", "Downloading"}, {"url", URL}}}}});
    // The record has no status sequence this time, so it stays at "Downloading" and only the
    // timeout can end the wait.
    e = iso("fedora-42", 0);
    EXPECT_FALSE(e.media);
    EXPECT_EQ(e.error, "timeout: media 'm1' did not reach 'Downloaded' within 0s");
    // Only the short line is printed. The full sentence, with the id and the limit, comes back in
    // the error for the caller to use.
    EXPECT_EQ(e.printed.err, "\u2717 Timed out\n");
}

TEST_F(TemplateHelpers, AFoundInstallerIsReusedOrWaitedOnAndNeverDeleted) {
    // Found media serve whatever URL their record tells, or none; a failed one is waited
    // on and the wait reports the failure at once. Nothing is deleted or registered, for
    // the user's own media and for shared ones alike.
    const Json other = {{"id", "m1"}, {"name", "fedora-42"}, {"status", "Downloaded"},
                        {"url", "https://mirror.example/fedora-41.iso"}};
    // The records are derived from one another by copying, so the order of these lines matters:
    // failed starts from the one without a URL, refused from failed, and shared_failed from the
    // one with the matching URL. The id and name are the same in all of them.
    Json unknown = other;
    unknown.erase("url");
    Json same = other;
    same["url"] = URL;
    Json failed = unknown;
    failed["status"] = "DownloadFailed";
    failed["progress"] = "0%";
    Json refused = failed;  // one whose deletion the platform would refuse: never asked
    refused["status"] = "Failed";
    // The refusal would only come into play if a DELETE were sent. The case expects the same
    // outcome as the plain failed one, with no such request in the log.
    refused["_delete_refusal"] = {{"status", 403}, {"detail", "not yours"}};
    Json shared_failed = same;
    shared_failed["status"] = "DownloadFailed";
    struct Case {
        const char* what;
        const char* list;  // "media" (the user's own) or "shared_media"
        Json media;
        const char* failure;  // null: reused; else how the wait's error begins
    } cases[] = {
        {"own, from another URL", "media", other, nullptr},
        {"own, from a URL the platform does not say", "media", unknown, nullptr},
        {"own, from this URL", "media", same, nullptr},
        {"shared, from another URL", "shared_media", other, nullptr},
        {"shared, from this URL", "shared_media", same, nullptr},
        {"own, download failed", "media", failed, "media 'fedora-42' download failed (status: DownloadFailed)"},
        {"own, download failed, deletion refused", "media", refused,
         "media 'fedora-42' download failed (status: Failed)"},
        {"shared, download failed", "shared_media", shared_failed,
         "media 'fedora-42' download failed (status: DownloadFailed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        server->seed({{"media", Json::array()}, {"shared_media", Json::array()}});
        // This call names a single list, so the other keeps the empty array seeded just before.
        // The media can then be found in one source only.
        server->seed({{c.list, Json::array({c.media})}});
        polls = 0;
        auto e = iso("fedora-42");
        EXPECT_EQ(lookups(), std::vector<std::string>{});  // no DELETE, no registration
        EXPECT_FALSE(e.exited);
        // A reused media needs no wait, and a failed one ends the wait at its first read, before
        // any five-second pause.
        EXPECT_EQ(polls, 0u);
        if (c.failure == nullptr) {
            ASSERT_TRUE(e.media) << e.error << e.printed.err;
            EXPECT_EQ(e.media->id, "m1");
            EXPECT_FALSE(e.registered);
            EXPECT_NE(e.printed.out.find("\u2713 Reusing existing media 'fedora-42' (id: m1)\n"), std::string::npos)
                << e.printed.out;
            EXPECT_EQ(e.printed.err, "");
        } else {
            EXPECT_FALSE(e.media);
            // Only the start and, below, the end of the message are pinned. The text between them
            // may vary with the record, such as the sentence on a transfer that had already
            // started, which another test compares in full.
            EXPECT_TRUE(e.error.starts_with(c.failure)) << e.error;
            EXPECT_NE(e.printed.out.find("\u2713 Found existing media 'fedora-42' (status: " +
                                         c.media["status"].get<std::string>() + ")\n"),
                      std::string::npos)
                << e.printed.out;
            // Every rerun would find the same record: after why it failed, which it is and
            // how to clear it.
            EXPECT_EQ(e.printed.err, "\u2717 Download failed\n");
            EXPECT_TRUE(e.error.ends_with(
                "\nMedia 'fedora-42' (id: m1) stays in the library as a failed download, and a run that looks for it "
                "finds it again. Delete it first with `vorna media delete m1` (or from the VornaVDI Media tab)."))
                << e.error;
        }
    }
}

// Each record is tried through both entry points, so the template's seed and the import's seed
// must give the same result and the same text.
TEST_F(TemplateHelpers, ASeedFromAnotherKnownUrlStopsTheRunAndStays) {
    // A seed is its URL's content: one found whose record tells another URL stops the
    // run before anything is made, and is left in place; one whose record does not tell
    // is reused. The import's seed, looked up as an ISO, is held to the same.
    const std::string wanted = "https://seeds.example/new.iso";
    const Json old = {{"id", "m6"}, {"name", "box-seed"}, {"status", "Downloaded"},
                      {"url", "https://seeds.example/old.iso"}};
    Json unknown = old;
    unknown.erase("url");
    // An empty URL counts as one the platform does not tell, just like a missing key, so this
    // record is reused and not refused.
    Json empty = old;
    empty["url"] = "";
    Json same = old;
    same["url"] = wanted;
    // Both reasons to object apply to this record. The expected result is the refusal, so the URL
    // is judged before the status: nothing waits on a seed that would be the wrong one anyway.
    Json old_failed = old;
    old_failed["status"] = "DownloadFailed";
    // Compared in full and shared by all stopping cases, so the wording may not depend on the list
    // the seed was found in, on its status or on the entry point.
    const std::string refusal =
        "\u2717 Seed media 'box-seed' (id: m6) was registered from another URL\n"
        "It is not the seed this run needs, and it is left as it is. Delete it with `vorna media delete m6` (or from "
        "the VornaVDI Media tab) and run this again.\n";
    struct Case {
        const char* what;
        const char* list;
        Json media;
        bool stops;
    } cases[] = {
        {"own, from another URL", "media", old, true},
        {"own, from another URL, download failed", "media", old_failed, true},
        {"shared, from another URL", "shared_media", old, true},
        {"own, from a URL the platform does not say", "media", unknown, false},
        {"own, with an empty URL", "media", empty, false},
        {"own, from this URL", "media", same, false},
    };
    auto s = session(true);
    for (const auto& c : cases) {
        // The two calls reach the same record by different arguments: ensure_iso_media gets the
        // media name "box-seed" itself, while ensure_seed_media gets "box" and derives that name
        // from it.
        for (const bool as_iso : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (as_iso ? ", looked up as an ISO" : ""));
            server->reset();
            server->seed({{"media", Json::array()}, {"shared_media", Json::array()}});
            server->seed({{c.list, Json::array({c.media})}});
            std::optional<std::variant<tpl::EnsuredMedia, Exit>> got;
            auto p = printed([&] {
                auto r = as_iso ? tpl::ensure_iso_media(s, "box-seed", wanted, "seed", 600, tpl::MediaRole::Seed)
                                : tpl::ensure_seed_media(s, "box", wanted);
                // An ASSERT inside a lambda leaves only the lambda, not the test. The check that
                // got has a value, after the capture, is what stops the test if this one failed.
                ASSERT_TRUE(r) << r.error().fmt();
                got = *r;
            });
            ASSERT_TRUE(got);
            EXPECT_EQ(lookups(), std::vector<std::string>{});  // no DELETE, no registration
            if (c.stops) {
                ASSERT_TRUE(std::holds_alternative<Exit>(*got));
                EXPECT_EQ(std::get<Exit>(*got).code, 1);
                EXPECT_EQ(p.err, refusal);
            } else {
                ASSERT_TRUE(std::holds_alternative<tpl::EnsuredMedia>(*got)) << p.err;
                EXPECT_EQ(std::get<tpl::EnsuredMedia>(*got).media.id, "m6");
                EXPECT_FALSE(std::get<tpl::EnsuredMedia>(*got).registered);
                EXPECT_EQ(p.err, "");
            }
        }
    }

    // A seed whose download failed, from no URL the record tells, is waited on: the wait
    // reports the failure at once, and the media stays.
    server->reset();
    server->seed(
        {{"media", {{{"id", "m7"}, {"name", "box-seed"}, {"status", "Failed"}}}}, {"shared_media", Json::array()}});
    // The result starts as a success holding Exit{0}, so the check for a failure below can pass
    // only if the call really replaced it.
    vorna::Result<std::variant<tpl::EnsuredMedia, Exit>> r = Exit{0};
    auto p = printed([&] { r = tpl::ensure_seed_media(s, "box", wanted); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().fmt().starts_with("media 'box-seed' download failed (status: Failed)")) << r.error().fmt();
    // The same "stale" line is printed for a failed seed as for one still downloading. What tells
    // them apart is the outcome of the wait that follows.
    EXPECT_NE(p.out.find("\u2713 Found stale seed media 'box-seed' (status: Failed)."), std::string::npos) << p.out;
    EXPECT_EQ(lookups(), std::vector<std::string>{});
}

// A 404 is treated as a source the deployment does not have, and the lookup goes on with the other
// one. Any other failing status tried here ends the run with Exit, before a registration could be
// sent.
TEST_F(TemplateHelpers, ALookupOnAListThatLacksASourceFindsNothing) {
    // A source that fails with another status than 404 leaves a list that cannot tell
    // "not there": the lookup fails, nothing is registered, and a media that exists is
    // never registered again (which the platform would refuse as a name taken).
    const Json installer = Json::array({{{"id", "m1"}, {"name", "fedora-42"}, {"status", "Downloaded"}}});
    const std::string incomplete =
        "\u2717 Failed to look up existing media\nHTTP 500: the media list is incomplete: GET /api/v4/items/media: "
        "Media list unavailable\n";
    const Json none = Json::array();
    struct Case {
        const char* what;
        Json own, shared;
        // Keyed by source. An array is used up one entry per read, with null letting a read
        // through: {null, 500} answers the lookup of "fedora-42" and fails that of
        // "fedora-42.iso". A bare number is a status without such a sequence.
        Json failures;
        const char* id;  // reused; null: Exit{1}
        std::string err;
    } cases[] = {
        {"own media fail once", installer, none, {{"own", Json::array({500})}}, nullptr, incomplete},
        {"own media fail at the name with \".iso\"", none, none, {{"own", Json::array({nullptr, 500})}}, nullptr,
         incomplete},
        {"shared media fail", none, none, {{"shared", 503}}, nullptr,
         "\u2717 Failed to look up existing media\nHTTP 503: the media list is incomplete: GET "
         "/api/v4/items/media/get-shared: Media list unavailable\n"},
        {"a deployment without shared media", installer, none, {{"shared", 404}}, "m1", ""},
        {"a deployment without own media", none, installer, {{"own", 404}}, "m1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        server->seed({{"media", c.own}, {"shared_media", c.shared}, {"media_failures", c.failures}});
        auto e = iso("fedora-42");
        // Compared in full, so the two 404 cases also show that a missing source is passed over
        // without a message.
        EXPECT_EQ(e.printed.err, c.err);
        if (c.id == nullptr) {
            // The helper has already printed the reason here and returns Exit, not an error. The
            // same list failure during a wait is handed back as an error instead, as the next test
            // shows.
            EXPECT_TRUE(e.exited) << e.error;
            EXPECT_EQ(lookups(), std::vector<std::string>{});
        } else {
            ASSERT_TRUE(e.media) << e.error << e.printed.err;
            EXPECT_EQ(e.media->id, c.id);
        }
    }
}

TEST_F(TemplateHelpers, AFailedPollOfTheWaitIsNoDisappearance) {
    // The null lets the lookup's read through, so the media is found; the 500 then hits the first
    // read of the wait.
    server->seed({{"media", {{{"id", "m1"}, {"name", "fedora-42"}, {"status", "Downloading"}}}},
                  {"media_failures", {{"own", Json::array({nullptr, 500})}}}});
    auto e = iso("fedora-42");
    EXPECT_FALSE(e.media);
    // The error is the list's own failure. Taking the incomplete list at its word would mean
    // reporting that the media had vanished while it may still be downloading.
    EXPECT_EQ(e.error, "HTTP 500: the media list is incomplete: GET /api/v4/items/media: Media list unavailable");
    EXPECT_EQ(e.printed.err, "\u2717 Download check failed\n");
}

TEST_F(TemplateHelpers, PlatformTextStaysOnItsLineAndTheIdIsOneShellArgument) {
    // A name that would add a line of its own, and an id that would run a command of its
    // own when the hint is pasted.
    const std::string name = "fedora-42\n  ID   : m-mine";
    // The spaces, the semicolon, the tilde and the hash all mean something to a shell, so the id
    // has to appear in single quotes wherever it is part of a command. A plain id such as "m1" is
    // printed without quotes in the other tests.
    const std::string id = "x; rm -rf ~ #";
    server->seed({{"media", {{{"id", id}, {"name", "fedora-42"}, {"status", "Failed"}, {"progress", "3%"}}}}});
    auto e = iso("fedora-42");
    EXPECT_EQ(e.printed.err, "\u2717 Download failed\n");
    // The id appears twice in different forms: as it is in the description, and quoted in the
    // command to paste. The 3% progress brings in the sentence about a transfer that broke
    // part-way.
    EXPECT_EQ(e.error,
              "media 'fedora-42' download failed (status: Failed). It had started, so the transfer broke part-way "
              "\u2014 retrying may work.\nMedia 'fedora-42' (id: x; rm -rf ~ #) stays in the library as a failed "
              "download, and a run that looks for it finds it again. Delete it first with `vorna media delete 'x; rm "
              "-rf ~ #'` (or from the VornaVDI Media tab).");

    auto s = session(true);
    server->seed(
        {{"media", {{{"id", id}, {"name", "box-seed"}, {"status", "Downloaded"}, {"url", "https://o/a.iso"}}}}});
    // The result is dropped on purpose, since only the printed hint matters here: the two URLs
    // differ, so the call takes the refusal path.
    auto p = printed([&] { (void)tpl::ensure_seed_media(s, "box", "https://o/b.iso"); });
    EXPECT_NE(p.err.find("Delete it with `vorna media delete 'x; rm -rf ~ #'` (or"), std::string::npos) << p.err;

    Media kept;
    kept.name = name;
    kept.id = id;
    // The false is the registered flag, marking the media as found and not made by this run, which
    // is what the "Keeping media" line is about.
    p = printed([&] { EXPECT_TRUE(tpl::keep_found_media({kept, false}, "build")); });
    // The line break in the name becomes one replacement character and the two spaces after it
    // stay, so the forged "ID" text remains part of the quoted name.
    EXPECT_EQ(p.out,
              "Keeping media 'fedora-42\uFFFD  ID   : m-mine': this build found it in the library and did not "
              "download it. Remove it with `vorna media delete 'x; rm -rf ~ #'` when nothing needs it.\n");
}

// Calls the check directly with a library already in hand, so neither a session nor the server is
// involved, and the names passed in decide which records count.
TEST_F(TemplateHelpers, TheSeedCheckLooksUpOnlyTheNamesTheRunUses) {
    const std::string wanted = "https://seeds.example/new.iso";
    // Stored with the ".iso" suffix and another URL, so it can stop a run only if that run also
    // looks for the suffixed name.
    const Media other{.id = "m6", .name = "box-seed.iso", .url = "https://seeds.example/old.iso"};
    Media same = other;
    same.name = "box-seed";
    same.url = wanted;
    struct Case {
        const char* what;
        std::vector<Media> library;
        std::vector<std::string> names;
        bool stops;
    } cases[] = {
        {"a template's seed: its one name", {other}, {tpl::seed_media_name("box")}, false},
        {"an ISO's seed: with \".iso\" too", {other}, tpl::iso_media_names("box-seed"), true},
        {"the first name found decides", {same, other}, tpl::iso_media_names("box-seed"), false},
    };
    // In the first case the only name is "box-seed", which the library lacks, so nothing stops. In
    // the second "box-seed.iso" matches and its URL differs, so it does. In the third "box-seed"
    // matches with the wanted URL, and the conflicting suffixed record is not consulted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Exit> r;
        auto p = printed([&] { r = tpl::refuse_other_seed_first(c.library, c.names, wanted); });
        EXPECT_EQ(r.has_value(), c.stops);
        // Text on the error stream must appear exactly when the run is stopped.
        EXPECT_EQ(p.err.empty(), !c.stops) << p.err;
    }
}

// Follows the three ways a seed can be obtained: registered, waited for, or reused at once. All of
// them end with a media of the same name.
TEST_F(TemplateHelpers, SeedMedia) {
    auto s = session(true);
    struct Case {
        const char* what;
        Json media;
        const char* line;
        // For the stale seed the three states go to the lookup, the wait's first read and the read
        // after one pause, hence 1.
        std::size_t polls;
    } cases[] = {
        {"missing: registered", Json::array(), "\u2713 No existing seed media \u2014 will register\n", 0},
        {"stale: kept and waited for",
         {{{"id", "m5"}, {"name", "box-seed"}, {"status", "Downloading"}, {"url", "https://seeds.example/box.iso"},
           {"_status_sequence", {"Downloading", "Downloading", "Downloaded"}}}},
         "\u2713 Found stale seed media 'box-seed' (status: Downloading). Delete it from the Media tab if the download "
         "is stuck.\n",
         1},
        {"downloaded: reused",
         {{{"id", "m6"}, {"name", "box-seed"}, {"status", "downloaded"}, {"url", "https://seeds.example/box.iso"}}},
         "\u2713 Reusing existing seed media 'box-seed' (id: m6)\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        server->seed({{"media", c.media}});
        polls = 0;
        std::optional<Media> got;
        auto p = printed([&] {
            auto r = tpl::ensure_seed_media(s, "box", "https://seeds.example/box.iso");
            ASSERT_TRUE(r) << r.error().fmt();
            ASSERT_TRUE(std::holds_alternative<tpl::EnsuredMedia>(*r));
            got = std::get<tpl::EnsuredMedia>(*r).media;
        });
        ASSERT_TRUE(got);
        EXPECT_EQ(got->name, "box-seed");
        // The URL line must come first whichever way the seed is obtained; the line for the case
        // may come anywhere after it.
        EXPECT_TRUE(p.out.starts_with("Seed URL: https://seeds.example/box.iso\n")) << p.out;
        EXPECT_NE(p.out.find(c.line), std::string::npos) << p.out;
        EXPECT_EQ(polls, c.polls);
    }
    // A registration carries the seed's own description.
    server->reset();
    server->seed({{"media", Json::array()}});
    printed([&] { (void)tpl::ensure_seed_media(s, "box", "https://seeds.example/box.iso"); });
    // The POST is searched for by its method, so this check does not depend on how many list reads
    // come before it.
    for (const auto& entry : server->log()) {
        if (entry["method"] == "POST") {
            // The description carries the template's name "box", not the media name "box-seed"
            // derived from it.
            EXPECT_EQ(Json::parse(entry["body"].get<std::string>())["description"], "Cloud-init / kickstart seed for `box`");
        }
    }
}

TEST_F(TemplateHelpers, InstallProfileChoice) {
    auto s = session(true);
    using vorna::profile::Distro;
    struct Case {
        const char* what;
        Json installs;
        Distro distro;
        const char* release;
        // On success this is the id of the chosen profile, which need not be for the wanted
        // release: with Fedora 42 wanted and only 41 offered, "fedora41" is returned and the
        // printed line says it is the closest.
        const char* id;  // null: Exit{1}
        const char* out;
        const char* err;
    } cases[] = {
        {"exact", {{{"id", "fedora42"}, {"name", "Fedora 42"}}}, Distro::Fedora, "42", "fedora42",
         "Install profile: Fedora 42 (id: fedora42)\n", ""},
        {"closest", {{{"id", "fedora41"}, {"name", "Fedora 41"}}, {{"id", "ubuntu24.04"}}}, Distro::Fedora, "42",
         "fedora41", "Install profile: Fedora 41 (id: fedora41) (closest available to fedora 42)\n", ""},
        {"a name that would start a line of its own",
         {{{"id", "fedora42"}, {"name", "Fedora 42\nInstall profile: forged\x1b[2J"}}}, Distro::Fedora, "42", "fedora42",
         "Install profile: Fedora 42\uFFFDInstall profile: forged\uFFFD[2J (id: fedora42)\n", ""},
        {"none for the distribution", {{{"id", "ubuntu24.04"}, {"name", "Ubuntu"}}}, Distro::Fedora, "42", nullptr, "",
         "No fedora install profile among the 1 this deployment offers, and no generic Linux fallback either.\n"},
        {"an empty list", Json::array(), Distro::Ubuntu, "24.04", nullptr, "",
         "`/api/v4/items/media/installs` returned no profiles \u2014 this deployment has no install templates.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->seed({{"installs", c.installs}});
        // Starts as Exit{0}, which neither branch below accepts: a chosen profile must be a
        // string, and a refusal must carry code 1.
        std::variant<std::string, Exit> r = Exit{0};
        auto p = printed([&] { r = tpl::resolve_install_profile(s, c.distro, c.release); });
        if (c.id != nullptr) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_EQ(std::get<std::string>(r), c.id);
        } else {
            ASSERT_TRUE(std::holds_alternative<Exit>(r));
            EXPECT_EQ(std::get<Exit>(r).code, 1);
        }
        // Both streams are compared in full, so a choice prints nothing as an error and a refusal
        // nothing as output. In the forged name the line break and the escape character each
        // become one replacement character, while the "[2J" after the escape stays as plain text.
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}
