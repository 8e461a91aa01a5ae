/*
 * Tests the desktop calls of ApiClient: the readers that pick lists, states and hardware numbers
 * out of answers, the escaping of ids into one path segment, and listing, starting, stopping,
 * deleting and detail reads against a Standin server. Server and client are shared by the Desktops
 * suite, so SetUp resets the server and seeds empty lists before each test. The tests act through
 * the client and then compare its result with the server's own state and request log. Seeds and
 * scripts have to be in place before the call that depends on them.
 */
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "standin.hpp"
#include "util/log.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

using vorna::Desktop;
using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::vornavdi::ApiClient;
using Kind = Error::Kind;

namespace {

// The server is set to accept this token and the client's session carries it. The deletion test
// also searches the log output for it.
constexpr const char* TOKEN = "desk-token";

// ---- answer readers ---------------------------------------------------------------------

TEST(DesktopReaders, ListFromAnswer) {
    // An array is taken as it is. In an object the named member is tried first, then "rows" and
    // "items", and a member that isn't an array is passed over: with "desktops" holding {"x":1},
    // the list comes from "rows". If nothing fits, the result is empty and not an error.
    struct Case {
        Json answer;
        Json expected;
    } cases[] = {
        {Json::array({1, 2}), Json::array({1, 2})},
        {{{"desktops", {{"x", 1}}}, {"rows", Json::array({"a", "b"})}}, Json::array({"a", "b"})},
        {{{"desktops", Json::array({"d"})}, {"rows", Json::array({"r"})}}, Json::array({"d"})},
        {{{"rows", "no"}, {"items", Json::array({"i"})}}, Json::array({"i"})},
        {{{"items", Json::array()}}, Json::array()},
        {"a bare string", Json::array()},
        {nullptr, Json::array()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Json(vorna::vornavdi::list_from_answer(c.answer, "desktops")), c.expected) << c.answer.dump();
    }
}

TEST(DesktopReaders, StatusField) {
    // "status" goes before "state", but only as text: a status of 3 falls back to the state.
    // Without either, the result is an empty text.
    struct Case {
        Json answer;
        const char* expected;
    } cases[] = {
        {{{"status", "Stopping"}}, "Stopping"},
        {{{"state", "Stopped"}}, "Stopped"},
        {{{"status", 3}, {"state", "Stopped"}}, "Stopped"},
        {Json::object(), ""},
        {"Started", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vorna::vornavdi::status_field(c.answer), c.expected) << c.answer.dump();
}

TEST(DesktopReaders, VcpusAndMemory) {
    using O = std::optional<std::int64_t>;
    // "vcpu" hides "vcpus" by being present, even when its value can't be used: the text "2" or a
    // null gives no count although vcpus is 4. Memory is multiplied by 1024, so 2.5 becomes 2560.
    struct Case {
        Json details;
        O vcpus, memory;
    } cases[] = {
        {{{"vcpu", "2"}, {"vcpus", 4}, {"memory", 2.5}}, std::nullopt, 2560},
        {{{"vcpus", 4}}, 4, std::nullopt},
        {{{"vcpu", 2.9}, {"memory", 4}}, 2, 4096},
        {{{"vcpu", -1.5}, {"memory", 1.5}}, -1, 1536},
        {{{"vcpu", true}, {"memory", false}}, 1, 0},
        {{{"vcpus", false}, {"memory", true}}, 0, 1024},
        {{{"vcpu", 1e300}, {"memory", -1e300}}, INT64_MAX, INT64_MIN},
        {{{"vcpu", nullptr}, {"vcpus", 4}, {"memory", "4"}}, std::nullopt, std::nullopt},
        {Json::array({1}), std::nullopt, std::nullopt},
    };
    // Fractions are cut toward zero (2.9 gives 2, -1.5 gives -1) and booleans count as 1 and 0.
    // Values such as 1e300 are clamped to the int64 limits, because converting an out-of-range
    // double is undefined behaviour in C++.
    for (const auto& c : cases) {
        auto hw = vorna::vornavdi::read_vcpus_memory(c.details);
        EXPECT_EQ(hw.vcpus, c.vcpus) << c.details.dump();
        EXPECT_EQ(hw.memory_mb, c.memory) << c.details.dump();
    }
}

TEST(DesktopPaths, IdsAreOnePathSegment) {
    // Letters, digits and "-._~" stay, and other bytes become % and two upper-case hex digits, so
    // the two UTF-8 bytes of an accented letter give two escapes.
    struct Case {
        const char* id;
        const char* segment;
    } cases[] = {
        {"0b5c-Az_9.~", "0b5c-Az_9.~"},
        {"a/b", "a%2Fb"},
        {"x?permanent=true#f", "x%3Fpermanent%3Dtrue%23f"},
        {"100%", "100%25"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"../admin", "..%2Fadmin"},
        {"a b\xc3\xa9", "a%20b%C3%A9"},
    };
    // An id that is just "." or ".." has its dots escaped, because a plain dot segment would be
    // resolved away when the URL is normalised. In longer ids the dots stay: "../admin" becomes
    // "..%2Fadmin".
    for (const auto& c : cases) EXPECT_EQ(vorna::vornavdi::segment(c.id), c.segment) << c.id;
}

// ---- against the stand-in platform -----------------------------------------------------

Json desktop(const std::string& id, const std::string& name, const char* tmpl = nullptr) {
    Json d = {{"id", id}, {"name", name}, {"status", "Stopped"}};
    if (tmpl != nullptr) d["template"] = tmpl;
    return d;
}

// Starting the server and making the client happen once for the suite; the tests stay independent
// through the reset in SetUp.
class Desktops : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vorna::test::trust_shared_ca();
        vorna::test::Standin::Options o;
        o.tokens = {TOKEN};
        server = vorna::test::Standin::start(o).release();
        auto c = ApiClient::make(Session{TOKEN, "user", {}}, server->origin());
        ASSERT_TRUE(c) << c.error().fmt();
        client = new ApiClient(std::move(*c));
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation, so the client doesn't outlive the server it was
        // made for.
        delete client;
        delete server;
    }
    void SetUp() override {
        server->reset();
        server->seed({{"desktops", Json::array()}, {"templates", Json::array()}});
    }
    static std::string desktop_path(const std::string& id, const std::string& tail = "") {
        // Uses the client's own escaping, so a scripted path matches the one the client requests.
        return "/api/v4/item/desktop/" + vorna::vornavdi::segment(id) + tail;
    }
    // Builds a script with a single answer of the given status and JSON body.
    static Json answers(int status, const Json& json) { return Json::array({{{"status", status}, {"json", json}}}); }

    static inline vorna::test::Standin* server = nullptr;
    static inline ApiClient* client = nullptr;
};

TEST_F(Desktops, ListIsSortedByBytesAndFilteredExactly) {
    // The names are seeded out of order and differ in case, length and a trailing space. In byte
    // order capitals come before small letters, and "Lab" comes before the longer "Lab ".
    server->seed({{"desktops", Json::array({desktop("1", "b"), desktop("2", "B"), desktop("3", "a"),
                                            desktop("4", "ab"), desktop("5", "Lab"), desktop("6", "lab"),
                                            desktop("7", "Lab ")})}});
    auto all = client->get_desktops();
    ASSERT_TRUE(all) << all.error().fmt();
    std::vector<std::string> names;
    for (const auto& d : *all) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "Lab", "Lab ", "a", "ab", "b", "lab"}));

    // The filter compares whole names with case: "Lab" finds id 5 but neither "lab" nor "Lab ",
    // and "b" doesn't find "ab". A name without a match gives an empty list, not an error.
    struct Case {
        const char* name;
        std::vector<std::string> ids;
    } cases[] = {{"Lab", {"5"}}, {"b", {"1"}}, {"missing", {}}};
    for (const auto& c : cases) {
        auto some = client->get_desktops(std::string(c.name));
        ASSERT_TRUE(some) << some.error().fmt();
        std::vector<std::string> ids;
        for (const auto& d : *some) ids.push_back(d.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST_F(Desktops, ListAnswersOfOtherShapes) {
    struct Case {
        Json body;
        std::size_t count;
    } cases[] = {
        {{{"desktops", {{"a", 1}}}, {"rows", Json::array({desktop("1", "x"), desktop("2", "y")})}}, 2},
        {{{"items", Json::array()}}, 0},
        {"just text", 0},
        {Json::array({42, desktop("1", "x")}), 2},  // no element is skipped
    };
    for (const auto& c : cases) {
        // The scripted body takes the place of the server's own list. A body without any list
        // still counts as success with no desktops.
        server->script("GET", "/api/v4/item/user/desktops", answers(200, c.body));
        auto r = client->get_desktops();
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->size(), c.count) << c.body.dump();
    }
}

TEST_F(Desktops, StartAndStopChangeStateAndReturnTheAnswerStatus) {
    server->seed({{"desktops", Json::array({desktop("d1", "one")})}});
    auto started = client->start_desktop("d1");
    ASSERT_TRUE(started) << started.error().fmt();
    // The result is the status in the answer to the request, not a later reading: the server's
    // state already says "Started" while the call returns "Starting".
    EXPECT_EQ(*started, "Starting");
    EXPECT_EQ(server->state()["desktops"][0]["status"], "Started");

    // The flag picks the endpoint: true goes to force-stop, false to stop.
    auto forced = client->stop_desktop("d1", true);
    ASSERT_TRUE(forced) << forced.error().fmt();
    EXPECT_EQ(*forced, "Stopped");
    auto stopped = client->stop_desktop("d1", false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "Stopping");
    // The log is copied before the failing start below, so it holds three entries.
    Json log = server->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["method"], "PUT");
    EXPECT_EQ(log[0]["path"], "/api/v4/item/desktop/d1/start");
    EXPECT_EQ(log[1]["path"], "/api/v4/item/desktop/d1/force-stop");
    EXPECT_EQ(log[2]["path"], "/api/v4/item/desktop/d1/stop");
    for (const auto& e : log) EXPECT_EQ(e["body"], "") << "no body is sent";

    auto missing = client->start_desktop("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::Http);
    EXPECT_EQ(missing.error().status(), 404);
}

TEST_F(Desktops, BookingRefusalsOfStart) {
    // In these rows a 428 means a missing booking when its detail mentions a booking, not_booked
    // or current_plan, whatever the case. A 500 needs the fuller "No Booking Found", since
    // "booking service crashed" stays an ordinary error, and the 403 isn't converted even with
    // not_booked.
    struct Case {
        int status;
        const char* detail;
        bool booking;
    } cases[] = {
        {428, "A BOOKING is required", true},
        {428, "error: not_booked", true},
        {428, "exceeds current_plan", true},
        {428, "precondition failed", false},
        {500, "No Booking Found for this desktop", true},
        {500, "booking service crashed", false},
        {403, "not_booked", false},
    };
    for (const auto& c : cases) {
        server->script("PUT", desktop_path("d9", "/start"), answers(c.status, {{"description", c.detail}}));
        auto r = client->start_desktop("d9");
        ASSERT_FALSE(r) << c.detail;
        // A booking error carries the desktop id, so a caller knows what to book. Other refusals
        // keep their status and a text of method, path and detail.
        if (c.booking) {
            EXPECT_EQ(r.error().kind(), Kind::BookingRequired) << c.detail;
            EXPECT_EQ(r.error().desktop_id(), "d9");
        } else {
            EXPECT_EQ(r.error().kind(), Kind::Http) << c.detail;
            EXPECT_EQ(r.error().status(), c.status);
            EXPECT_EQ(r.error().text(), fmt::format("PUT /api/v4/item/desktop/d9/start: {}", c.detail));
        }
    }
    // The platform's own refusal of a desktop without a booking.
    Json d = desktop("d2", "two");
    // Here the server refuses by itself without a script, which checks the mapping against its own
    // wording.
    d["_needs_booking"] = true;
    server->seed({{"desktops", Json::array({d})}});
    auto r = client->start_desktop("d2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::BookingRequired);
    EXPECT_EQ(r.error().desktop_id(), "d2");
}

TEST_F(Desktops, DeletionsLogTheIdAndIgnoreTheAnswer) {
    server->seed({{"desktops", Json::array({desktop("d1", "one"), desktop("d2", "two")})}});
    vorna::log::install(vorna::log::Level::Debug);
    // The level has to be Debug before the deletions run, or the lines searched for below would
    // not be written.
    vorna::log::set_level(vorna::log::Level::Debug);
    testing::internal::CaptureStderr();
    Error failed = Error::other("");
    {
        ASSERT_TRUE(client->delete_desktop("d1"));
        ASSERT_TRUE(client->delete_desktop_permanent("d2"));
        // d1 is already gone, so the second deletion gets a 404. The error is copied to the outer
        // variable because again ends with the block.
        auto again = client->delete_desktop("d1");
        ASSERT_FALSE(again);
        failed = again.error();
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Puts the level back up so that later tests don't write debug lines.
    vorna::log::set_level(vorna::log::Level::Warning);
    EXPECT_NE(err.find("DEBUG vorna.vornavdi: Deleting desktop: d1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("DEBUG vorna.vornavdi: Permanently deleting desktop: d2\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(TOKEN), std::string::npos) << "the token reached a log line";
    EXPECT_EQ(failed.kind(), Kind::Http);
    EXPECT_EQ(failed.status(), 404);

    Json state = server->state();
    EXPECT_TRUE(state["desktops"].empty());
    ASSERT_EQ(state["deleted"].size(), 1u);  // only the plain deletion can be undone
    EXPECT_EQ(state["deleted"][0]["id"], "d1");
    Json log = server->log();
    EXPECT_EQ(log[0]["method"], "DELETE");
    // A permanent deletion uses the same DELETE path and differs just by this query parameter.
    EXPECT_EQ(log[1]["path"], "/api/v4/item/desktop/d2?permanent=true");
}

TEST_F(Desktops, DefinitionsAndDetailsAreObjectsOrEmpty) {
    // answer is a whole scripted reply with a status or a JSON body. A 204 without a body, an
    // array and a text all read as an empty object.
    struct Case {
        Json answer;
        Json expected;
    } cases[] = {
        {{{"status", 204}}, Json::object()},
        {{{"json", Json::array({1})}}, Json::object()},
        {{{"json", "text"}}, Json::object()},
        {{{"json", {{"z", 1}, {"a", {{"y", 2}}}}}}, {{"z", 1}, {"a", {{"y", 2}}}}},
    };
    for (const auto& c : cases) {
        // The same reply is queued for both endpoints, so the two readers are held to the same
        // rule.
        server->script("GET", desktop_path("d1", "/get-info"), Json::array({c.answer}));
        server->script("GET", "/api/v4/item/template/t1/get-details", Json::array({c.answer}));
        auto info = client->get_domain_info("d1");
        auto details = client->get_template_details("t1");
        ASSERT_TRUE(info && details) << c.answer.dump();
        EXPECT_EQ(*info, c.expected) << c.answer.dump();
        // "z" comes before "a" in the answer and must stay there, which sorted keys would break.
        EXPECT_EQ(info->dump(), c.expected.dump()) << "key order is kept";
        EXPECT_EQ(*details, c.expected);
    }
    // A refusal is reported as an error and isn't turned into an empty object.
    auto refused = client->get_domain_info("gone");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 404);
}

TEST_F(Desktops, TemplateHardwareAsksOncePerTemplate) {
    server->seed({{"templates", Json::array({{{"id", "t1"}, {"_details", {{"vcpu", "2"}, {"vcpus", 4}, {"memory", 2.5}}}},
                                              {{"id", "t2"}, {"_details", {{"vcpus", 4}}}}})}});
    std::vector<Desktop> desktops(6);
    // Three desktops share t1, one has no template, one uses t2, and the last names a template
    // that isn't seeded.
    const char* templates[] = {"t1", "t1", "t1", nullptr, "t2", "gone"};
    for (std::size_t i = 0; i < desktops.size(); ++i) {
        desktops[i].id = fmt::format("d{}", i);
        if (templates[i] != nullptr) desktops[i].template_id = templates[i];
        // 77 can't result from the seeded details, where 2.5 gives 2560, so it shows whether
        // memory was written.
        desktops[i].memory_mb = 77;
    }
    client->get_template_hardware(desktops);

    for (int i : {0, 1, 2}) {
        // t1 has its vcpu as text, so no count is set although its vcpus says 4.
        EXPECT_FALSE(desktops[i].vcpus);
        EXPECT_EQ(desktops[i].memory_mb, 2560);
    }
    EXPECT_FALSE(desktops[3].vcpus);
    EXPECT_EQ(desktops[3].memory_mb, 77);
    EXPECT_EQ(desktops[4].vcpus, 4);
    EXPECT_EQ(desktops[4].memory_mb, 77) << "memory absent from the details leaves it as it was";
    EXPECT_FALSE(desktops[5].vcpus) << "a template whose details fail adds nothing";
    EXPECT_EQ(desktops[5].memory_mb, 77);

    std::vector<std::string> paths;
    for (const auto& e : server->log()) paths.push_back(e["path"]);
    // Each template id is asked for once, in byte order and not in the order of the desktops. The
    // desktop without a template causes no request.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/v4/item/template/gone/get-details",
                                               "/api/v4/item/template/t1/get-details",
                                               "/api/v4/item/template/t2/get-details"}));
}

TEST_F(Desktops, HostileIdsStayInsideTheirEndpoint) {
    // Pasted raw into a URL, this id would read as steps up the path, a query and a fragment. The
    // second desktop, "x", is seeded to show that the deletion doesn't reach it.
    const std::string id = "../../user/x?permanent=true#";
    server->seed({{"desktops", Json::array({desktop(id, "odd"), desktop("x", "victim")})}});
    ASSERT_TRUE(client->delete_desktop(id));
    Json state = server->state();
    ASSERT_EQ(state["desktops"].size(), 1u);
    EXPECT_EQ(state["desktops"][0]["id"], "x");
    EXPECT_EQ(state["deleted"][0]["id"], id) << "the stand-in saw the whole id as one segment";
    // The slashes, "?", "=" and "#" are escaped, so the id adds no path step and no query. Its
    // dots stay plain because the segment holds more than dots.
    EXPECT_EQ(server->log()[0]["path"], "/api/v4/item/desktop/..%2F..%2Fuser%2Fx%3Fpermanent%3Dtrue%23");

    // An id of two dots must still reach its own desktop: it is sent as %2E%2E and the server
    // finds it under "..".
    server->seed({{"desktops", Json::array({desktop("..", "dots")})}});
    auto info = client->get_domain_info("..");
    ASSERT_TRUE(info) << info.error().fmt();
    EXPECT_EQ((*info)["name"], "dots");
}

}  // namespace
