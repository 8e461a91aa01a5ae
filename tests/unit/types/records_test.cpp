/*
 * Feeds small JSON texts to the record readers and to the helpers json_port, json_truth and
 * json_string, and compares the resulting fields. Missing or mistyped members give defaults or
 * unset optionals rather than errors; BastionTarget alone reports an error, and that for a value
 * that is not an object. Many tables probe the line between absent and empty, because an optional
 * holding "" differs from an unset one. The fallback rules differ from record to record, so a
 * change to a shared helper can show up in several tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "types/types.hpp"

using vorna::Json;
namespace types = vorna::types;

namespace {

// Malformed text makes parse throw, so a typo in a table fails the test instead of passing as a
// default.
Json j(const char* text) { return Json::parse(text); }

}  // namespace

TEST(Desktop, EmptyObjectGivesDefaults) {
    // An array and a string stand for values that are not objects; they must give the same
    // defaults as an empty object.
    for (const Json& v : {Json::object(), Json::array(), Json("x")}) {
        auto d = vorna::Desktop::from_json(v);
        EXPECT_EQ(d.id, "");
        EXPECT_EQ(d.name, "");
        EXPECT_EQ(d.state, "Unknown");
        EXPECT_FALSE(d.ip || d.description || d.os || d.image || d.template_id || d.status_reason);
        EXPECT_FALSE(d.vcpus || d.memory_mb);
    }
}

// A string "status" wins over "state" even when empty; a number there is passed over. In the same
// way a string "os" wins even when empty. Otherwise the system is taken from the image id, between
// "os_" and the dot, so "os_win10.x" gives "win10". An id without the prefix, or with nothing
// after it, leaves os unset. An image given as a bare string is kept as the image but yields no
// os.
TEST(Desktop, StateAndOsFollowTheirOrderOfPreference) {
    struct Case {
        const char* json;
        const char* state;
        std::optional<std::string> os;
        std::optional<std::string> image;
    } cases[] = {
        {R"({"status":"","state":"Started"})", "", std::nullopt, std::nullopt},
        {R"({"status":5,"state":"Started"})", "Started", std::nullopt, std::nullopt},
        {R"({"status":"Stopped","state":"Started"})", "Stopped", std::nullopt, std::nullopt},
        {R"({"image":{"id":"os_win10.x"}})", "Unknown", "win10", "os_win10.x"},
        {R"({"image":{"id":"os_win10.x"},"os":""})", "Unknown", "", "os_win10.x"},
        {R"({"image":{"id":"os_win10.x"},"os":7})", "Unknown", "win10", "os_win10.x"},
        {R"({"image":{"id":"os_ubuntu"}})", "Unknown", "ubuntu", "os_ubuntu"},
        {R"({"image":{}})", "Unknown", std::nullopt, std::nullopt},
        {R"({"image":{"id":"win10"}})", "Unknown", std::nullopt, "win10"},
        {R"({"image":{"id":"os_"}})", "Unknown", std::nullopt, "os_"},
        {R"({"image":{"id":"os_.x"}})", "Unknown", std::nullopt, "os_.x"},
        {R"({"image":"os_linux.1"})", "Unknown", std::nullopt, "os_linux.1"},
        {R"({"image":{"id":3}})", "Unknown", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = vorna::Desktop::from_json(j(c.json));
        EXPECT_EQ(d.state, c.state) << c.json;
        EXPECT_EQ(d.os, c.os) << c.json;
        EXPECT_EQ(d.image, c.image) << c.json;
    }
}

// The top-level "vcpus" and "memory" are valid numbers here and still must not be read into the
// desktop. A null description counts as absent.
TEST(Desktop, ReadsOptionalTextsAndLeavesHardwareUnset) {
    auto d = vorna::Desktop::from_json(j(R"({"id":"d1","name":"web","ip":"","description":null,
        "template":"t9","status_reason":"quota","vcpus":4,"memory":2048})"));
    EXPECT_EQ(d.id, "d1");
    EXPECT_EQ(d.name, "web");
    EXPECT_EQ(d.ip, "");  // an empty string is present
    EXPECT_FALSE(d.description);
    EXPECT_EQ(d.template_id, "t9");
    EXPECT_EQ(d.status_reason, "quota");
    EXPECT_FALSE(d.vcpus);
    EXPECT_FALSE(d.memory_mb);
}

// Only a JSON false switches a template off. The string "false" and the number 0 are not booleans,
// so they leave the default of true.
TEST(Template, EnabledOnlyFromAJsonBoolean) {
    struct Case {
        const char* json;
        bool enabled;
    } cases[] = {
        {"{}", true},
        {R"({"enabled":"false"})", true},
        {R"({"enabled":0})", true},
        {R"({"enabled":false})", false},
        {R"({"enabled":true})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(vorna::Template::from_json(j(c.json)).enabled, c.enabled) << c.json;
}

// Memory is divided by 1024 and disk size by 1073741824, both rounding down: 4194304 gives 4096,
// 1500 gives 1, and 21474836480 gives 20. One byte short of a full unit gives 0. The count of
// vcpus must be an integer that fits 64 signed bits, so 2.0 and 18446744073709551615 leave it
// unset. Only the first disk counts: when its size is a string, the usable second one is not
// tried.
TEST(Template, HardwareComesFromCreateDict) {
    using O = std::optional<std::int64_t>;
    struct Case {
        const char* hardware;
        O vcpus, memory_mb, disk_size_gb;
    } cases[] = {
        {R"({"vcpus":2,"memory":4194304,"disks":[{"size":21474836480}]})", 2, 4096, 20},
        {R"({"vcpus":2.0,"memory":1500,"disks":[]})", std::nullopt, 1, std::nullopt},
        {R"({"memory":-1,"disks":[{"size":-1}]})", std::nullopt, -1, -1},  // rounded down
        {R"({"vcpus":18446744073709551615,"disks":[{"size":"20"},{"size":1073741824}]})", std::nullopt,
         std::nullopt, std::nullopt},
        {R"({"disks":[{"size":1073741823}]})", std::nullopt, std::nullopt, 0},
        {R"("not an object")", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The double braces around "hardware" matter: they make an object with one member, where
        // single braces would make a two-element array.
        Json v = {{"id", "t"}, {"create_dict", {{"hardware", j(c.hardware)}}}};
        auto t = vorna::Template::from_json(v);
        EXPECT_EQ(t.vcpus, c.vcpus) << c.hardware;
        EXPECT_EQ(t.memory_mb, c.memory_mb) << c.hardware;
        EXPECT_EQ(t.disk_size_gb, c.disk_size_gb) << c.hardware;
    }
    // Hardware outside "create_dict" is ignored.
    auto top_level = vorna::Template::from_json(j(R"({"hardware":{"vcpus":2}})"));
    EXPECT_FALSE(top_level.vcpus);
}

TEST(Template, OsFromImageWhenNoOsMember) {
    auto t = vorna::Template::from_json(j(R"({"id":"a","name":"n","image":{"id":"os_fedora.39"},
        "category":"c","category_name":"C"})"));
    EXPECT_EQ(t.os, "fedora");
    EXPECT_EQ(t.category, "c");
    EXPECT_EQ(t.category_name, "C");
    EXPECT_FALSE(t.description);
}

// A string "size" comes before the total inside "progress", and a numeric size is ignored. A
// numeric percentage is cut towards zero, so 42.9 gives "42%" and -0.5 gives "0%". If the
// percentage is not a number, the "received" text is used instead. A "progress" that is itself a
// string is taken whole.
TEST(Media, SizeAndProgressTakeTheirFallbacks) {
    using S = std::optional<std::string>;
    struct Case {
        const char* json;
        S size, progress;
    } cases[] = {
        {R"({"progress":{"received_percent":42.9,"total":"4 GB"}})", "4 GB", "42%"},
        {R"({"size":"1 GB","progress":{"received_percent":7,"total":"4 GB"}})", "1 GB", "7%"},
        {R"({"size":1024})", std::nullopt, std::nullopt},
        {R"({"progress":{"received_percent":"42","received":"1 MB"}})", std::nullopt, "1 MB"},
        {R"({"progress":{"received_percent":-0.5}})", std::nullopt, "0%"},
        {R"({"progress":{}})", std::nullopt, std::nullopt},
        {R"({"progress":"Downloaded"})", std::nullopt, "Downloaded"},
        {R"({"progress":3})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = vorna::Media::from_json(j(c.json), false);
        EXPECT_EQ(m.size, c.size) << c.json;
        EXPECT_EQ(m.progress, c.progress) << c.json;
    }
}

TEST(Media, OwnedComesFromTheCaller) {
    Json v = j(R"({"id":"m","name":"iso","owned":false,"status":"Downloaded","kind":"iso"})");
    // The JSON says false, yet the argument decides.
    EXPECT_TRUE(vorna::Media::from_json(v, true).owned);
    auto m = vorna::Media::from_json(v, false);
    EXPECT_FALSE(m.owned);
    EXPECT_EQ(m.status, "Downloaded");
    EXPECT_EQ(m.kind, "iso");
}

// For the name, an empty string counts as missing, and a number in "ext" does too. Missing content
// has no default beyond the empty string.
TEST(VpnConfig, EmptyNameAndExtTakeDefaults) {
    auto a = vorna::VpnConfig::from_json(j(R"({"content":"[Interface]","name":"","ext":5})"));
    EXPECT_EQ(a.content, "[Interface]");
    EXPECT_EQ(a.name, "vorna-vpn");
    EXPECT_EQ(a.ext, "conf");
    auto b = vorna::VpnConfig::from_json(j(R"({"name":"lab","ext":"cfg"})"));
    EXPECT_EQ(b.content, "");
    EXPECT_EQ(b.name, "lab");
    EXPECT_EQ(b.ext, "cfg");
}

// Strings may have blanks around them and a sign, but the rest must be digits to the end, so "22a"
// gives the default. Numbers are cut to integers before the zero test: 0.5 becomes 0 and then 22.
// Values are not limited to real port numbers, so -5 and 70000 come through. Too large an unsigned
// number is clamped to the 64-bit maximum, while a string that is too long for the type falls back
// to the default.
TEST(JsonPort, ReadsNumbersAndNumericStringsWithDefaultForZeroOrJunk) {
    struct Case {
        const char* json;
        std::int64_t port;
    } cases[] = {
        {R"("2222 ")", 2222},  {R"(" +2222")", 2222}, {R"("-5")", -5},       {"70000", 70000},
        {"2222.9", 2222},      {"0", 22},             {R"("0")", 22},        {R"("ssh")", 22},
        {R"("")", 22},         {R"("+")", 22},        {R"("22a")", 22},      {"true", 22},
        {"null", 22},          {"[2222]", 22},        {"0.5", 22},           {R"("99999999999999999999")", 22},
        {"18446744073709551615", 9223372036854775807},
    };
    for (const auto& c : cases) {
        Json v = j(c.json);
        EXPECT_EQ(types::json_port(&v, 22), c.port) << c.json;
    }
    // A null pointer stands for a missing member and gives the caller's default.
    EXPECT_EQ(types::json_port(nullptr, 80), 80);
}

// Null, false, zero, the empty string and empty containers are false; the rest are true. Contents
// are not examined, so the string "false" and the array [0] are both true.
TEST(JsonTruth, FollowsTheTruthTable) {
    struct Case {
        const char* json;
        bool truth;
    } cases[] = {
        {"null", false}, {"false", false}, {"true", true},  {"0", false},      {"0.0", false},
        {"-3", true},    {"0.1", true},    {R"("")", false}, {R"("false")", true}, {"[]", false},
        {"[0]", true},   {"{}", false},    {R"({"a":0})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(types::json_truth(j(c.json)), c.truth) << c.json;
}

TEST(Bastion, SshAndHttpParts) {
    // "enabled" goes by json_truth, so the non-empty string "false" turns SSH on. Empty and
    // non-string keys are dropped, and the order of the others is kept.
    Json ssh = j(R"({"enabled":"false","port":"2222 ","authorized_keys":["ssh-ed25519 A", "", 5, "ssh-rsa B"]})");
    auto s = vorna::BastionSsh::from_json(&ssh);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.port, 2222);
    EXPECT_EQ(s.authorized_keys, (std::vector<std::string>{"ssh-ed25519 A", "ssh-rsa B"}));

    // A zero port, a junk port and a key list that is not an array each fall back without an
    // error.
    for (const char* port : {R"({"port":0})", R"({"port":"x"})", R"({"authorized_keys":"k"})"}) {
        Json v = j(port);
        auto p = vorna::BastionSsh::from_json(&v);
        EXPECT_EQ(p.port, 22) << port;
        EXPECT_FALSE(p.enabled);
        EXPECT_TRUE(p.authorized_keys.empty());
    }

    auto missing = vorna::BastionHttp::from_json(nullptr);
    EXPECT_FALSE(missing.enabled);
    EXPECT_EQ(missing.http_port, 80);
    EXPECT_EQ(missing.https_port, 443);
    EXPECT_FALSE(missing.proxy_protocol);

    // Each port falls back by itself: "8080" is read while the zero beside it becomes 443. The
    // array [1] is not empty, so it counts as true for proxy_protocol.
    Json http = j(R"({"enabled":1,"http_port":"8080","https_port":0,"proxy_protocol":[1]})");
    auto h = vorna::BastionHttp::from_json(&http);
    EXPECT_TRUE(h.enabled);
    EXPECT_EQ(h.http_port, 8080);
    EXPECT_EQ(h.https_port, 443);
    EXPECT_TRUE(h.proxy_protocol);
}

TEST(Bastion, TargetReader) {
    // Unlike the desktop reader, this one refuses a value that is not an object, so callers must
    // check the result before using it.
    auto bad = vorna::BastionTarget::from_json(Json::array());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().fmt(), "BastionTarget JSON is not an object");

    auto empty = vorna::BastionTarget::from_json(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, "");
    EXPECT_EQ(empty->ssh.port, 22);
    EXPECT_FALSE(empty->ssh.enabled);
    EXPECT_EQ(empty->http.https_port, 443);
    EXPECT_TRUE(empty->domains.empty());

    // "http" is a string here, so that part takes its defaults while the SSH part is read as
    // given. Domains drop the number 7 but keep the empty string, whereas authorized keys drop
    // empty strings too.
    auto full = vorna::BastionTarget::from_json(j(R"({"id":"tgt","desktop_id":"d","user_id":"u",
        "ssh":{"enabled":true,"port":443},"http":"x","domains":["a.example","",7,"b.example"]})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->id, "tgt");
    EXPECT_EQ(full->desktop_id, "d");
    EXPECT_EQ(full->user_id, "u");
    EXPECT_TRUE(full->ssh.enabled);
    EXPECT_EQ(full->ssh.port, 443);
    EXPECT_EQ(full->http.http_port, 80);
    EXPECT_EQ(full->domains, (std::vector<std::string>{"a.example", "", "b.example"}));
}

// A number or a string in "exists" does not count as true. The expiry must be a JSON number that
// is still positive after its fraction is cut: 86400.7 gives 86400, but 0.9 becomes 0 and is left
// unset. Strings and values too large for the instant type are also left unset.
TEST(ApiKeyStatus, ExistsOnlyFromBooleanAndExpiresOnlyFromPositiveNumbers) {
    struct Case {
        const char* json;
        bool exists;
        std::optional<std::int64_t> expires;
    } cases[] = {
        {R"({"exists":1,"expires":0})", false, std::nullopt},
        {R"({"exists":true,"expires":86400.7})", true, 86400},
        {R"({"exists":true,"expires":"86400"})", true, std::nullopt},
        {R"({"exists":true,"expires":-5})", true, std::nullopt},
        {R"({"exists":true,"expires":0.9})", true, std::nullopt},
        {R"({"exists":true,"expires":1})", true, 1},
        {R"({"exists":true,"expires":253402300799})", true, 253402300799},  // 9999-12-31: "never"
        {R"({"exists":true,"expires":10000000000})", true, 10000000000},    // after 2262
        {R"({"exists":"true","expires":18446744073709551615})", false, std::nullopt},
        {"{}", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = vorna::ApiKeyStatus::from_json(j(c.json));
        EXPECT_EQ(a.exists, c.exists) << c.json;
        // Presence is asserted first because the next line dereferences the optional.
        ASSERT_EQ(a.expires.has_value(), c.expires.has_value()) << c.json;
        if (c.expires) EXPECT_EQ(*a.expires, vorna::DateTime{std::chrono::seconds{*c.expires}}) << c.json;
    }
}

// Empty and non-string values are skipped. The id falls back to "xml_id" or "install"; the name
// falls back to "description" and then to the id already chosen. So an empty id with "xml_id" x1
// and a description gives x1 and "Desc".
TEST(InstallProfile, IdAndNameFallBackInOrder) {
    struct Case {
        const char* json;
        const char* id;
        const char* name;
    } cases[] = {
        {R"({"id":"","xml_id":"x1","description":"Desc"})", "x1", "Desc"},
        {R"({"install":"inst"})", "inst", "inst"},
        {R"({"id":"a","xml_id":"b","name":"","description":""})", "a", "a"},
        {R"({"id":5,"name":"N"})", "", "N"},
        {"{}", "", ""},
    };
    for (const auto& c : cases) {
        auto p = vorna::InstallProfile::from_json(j(c.json));
        EXPECT_EQ(p.id, c.id) << c.json;
        EXPECT_EQ(p.name, c.name) << c.json;
    }
}

// Bare strings, numeric ids and objects without an id are skipped, but an empty string id is kept.
TEST(ReadyStorage, DomainIdsFromObjectsWithStringIds) {
    auto r = vorna::ReadyStorage::from_json(
        j(R"({"id":"r1","domains":[{"id":"d1"},"bare",{"id":3},{"id":""},{"name":"x"}]})"));
    EXPECT_EQ(r.id, "r1");
    EXPECT_EQ(r.domain_ids, (std::vector<std::string>{"d1", ""}));
    // A single object in place of the list gives no ids.
    EXPECT_TRUE(vorna::ReadyStorage::from_json(j(R"({"domains":{"id":"d"}})")).domain_ids.empty());
}

// A wrong type, a missing key and a value that is not an object all give an empty optional, with
// no exception. An empty string is still present.
TEST(JsonString, PresentOnlyForStringMembersOfObjects) {
    EXPECT_EQ(types::json_string(j(R"({"api_version":"v5"})"), "api_version"), "v5");
    EXPECT_EQ(types::json_string(j(R"({"a":""})"), "a"), "");
    EXPECT_FALSE(types::json_string(j(R"({"a":1})"), "a"));
    EXPECT_FALSE(types::json_string(j(R"(["a"])"), "a"));
    EXPECT_FALSE(types::json_string(j(R"({})"), "a"));
}
