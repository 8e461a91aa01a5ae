/*
 * Checks the on-disk side of the client: folder lookup, private file writing, JSON reading and
 * printing, the session cache, the confirmed-desktop list and the masking of secrets. Most tests
 * plant a file under a scratch configuration folder or let the code write one, then look at the
 * result both through the cache functions and directly, by content, mode, inode and folder
 * listing. The code finds that folder through environment variables, which are state of the whole
 * process, so the fixture must set them before the first cache call of a test. Inode numbers tell
 * a replaced file from an untouched one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "creds_cache/creds_cache.hpp"
#include "env_override.hpp"

using namespace std::chrono_literals;
using vorna::Json;
using vorna::Session;
namespace cc = vorna::creds_cache;
namespace config = vorna::config;
namespace fs = std::filesystem;

namespace {

using vorna::test::EnvOverride;

// A private scratch folder; XDG_CONFIG_HOME points below it so that nothing
// touches the real configuration folder.
class CacheTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in the buffer itself, so root_ can be taken from pattern
    // only after the call. The xdg and home folders are named here but not created; tests rely on
    // that to see what the code creates.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorna-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        xdg_.emplace("XDG_CONFIG_HOME", (root_ / "xdg").c_str());
        home_.emplace("HOME", (root_ / "home").c_str());
    }
    // The overrides end before the folder they point into is deleted. The error_code form of
    // remove_all does not throw, so a failed removal cannot fail a test.
    void TearDown() override {
        xdg_.reset();
        home_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path dir() const { return root_ / "xdg" / "vorna"; }

    // Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
    // empty string, which then differs from the expected content.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Creates missing parent folders, and truncates an existing file in place, keeping its inode
    // and mode. The unnamed stream closes at the end of the statement, so the text is written out
    // before a following chmod or load. A new file's mode follows the umask, so tests about modes
    // set it themselves.
    static void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // lstat looks at a symbolic link itself, not at what it points to. The mask drops the file
    // type bits: a regular file's 0100600 becomes 0600.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    }
    // Every entry of a folder, to show no temporary file was left behind.
    static std::vector<std::string> entries(const fs::path& d) {
        // The order of a directory iteration is unspecified, so names are sorted before they are
        // compared. Subfolders are listed by name but not entered.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
    // Optional, so that SetUp can start the overrides once root_ is known and TearDown can end
    // them before the object is destroyed.
    std::optional<EnvOverride> xdg_, home_;
};

// The home folder from the user database, independent of HOME. It is empty when the user has no
// entry, and the caller then expects a path starting at the current folder.
std::string user_home() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

TEST_F(CacheTest, ConfigDirChoosesTheFirstUsableHome) {
    EXPECT_EQ(config::config_dir(), root_ / "xdg" / "vorna");
    {
        // An empty XDG_CONFIG_HOME counts as unset, so HOME is next. With HOME empty too, the user
        // database decides. Both overrides end with this block, and the last lookup in the test
        // needs HOME back at the scratch folder.
        EnvOverride empty_xdg("XDG_CONFIG_HOME", "");
        EXPECT_EQ(config::config_dir(), root_ / "home" / ".config" / "vorna");
        EnvOverride no_home("HOME", "");
        const std::string db_home = user_home();
        const fs::path expected = db_home.empty() ? fs::path(".") / ".config" / "vorna"
                                                  : fs::path(db_home) / ".config" / "vorna";
        EXPECT_EQ(config::config_dir(), expected);
    }
    EnvOverride unset_xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(config::config_dir(), root_ / "home" / ".config" / "vorna");
    EXPECT_FALSE(fs::exists(root_ / "home")) << "the folder is never created by looking it up";
}

TEST_F(CacheTest, WritePrivateFileMakesPrivateFoldersAndFile) {
    // The modes must not depend on the umask, even one that takes owner bits.
    const mode_t old_mask = ::umask(0277);
    const fs::path target = root_ / "a" / "b" / "secret.json";
    auto written = config::write_private_file(target, "hello");
    ::umask(old_mask);
    // The old mask is already back here: ASSERT_TRUE leaves the test on failure, and the odd mask
    // would otherwise stay in force for the tests that follow.
    ASSERT_TRUE(written) << written.error().fmt();
    EXPECT_EQ(*written, target);
    EXPECT_EQ(read(target), "hello");
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(mode(root_ / "a"), 0700u);
    EXPECT_EQ(mode(root_ / "a" / "b"), 0700u);
    EXPECT_EQ(entries(root_ / "a" / "b"), std::vector<std::string>{"secret.json"});
}

TEST_F(CacheTest, WritePrivateFileReplacesTheTargetWhole) {
    const fs::path target = root_ / "f.json";
    put(target, std::string(4096, 'x'));
    ::chmod(target.c_str(), 0644);
    const ino_t before = inode(target);
    ASSERT_TRUE(config::write_private_file(target, "short"));
    EXPECT_EQ(read(target), "short");  // no tail of the longer old content
    EXPECT_EQ(mode(target), 0600u);
    // The old file still holds its inode while the new one is being written, so the two numbers
    // cannot be the same. Truncating and rewriting in place would keep the number.
    EXPECT_NE(inode(target), before) << "a new file is renamed over the old one";
    EXPECT_EQ(entries(root_), std::vector<std::string>{"f.json"});
}

TEST_F(CacheTest, WritePrivateFileReplacesASymlinkInsteadOfFollowingIt) {
    const fs::path victim = root_ / "victim.txt";
    put(victim, "keep me");
    ::chmod(victim.c_str(), 0644);
    const fs::path target = root_ / "cache.json";
    fs::create_symlink(victim, target);
    // Renaming over a link replaces the link itself, whereas opening the path for writing would go
    // through it. The content and the mode of the victim are both checked, since a chmod through
    // the link would show only in the mode.
    ASSERT_TRUE(config::write_private_file(target, "{}"));
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_EQ(mode(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(target), "{}");
    EXPECT_EQ(mode(target), 0600u);
}

TEST_F(CacheTest, WritePrivateFileFailuresAreIoErrorsAndLeaveNoTemporaryFile) {
    put(root_ / "plain", "file");
    fs::create_directories(root_ / "d" / "taken");
    struct Case {
        const char* name;
        fs::path path;
    } cases[] = {
        {"parent is a file", root_ / "plain" / "x.json"},
        {"target is a folder", root_ / "d" / "taken"},
        {"NUL in the path", fs::path(root_.string() + std::string("/nul\0name", 9))},
    };
    // The three paths fail for different reasons: no folder can be made below a file, a file
    // cannot be renamed over a folder, and a path with a NUL would be cut short by a C call. The
    // explicit length 9 keeps the bytes after the NUL; a file called "nul" in the final listing
    // would show such a cut.
    for (const auto& c : cases) {
        auto r = config::write_private_file(c.path, "data");
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(vorna::Error::Kind::Other)) << c.name;
        EXPECT_TRUE(r.error().fmt().starts_with("I/O error: ")) << c.name << ": " << r.error().fmt();
    }
    EXPECT_EQ(entries(root_ / "d"), std::vector<std::string>{"taken"});
    EXPECT_EQ(entries(root_), (std::vector<std::string>{"d", "plain"}));
}

TEST(PrettyJson, TwoSpaceIndentInsertionOrderNoFinalLineFeed) {
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json::parse(R"({"confirmed":["a","b"]})"), "{\n  \"confirmed\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
        {Json::parse(R"({"confirmed":[]})"), "{\n  \"confirmed\": []\n}"},
        {Json::parse(R"({"z":1,"a":{},"m":"\u00e9\n\"\\"})"),
         "{\n  \"z\": 1,\n  \"a\": {},\n  \"m\": \"\u00e9\\n\\\"\\\\\"\n}"},
        {Json(std::string("bad \xff byte")), "\"bad \xef\xbf\xbd byte\""},
    };
    for (const auto& c : cases) EXPECT_EQ(config::to_pretty_json(c.value), c.text);
}

TEST_F(CacheTest, ReadJsonFileGivesOnlyObjects) {
    struct Case {
        const char* name;
        std::string content;
        bool present;
    } cases[] = {
        {"object", R"({"a":1})", true},
        {"array", "[1]", false},
        {"string", R"("x")", false},
        {"invalid", "{", false},
        {"empty", "", false},
        {"not UTF-8", "{\"a\":\"\xff\"}", false},
        {"surrogate bytes", "{\"a\":\"\xed\xa0\x80\"}", false},
    };
    // Each case overwrites the same file. The last two are well-formed JSON apart from their
    // bytes: 0xff occurs nowhere in UTF-8, and ed a0 80 would encode a surrogate, which UTF-8
    // forbids.
    for (const auto& c : cases) {
        const fs::path p = root_ / "r.json";
        put(p, c.content);
        EXPECT_EQ(config::read_json_file(p).has_value(), c.present) << c.name;
    }
    EXPECT_FALSE(config::read_json_file(root_ / "missing.json"));
    EXPECT_FALSE(config::read_json_file(root_));
    // Nobody writes to this pipe, so an ordinary blocking open for reading would wait forever. The
    // test shows that the reader comes back as well as that it gives nothing.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(config::read_json_file(root_ / "fifo"));
}

constexpr const char* kBase = "https://vdi.example";

TEST_F(CacheTest, SessionRoundTripThroughAPrivateFile) {
    Session s{"tok", "alice", vorna::types::now_utc() + 1h};
    // The two slashes at the end are dropped before the address is stored, so the file holds the
    // same text as kBase and the load below matches it.
    auto path = cc::save_session(s, "https://vdi.example//");
    ASSERT_TRUE(path) << path.error().fmt();
    EXPECT_EQ(*path, dir() / "vornavdi.json");
    EXPECT_EQ(mode(*path), 0600u);
    EXPECT_EQ(mode(dir()), 0700u);
    const std::string text = read(*path);
    EXPECT_TRUE(text.starts_with("{\n  \"token\": \"tok\",\n  \"username\": \"alice\",\n  \"expires_at\": "));
    EXPECT_TRUE(text.ends_with(",\n  \"base_url\": \"https://vdi.example\"\n}")) << text;
    auto back = cc::load_session(kBase);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, "tok");
    EXPECT_EQ(back->username, "alice");
    // Both times are cut to microseconds, so the comparison does not depend on finer clock digits
    // surviving the trip through text.
    EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(back->expires_at),
              std::chrono::floor<std::chrono::microseconds>(s.expires_at));
}

TEST_F(CacheTest, SaveSessionTightensAnOlderWiderFile) {
    // Opening an existing file for writing leaves its mode alone, so the 0666 set here would
    // survive a save that merely rewrote the content.
    put(dir() / "vornavdi.json", "{}");
    ::chmod((dir() / "vornavdi.json").c_str(), 0666);
    ASSERT_TRUE(cc::save_session(Session{"t", "u", vorna::types::now_utc() + 1h}, kBase));
    EXPECT_EQ(mode(dir() / "vornavdi.json"), 0600u);
}

TEST_F(CacheTest, UnusableSessionFilesLoadAsNoSession) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"array", "[]"},
        {"invalid JSON", "{\"token\":"},
        {"not UTF-8", "{\"token\":\"\xc3\x28\"}"},
        {"expired",
         R"({"token":"t","username":"u","expires_at":"2001-01-01T00:00:00+00:00","base_url":"https://vdi.example"})"},
    };
    // The expired entry is complete and names the right platform, so its date is the only reason
    // to refuse it. A refused file is left on disk, not deleted by the load.
    for (const auto& c : cases) {
        put(dir() / "vornavdi.json", c.content);
        EXPECT_FALSE(cc::load_session(kBase)) << c.name;
        EXPECT_TRUE(fs::exists(dir() / "vornavdi.json")) << c.name << ": the file stays";
    }
    fs::remove(dir() / "vornavdi.json");
    EXPECT_FALSE(cc::load_session(kBase));
}

// A cached token goes only to the platform that issued it, and only to the user it
// was issued to when the caller names one.
TEST_F(CacheTest, SessionsServeOnlyThePlatformAndUserTheyWereMadeFor) {
    const std::string later = vorna::types::format_datetime(vorna::types::now_utc() + 1h);
    // The argument brings its own leading comma, so an empty one still gives a valid object, just
    // without base_url. Doubled braces are fmt's way to write a literal brace.
    auto file = [&](const char* base_url_member) {
        return fmt::format(R"({{"token":"t","username":"anna@nordel.example","expires_at":"{}"{}}})", later,
                           base_url_member);
    };
    struct Case {
        const char* name;
        std::string content;
        const char* base_url;
        std::optional<std::string> user;
        bool loaded;
    } cases[] = {
        {"same platform, any user", file(R"(,"base_url":"https://vdi.example")"), kBase, std::nullopt, true},
        {"same platform, same user", file(R"(,"base_url":"https://vdi.example")"), kBase, "anna@nordel.example",
         true},
        {"trailing slashes aside", file(R"(,"base_url":"https://vdi.example/")"), "https://vdi.example///",
         std::nullopt, true},
        {"another user", file(R"(,"base_url":"https://vdi.example")"), kBase, "bob@nordel.example", false},
        {"user names compare exactly", file(R"(,"base_url":"https://vdi.example")"), kBase, "Anna@nordel.example",
         false},
        {"another platform", file(R"(,"base_url":"https://evil.example")"), kBase, std::nullopt, false},
        {"another port", file(R"(,"base_url":"https://vdi.example:8443")"), kBase, std::nullopt, false},
        {"another scheme", file(R"(,"base_url":"http://vdi.example")"), kBase, std::nullopt, false},
        {"no record of the platform", file(""), kBase, std::nullopt, false},
        {"a record that is not text", file(R"(,"base_url":null)"), kBase, std::nullopt, false},
    };
    // Only slashes at the end are ignored, on the stored side and on the asked side: one in the
    // file and three in the call still match. A missing or non-text record matches no platform,
    // and no user given means that any user will do.
    for (const auto& c : cases) {
        put(dir() / "vornavdi.json", c.content);
        EXPECT_EQ(cc::load_session(c.base_url, c.user).has_value(), c.loaded) << c.name;
    }
}

// A cache that anyone but the user could have written is not trusted.
TEST_F(CacheTest, CachesAreReadOnlyWhenPrivate) {
    const std::string later = vorna::types::format_datetime(vorna::types::now_utc() + 1h);
    const fs::path session = dir() / "vornavdi.json";
    const fs::path confirmed = dir() / "desktop-creds.json";
    put(session, fmt::format(R"({{"token":"t","username":"u","expires_at":"{}","base_url":"{}"}})", later, kBase));
    put(confirmed, R"({"confirmed":["d1"]})");
    struct Case {
        unsigned mode;
        bool read;
    } cases[] = {{0600, true}, {0644, true}, {0400, true}, {0620, false}, {0660, false}, {0602, false}, {0666, false}};
    // A file is refused when group or others may write it, that is when mode & 022 is not zero:
    // 0620 leaves 020 and 0602 leaves 002, while 0644 leaves 0. Each mode keeps the owner's read
    // bit, so a refusal comes from this rule and not from a failed open.
    for (const auto& c : cases) {
        ::chmod(session.c_str(), c.mode);
        ::chmod(confirmed.c_str(), c.mode);
        EXPECT_EQ(cc::load_session(kBase).has_value(), c.read) << std::oct << c.mode;
        EXPECT_EQ(cc::is_confirmed("d1"), c.read) << std::oct << c.mode;
        EXPECT_EQ(config::read_private_file(session).has_value(), c.read) << std::oct << c.mode;
        EXPECT_TRUE(config::read_regular_file(session).has_value()) << "the plain reader has no such rule";
    }
    // Giving a file to another user normally takes root, so this part runs only then. The mode
    // goes back to 0600 first, which leaves the owner as the only reason to refuse.
    if (::geteuid() == 0) {
        ::chmod(session.c_str(), 0600);
        ASSERT_EQ(::chown(session.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(cc::load_session(kBase)) << "owned by another user";
    }
}

TEST_F(CacheTest, SessionWithoutExpiryLastsEightHoursFromTheLoad) {
    put(dir() / "vornavdi.json", R"({"token":"t","username":"u","base_url":"https://vdi.example"})");
    // The load reads the clock somewhere between these two samples, so its expiry must lie between
    // before + 8h and after + 8h. This avoids a guessed tolerance.
    const auto before = vorna::types::now_utc();
    auto s = cc::load_session(kBase);
    const auto after = vorna::types::now_utc();
    ASSERT_TRUE(s);
    EXPECT_GE(s->expires_at, before + 8h);
    EXPECT_LE(s->expires_at, after + 8h);
}

TEST_F(CacheTest, ClearingSessions) {
    // The result tells whether something was removed. Here not even the folder exists, and that is
    // no error.
    EXPECT_FALSE(cc::clear_sessions());
    put(dir() / "session.json", "{}");
    EXPECT_TRUE(cc::clear_sessions());
    EXPECT_FALSE(fs::exists(dir() / "session.json"));

    put(dir() / "session.json", "{}");
    put(dir() / "vornavdi.json", "{}");
    put(dir() / "desktop-creds.json", "{}");
    cc::clear_session();
    EXPECT_FALSE(fs::exists(dir() / "vornavdi.json"));
    EXPECT_TRUE(fs::exists(dir() / "session.json"));
    cc::clear_session();  // nothing left to remove: ignored
    // True because session.json was still there: clear_session takes only vornavdi.json. The
    // confirmations are no session and survive both calls.
    EXPECT_TRUE(cc::clear_sessions());
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"desktop-creds.json"});
}

TEST_F(CacheTest, ConfirmedIdsAreStoredSortedAndUnique) {
    ASSERT_TRUE(cc::confirm("zeta"));
    ASSERT_TRUE(cc::confirm("Alpha"));
    ASSERT_TRUE(cc::confirm("\xc3\xa9t\xc3\xa9"));
    ASSERT_TRUE(cc::confirm("beta"));
    const fs::path file = dir() / "desktop-creds.json";
    // The order is by byte value, not by language: A is 0x41, b is 0x62, z is 0x7a and the
    // accented letter starts with 0xc3, so capitals come first and the accented name last.
    EXPECT_EQ(read(file), "{\n  \"confirmed\": [\n    \"Alpha\",\n    \"beta\",\n    \"zeta\",\n    \"\xc3\xa9t\xc3\xa9\"\n  ]\n}");
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_TRUE(cc::is_confirmed("beta"));
    EXPECT_FALSE(cc::is_confirmed("Beta"));
    EXPECT_FALSE(cc::is_confirmed("bet"));

    // Every write puts a new file in place, so an unchanged inode proves that nothing was written,
    // which equal content alone would not.
    const ino_t before = inode(file);
    ASSERT_TRUE(cc::confirm("beta"));
    EXPECT_EQ(inode(file), before) << "confirming a known id writes nothing";
    ASSERT_TRUE(cc::forget("unknown"));
    EXPECT_EQ(inode(file), before) << "forgetting an unknown id writes nothing";
}

TEST_F(CacheTest, ForgettingIds) {
    ASSERT_TRUE(cc::forget("d1"));
    EXPECT_FALSE(fs::exists(dir() / "desktop-creds.json")) << "no file is created for nothing";

    ASSERT_TRUE(cc::confirm("d1"));
    ASSERT_TRUE(cc::forget("d1"));
    // Forgetting the last id leaves the file with an empty list. Only delete_confirmations removes
    // it, and its second call reports false because nothing is left.
    EXPECT_EQ(read(dir() / "desktop-creds.json"), "{\n  \"confirmed\": []\n}");
    EXPECT_TRUE(cc::load_confirmed().empty());

    EXPECT_TRUE(cc::delete_confirmations());
    EXPECT_FALSE(cc::delete_confirmations());
}

TEST_F(CacheTest, MalformedConfirmationsCountAsNone) {
    struct Case {
        const char* content;
        std::set<std::string> ids;
    } cases[] = {
        {R"({"confirmed":"d1"})", {}},
        {R"({"confirmed":[1,2,null]})", {}},
        {R"({"confirmed":["d2",3,"d1","d2"]})", {"d1", "d2"}},
        {R"({"other":["d1"]})", {}},
        {R"(["d1"])", {}},
        {"not json", {}},
    };
    // A list of the wrong type counts as empty, but inside a real list only the entries that are
    // not strings are skipped: "d2", 3, "d1", "d2" gives d1 and d2, the repeated id once.
    for (const auto& c : cases) {
        put(dir() / "desktop-creds.json", c.content);
        EXPECT_EQ(cc::load_confirmed(), c.ids) << c.content;
    }
}

TEST_F(CacheTest, WriteFailuresReachTheCaller) {
    // The configuration folder's place is taken by a file.
    put(root_ / "xdg" / "vorna", "not a folder");
    auto saved = cc::save_session(Session{"t", "u", vorna::types::now_utc() + 1h}, kBase);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().fmt().starts_with("I/O error: "));
    auto confirmed = cc::confirm("d1");
    ASSERT_FALSE(confirmed);
    EXPECT_TRUE(confirmed.error().fmt().starts_with("I/O error: "));
}

// Inputs of 0, 4, 5 and 27 characters all give the same four stars. The literals are split after
// \xa9 because b, c and d are hex digits and would otherwise be read as part of the escape.
TEST(MaskSecret, RevealsNoCharacterOfTheSecret) {
    // Neither its characters nor its length.
    for (const char* text : {"", "abcd", "abcde", "Vornadsk", "\xc3\xa9" "bcd", "\xc3\xa9" "bcd\xf0\x9f\x94\x91",
                             "a-much-longer-password-1234"}) {
        EXPECT_EQ(cc::mask_secret(text), "****") << text;
    }
}
