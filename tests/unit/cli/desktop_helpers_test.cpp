// The pure helpers of the desktop and API-key commands: creation error hints,
// template filters, vGPU profile matching, hardware lines, expiry lines and the
// template-fetch explanation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/api_key/api_key.hpp"
#include "cli/desktop/desktop.hpp"
#include "cli/template/templates_error.hpp"

using vorna::ApiKeyStatus;
using vorna::DateTime;
using vorna::Error;
using vorna::Json;
using vorna::Template;
namespace desk = vorna::cli::desktop;
using namespace std::chrono_literals;

// Checks functions that turn values already in memory into the lines a user reads, or into a
// choice or request body. Each test builds its own errors, templates, JSON or key status and
// compares the results with literal expectations, so a change of wording, spacing or order fails
// here. Larger sets of inputs sit in local case tables run by one loop. The tests share no state
// and can run in any order.
TEST(CreateErrorHint, OneHintPerStatus) {
    struct Case {
        Error error;
        std::vector<std::string> lines;
    } cases[] = {
        {Error::http(409, "POST /api/v4/item/desktop: no"),
         {"Failed to create desktop: HTTP 409 \u2014 POST /api/v4/item/desktop: no",
          "Desktop with this name already exists. Delete it first (`vorna delete <name>`, add `--permanent` to bypass "
          "trash), or pick a different Fedora variant."}},
        {Error::http(400, "x"),
         {"Failed to create desktop: HTTP 400 \u2014 x",
          "Server rejected the request payload. Common causes: invalid `xml_id` (the install profile) or hardware "
          "values outside the allowed range."}},
        {Error::http(403, "x"),
         {"Failed to create desktop: HTTP 403 \u2014 x", "Insufficient permissions for this operation."}},
        {Error::http(404, "x"), {"Failed to create desktop: HTTP 404 \u2014 x", "Template or media id not found."}},
        {Error::http(428, "x"),
         {"Failed to create desktop: HTTP 428 \u2014 x",
          "Desktop quota exceeded. Free up a slot first: `vorna list` to see what you have, then `vorna delete "
          "<name>` (add `--permanent` to bypass trash)."}},
        {Error::http(500, "x"), {"Failed to create desktop: HTTP 500 \u2014 x"}},
        {Error::network("Request failed: refused"), {"Failed to create desktop: network: Request failed: refused"}},
    };
    for (const auto& c : cases) EXPECT_EQ(desk::create_error_hint(c.error), c.lines) << c.error.fmt();
}

TEST(CreateTemplates, EnabledOnlyAndNameFilter) {
    Template a, b, c;
    a.name = "Ubuntu";
    b.name = "Fedora";
    // Only b is switched off; a and c rely on a Template being enabled by default. The filter
    // works in place, so three entries become two and c moves from index 2 to index 1.
    b.enabled = false;
    c.name = "\xc3\x89TUDE";  // "ÉTUDE"
    std::vector<Template> list{a, b, c};
    desk::keep_enabled_templates(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, c.name);
    // The query is already lower case and the name is not, so the name has to be folded before the
    // search. An empty query matches.
    EXPECT_TRUE(desk::template_name_matches("ubu", a));
    EXPECT_TRUE(desk::template_name_matches("", a));
    // The name's bytes c3 89 must fold to c3 a9; lowering ASCII letters only would leave them
    // alone and miss the match.
    EXPECT_TRUE(desk::template_name_matches("\xc3\xa9tu", c));  // lower-cased by the Unicode rules
    EXPECT_FALSE(desk::template_name_matches("fed", a));
}

TEST(VgpuProfiles, EntriesAndMatching) {
    const Json list = Json::parse(R"([{"id": "nvidia-a16-2q", "name": "NVIDIA A16 2Q"}, {"id": 7, "name": "x"},
                                       {"id": "nvidia-a16-4q"}, "text", {"name": "no id"}])");
    std::vector<desk::VgpuProfile> profiles;
    for (const Json& item : list) {
        // Entries without a string id give nothing and are skipped: the numeric id 7, the bare
        // "text" and the object with only a name. A missing name is no obstacle and becomes an
        // empty string.
        if (auto e = desk::vgpu_profile_entry(item)) profiles.push_back(*e);
    }
    EXPECT_EQ(profiles, (std::vector<desk::VgpuProfile>{{"nvidia-a16-2q", "NVIDIA A16 2Q"}, {"nvidia-a16-4q", ""}}));

    struct Case {
        const char* request;
        std::optional<std::string> chosen;  // nullopt with error empty: remove
        // An empty text means the request must succeed, which separates a removal from a refusal,
        // since chosen is nullopt in both.
        const char* error;
    } cases[] = {
        {"2Q", "nvidia-a16-2q", ""},
        {" 4q ", "nvidia-a16-4q", ""},
        {"NVIDIA-A16-2Q", "nvidia-a16-2q", ""},
        {"none", std::nullopt, ""},
        {" NONE ", std::nullopt, ""},
        {"A16-2Q", std::nullopt,
         "no GPU profile \"A16-2Q\" for this account; it may use: nvidia-a16-2q (NVIDIA A16 2Q), nvidia-a16-4q ()"},
        {"8\"q\n", std::nullopt,
         "no GPU profile \"8\\\"q\\n\" for this account; it may use: nvidia-a16-2q (NVIDIA A16 2Q), nvidia-a16-4q ()"},
    };
    for (const auto& c : cases) {
        // A request is trimmed and compared without regard to case, against the whole id or the
        // part after its last "-". So " 4q " finds nvidia-a16-4q, while "A16-2Q" is neither the
        // whole id nor its last part and is refused. The result keeps the id's own spelling, and a
        // refused request is quoted in the message with its quote mark and newline escaped.
        auto r = desk::match_vgpu_profile(profiles, c.request);
        if (*c.error) {
            ASSERT_FALSE(r) << c.request;
            EXPECT_EQ(r.error().fmt(), c.error);
        } else {
            ASSERT_TRUE(r) << c.request << ": " << r.error().fmt();
            EXPECT_EQ(*r, c.chosen) << c.request;
        }
    }
    // An account without profiles may still take a vGPU off.
    EXPECT_TRUE(desk::match_vgpu_profile({}, "None").has_value());
    // With no profiles there is nothing to list after "it may use", so the refusal has a wording
    // of its own.
    auto none_allowed = desk::match_vgpu_profile({}, "2q");
    ASSERT_FALSE(none_allowed);
    EXPECT_EQ(none_allowed.error().fmt(), "this account may not use any GPU profile (ask for one through Ivra)");
    // A profile id without "-" is matched whole.
    EXPECT_EQ(desk::match_vgpu_profile({{"T4", "Tesla"}}, "t4").value(), std::optional<std::string>("T4"));
}

TEST(HardwareLines, SummariesAndDisplay) {
    const Json info = Json::parse(R"({"hardware": {"vcpus": 2, "memory": 4.5, "boot_order": ["disk"]},
                                      "reservables": {"vgpus": ["nvidia-a16-2q", "other"]}})");
    // The label is padded to nine characters after a two-space indent, so the values line up:
    // "current" gets two spaces behind it and "was" gets six.
    EXPECT_EQ(desk::hardware_summary(desk::hardware_section(info), "current"), "  current  2 vCPU, 4.5 GB");
    EXPECT_EQ(desk::hardware_summary(desk::hardware_section(info), "was"), "  was      2 vCPU, 4.5 GB");
    // Only the first entry of the vgpus list is shown; "other" does not appear.
    EXPECT_EQ(desk::current_vgpu(info, "now"), "  now      vGPU nvidia-a16-2q");
    // Missing pieces read as None and none.
    EXPECT_EQ(desk::hardware_summary(desk::hardware_section(Json::parse(R"({"hardware": {"vcpus": 1}})")), "now"),
              "  now      1 vCPU, None GB");
    // An array in place of an object must not throw; both values then read as None.
    EXPECT_EQ(desk::hardware_summary(desk::hardware_section(Json::parse("[]")), "now"), "  now      None vCPU, None GB");
    // A missing section, an empty list, an entry that is not a string and a null list all count as
    // having no vGPU.
    for (const char* text : {R"({})", R"({"reservables": {"vgpus": []}})", R"({"reservables": {"vgpus": [3]}})",
                             R"({"reservables": {"vgpus": null}})"}) {
        EXPECT_EQ(desk::current_vgpu(Json::parse(text), "now"), "  now      vGPU none") << text;
    }
    struct Case {
        // A null pointer stands for a key that is not there, which differs from a JSON null,
        // though both are shown as None.
        const char* json;  // nullptr: a missing value
        const char* shown;
    } cases[] = {{nullptr, "None"}, {"null", "None"}, {"true", "True"}, {"false", "False"}, {"\"8\"", "8"},
                 {"8", "8"},        {"8.0", "8.0"},   {"[1,2]", "[1,2]"}, {"{\"a\": 1}", "{\"a\":1}"}};
    for (const auto& c : cases) {
        Json v = c.json ? Json::parse(c.json) : Json();
        // Strings lose their quotes, booleans are capitalised, 8.0 keeps its fraction, and arrays
        // and objects are printed as compact JSON.
        EXPECT_EQ(desk::json_display(c.json ? &v : nullptr), c.shown) << (c.json ? c.json : "missing");
    }
}

TEST(HardwareLines, UpdateBody) {
    // Comparing the dumped text also fixes the key order, vcpus before memory. A value that was
    // not given is left out of the body, not sent as null.
    EXPECT_EQ(desk::hardware_update_body(4, 8.0).dump(), R"({"hardware":{"vcpus":4,"memory":8.0}})");
    EXPECT_EQ(desk::hardware_update_body(std::nullopt, 2.5).dump(), R"({"hardware":{"memory":2.5}})");
    EXPECT_EQ(desk::hardware_update_body(3, std::nullopt).dump(), R"({"hardware":{"vcpus":3}})");
    // JSON has no infinity, and nlohmann::json writes a non-finite number as null.
    EXPECT_EQ(desk::hardware_update_body(std::nullopt, std::numeric_limits<double>::infinity()).dump(),
              R"({"hardware":{"memory":null}})");
}

TEST(ApiKeyExpiry, DescribedLine) {
    // A fixed time, passed in as the present, keeps the dates and the remaining time in the
    // expected lines exact.
    const DateTime now = *vorna::types::parse_datetime("2026-05-01T12:00:00Z");
    // Builds the status of an existing key that expires d after now; a negative d puts the expiry
    // in the past.
    auto in = [&](std::chrono::seconds d) { return ApiKeyStatus{true, now + d}; };
    struct Case {
        ApiKeyStatus status;
        const char* line;
    } cases[] = {
        {{false, std::nullopt}, "No API key."},
        {{true, std::nullopt}, "An API key exists, but the server cannot read its expiry."},
        {in(0s), "The API key expired on 2026-05-01 12:00 UTC."},
        {in(-90s), "The API key expired on 2026-05-01 11:58 UTC."},
        {in(25min), "An API key is valid until 2026-05-01 12:25 UTC (0 hours left)."},
        {in(23h + 59min), "An API key is valid until 2026-05-02 11:59 UTC (23 hours left)."},
        {in(47h), "An API key is valid until 2026-05-03 11:00 UTC (1 day left)."},
        {in(3 * 24h + 5h), "An API key is valid until 2026-05-04 17:00 UTC (3 days left)."},
    };
    // An expiry equal to now already counts as expired. Seconds are cut off, so 90 seconds before
    // noon reads 11:58. The time left is rounded down, in hours below a day and in days above: 25
    // minutes give 0 hours, 47 hours give 1 day, and 77 hours give 3 days.
    for (const auto& c : cases) EXPECT_EQ(vorna::cli::api_key::describe_expiry(c.status, now), c.line);
}

TEST(TemplatesError, LinesPerFailure) {
    // This line closes the output for every failure in the table, whatever comes before it.
    const std::string tail = "You can still use other commands like 'list', 'start', 'stop', 'ssh'";
    struct Case {
        Error error;
        std::vector<std::string> lines;
    } cases[] = {
        {Error::http(401, "x"),
         {"Access Denied: Your account doesn't have permission to view templates.",
          "Contact your VornaVDI administrator to request template access.", tail}},
        {Error::http(404, "x"),
         {"Templates Not Available: The templates feature is not accessible.", "Possible reasons:",
          "  \u2022 Your user role doesn't include template access",
          "  \u2022 Templates are not enabled in this VornaVDI installation", tail}},
        {Error::http(403, "x"), {"Failed to fetch templates: HTTP 403", tail}},
        {Error::other("boom"), {"Failed to fetch templates: boom", tail}},
    };
    // 401 and 404 have explanations of their own that leave out the status and the server's text.
    // 403 falls to the general line, which shows the status but not the "x", while an error
    // without a status shows its own message.
    for (const auto& c : cases) EXPECT_EQ(vorna::cli::template_::templates_error_lines(c.error), c.lines);
}
