// The route record and the route cache file routes.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "env_override.hpp"
#include "remote/route.hpp"
#include "standin.hpp"

namespace remote = vorna::remote;
namespace fs = std::filesystem;
using vorna::Json;
using vorna::test::EnvOverride;

namespace {

// target_id is derived from id, so route("B", "d9") has the target "bt-d9"; os starts empty. Tests
// change further fields on the returned value.
remote::Route route(std::string name, std::string id = "d1") {
    return remote::Route{std::move(name), id, "bt-" + id, "vdi.example", 443, "/home/u/.ssh/id_ed25519", ""};
}

// Each test works in its own folder: the variable points the code under test at cfg inside it, and
// file is where the cache must then appear. dir is declared first because the two members after it
// are initialised from its path.
class RouteCache : public ::testing::Test {
protected:
    vorna::test::TempDir dir;
    EnvOverride xdg{"XDG_CONFIG_HOME", (fs::path(dir.path()) / "cfg").c_str()};
    fs::path file = fs::path(dir.path()) / "cfg" / "vorna" / "routes.json";

    // Gives the file byte for byte. A file that cannot be opened gives an empty string, which the
    // parse in keys() would reject with an exception.
    std::string text() const {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Fills the cache file without going through store_route. The stream is a temporary, so the
    // text is flushed and closed when the statement ends. A file created here takes its mode from
    // the umask; for routes to be read from it, the umask must clear the write bits of group and
    // others.
    void write(const std::string& content) const {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }
    // The names come in the order of the file, not sorted: the test of places depends on Json
    // keeping the order of insertion.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        const Json routes = Json::parse(text());
        for (const auto& [k, v] : routes.items()) out.push_back(k);
        return out;
    }
};

TEST(RouteJson, WritesTheSevenKeysInOrder) {
    auto r = route("Lab-1");
    r.os = "posix";
    EXPECT_EQ(r.to_json().dump(),
              R"({"name":"Lab-1","desktop_id":"d1","target_id":"bt-d1","host":"vdi.example","port":443,)"
              R"("key":"/home/u/.ssh/id_ed25519","os":"posix"})");
    auto back = remote::Route::from_json(r.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), r.to_json());
}

// Only os may be missing, and an unknown key makes the whole object invalid. The port must be an
// integer from 0 to 65535, so 443.0 is refused although its value fits. The array form holds the
// fields in the order of the object, and six entries leave out os.
TEST(RouteJson, ReadsOnlyWellFormedRoutes) {
    const Json good = route("a").to_json();
    struct Case {
        const char* what;
        Json value;
        bool ok;
    } cases[] = {
        {"complete", good, true},
        {"without os", [&] { Json j = good; j.erase("os"); return j; }(), true},
        {"an extra key", [&] { Json j = good; j["extra"] = 1; return j; }(), false},
        {"without key", [&] { Json j = good; j.erase("key"); return j; }(), false},
        {"port as a string", [&] { Json j = good; j["port"] = "443"; return j; }(), false},
        {"port above 65535", [&] { Json j = good; j["port"] = 65536; return j; }(), false},
        {"negative port", [&] { Json j = good; j["port"] = -1; return j; }(), false},
        {"port 443.0", [&] { Json j = good; j["port"] = 443.0; return j; }(), false},
        {"port 0", [&] { Json j = good; j["port"] = 0; return j; }(), true},
        {"a number for a text", [&] { Json j = good; j["host"] = 7; return j; }(), false},
        {"null os", [&] { Json j = good; j["os"] = nullptr; return j; }(), false},
        {"an array of six", Json::array({"a", "d1", "bt-d1", "h", 443, "k"}), true},
        {"an array of seven", Json::array({"a", "d1", "bt-d1", "h", 443, "k", "windows"}), true},
        {"an array of five", Json::array({"a", "d1", "bt-d1", "h", 443}), false},
        {"an array of eight", Json::array({"a", "d1", "bt-d1", "h", 443, "k", "", ""}), false},
        {"a string", Json("route"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::Route::from_json(c.value).has_value(), c.ok) << c.what;
    // The error names the missing field; a missing os is no error and reads as the empty text.
    auto missing = remote::Route::from_json([&] { Json j = good; j.erase("key"); return j; }());
    EXPECT_EQ(missing.error().fmt(), "missing field `key`");
    EXPECT_EQ(remote::Route::from_json([&] { Json j = good; j.erase("os"); return j; }())->os, "");
}

TEST_F(RouteCache, MissingFolderGivesNothingAndTheFirstStoreMakesAPrivateFile) {
    EXPECT_EQ(remote::load_routes(), Json::object());
    EXPECT_FALSE(remote::load_route("lab"));
    ASSERT_TRUE(remote::store_route(route("Lab")));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Pretty-printed with two blanks, nothing after the closing brace.
    EXPECT_TRUE(text().starts_with("{\n  \"lab\": {\n    \"name\": \"Lab\""));
    EXPECT_TRUE(text().ends_with("}"));
}

TEST_F(RouteCache, NamesAreKeyedByTheirUnicodeLowerCase) {
    ASSERT_TRUE(remote::store_route(route("\xc3\x84rger-Lab")));  // "Ärger-Lab"
    // The capital umlaut c3 84 becomes c3 a4, which lower-casing ASCII letters alone would not do.
    // The key serves the lookup, while the stored name keeps the spelling it was given.
    EXPECT_EQ(keys(), std::vector<std::string>{"\xc3\xa4rger-lab"});
    for (const char* typed : {"\xc3\x84rger-Lab", "\xc3\xa4RGER-LAB", "\xc3\xa4rger-lab"}) {
        auto found = remote::load_route(typed);
        ASSERT_TRUE(found) << typed;
        EXPECT_EQ(found->name, "\xc3\x84rger-Lab");
    }
}

TEST_F(RouteCache, StoreKeepsPlacesAppendsNewOnesAndForgetMovesTheLastIntoTheGap) {
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(remote::store_route(route(n)));
    // The name is lower-cased here too, so "A" removes "a". The last entry, c, takes the first
    // place and b stays: a, b, c becomes c, b.
    ASSERT_TRUE(remote::forget_route("A"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"c", "b"}));
    ASSERT_TRUE(remote::store_route(route("d")));
    EXPECT_EQ(keys(), (std::vector<std::string>{"c", "b", "d"}));
    // "B" has the key b, which exists: the entry is replaced at its place, second of three.
    auto b = route("B", "d9");
    ASSERT_TRUE(remote::store_route(b));
    EXPECT_EQ(keys(), (std::vector<std::string>{"c", "b", "d"}));
    EXPECT_EQ(remote::load_route("b")->desktop_id, "d9");
    ASSERT_TRUE(remote::forget_route("d"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"c", "b"}));
}

TEST_F(RouteCache, ForgettingAnUnknownNameWritesNothing) {
    ASSERT_TRUE(remote::store_route(route("a")));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(remote::forget_route("zzz"));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite renames a new file over it
    // Catches a rewrite in place, which would keep the inode number but set a new time.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(remote::forget_route("nothing-here"));
}

TEST_F(RouteCache, ABadEntryReadsAsNoRouteAndStaysUntilReplaced) {
    const std::string bad = R"({"name":"bad","desktop_id":"d","target_id":"t","host":"h","port":"22","key":"k"})";
    // The entry "twice" repeats a field. A plain nlohmann parse would keep one of the two values,
    // so the repetition has to be noticed while reading. "list" is an array too short for a route.
    write(R"({"bad":)" + bad + R"(,"noos":{"name":"noos","desktop_id":"d","target_id":"t","host":"h","port":22,"key":"k"},)"
          R"("extra":{"name":"extra","desktop_id":"d","target_id":"t","host":"h","port":22,"key":"k","x":1},)"
          R"("twice":{"name":"twice","desktop_id":"d","target_id":"t","host":"h","port":22,"key":"k","key":"k2"},)"
          R"("list":[1,2]})");
    EXPECT_FALSE(remote::load_route("bad"));
    EXPECT_FALSE(remote::load_route("extra"));
    EXPECT_FALSE(remote::load_route("twice"));
    EXPECT_FALSE(remote::load_route("list"));
    auto noos = remote::load_route("noos");
    ASSERT_TRUE(noos);
    EXPECT_EQ(noos->os, "");
    // A store must carry unreadable entries along, or they would vanish with the first unrelated
    // route.
    ASSERT_TRUE(remote::store_route(route("new")));
    const Json after = Json::parse(text());
    EXPECT_EQ(after["bad"], Json::parse(bad));  // written back as it was
    EXPECT_EQ(after["list"], Json::parse("[1,2]"));
    EXPECT_TRUE(after.contains("new"));
}

TEST_F(RouteCache, ADamagedFileIsAnEmptyCacheAndTheNextStoreReplacesIt) {
    // No JSON, JSON that is not an object, an empty file, and an object cut off in the middle.
    for (const char* content : {"not json", "[1, 2]", "", "{\"a\": "}) {
        write(content);
        EXPECT_EQ(remote::load_routes(), Json::object()) << content;
        EXPECT_FALSE(remote::load_route("a"));
        ASSERT_TRUE(remote::store_route(route("one")));
        EXPECT_EQ(keys(), std::vector<std::string>{"one"});
    }
}

// A route names the host and the key that ssh uses: a file others could have
// written is no cache.
TEST_F(RouteCache, AFileOthersCouldHaveWrittenIsNoCache) {
    ASSERT_TRUE(remote::store_route(route("one")));
    // Write permission for group or for others alone is enough to refuse the file. The content
    // stays the same, so the load after 0644 shows that only the mode decided.
    for (unsigned mode : {0620u, 0602u, 0666u}) {
        ::chmod(file.c_str(), mode);
        EXPECT_FALSE(remote::load_route("one")) << std::oct << mode;
    }
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(remote::load_route("one"));
}

// The check sits in the reading: each store succeeds, and load_route then gives no route. A word
// with a leading hyphen could be taken by ssh for an option. Blanks, ; and @ are refused too, as
// is an empty text, while dots, underscores and inner hyphens pass.
TEST_F(RouteCache, ALoginUserOrHostThatIsNotAPlainNameIsNoRoute) {
    struct Case {
        const char* target;
        const char* host;
        bool ok;
    } cases[] = {
        {"bt-d1", "vdi.example", true},
        {"-oProxyCommand=touch /tmp/x", "vdi.example", false},
        {"bt-d1", "-oProxyCommand=x", false},
        {"a@b", "vdi.example", false},
        {"bt d1", "vdi.example", false},
        {"bt-d1", "vdi.example;id", false},
        {"", "vdi.example", false},
        {"bt-d1", "", false},
        {"bt_d1.x", "127.0.0.5", true},
    };
    for (const auto& c : cases) {
        auto r = route("n");
        r.target_id = c.target;
        r.host = c.host;
        ASSERT_TRUE(remote::store_route(r));
        EXPECT_EQ(remote::load_route("n").has_value(), c.ok) << c.target << " " << c.host;
    }
}

TEST_F(RouteCache, AWriteFailureIsAnIoError) {
    // The configuration folder's place is taken by a file.
    fs::create_directories(file.parent_path().parent_path());
    std::ofstream(file.parent_path()) << "in the way";
    auto stored = remote::store_route(route("a"));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().fmt().starts_with("I/O error: ")) << stored.error().fmt();
}

}  // namespace
