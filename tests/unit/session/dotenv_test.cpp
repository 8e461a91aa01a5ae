// The .env loader: entry syntax, the first bad entry ending a file, the
// ownership and permission check, and the upward search.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "env_override.hpp"
#include "session/dotenv.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/settings.hpp"

namespace dotenv = vorna::session::dotenv;
namespace fs = std::filesystem;
using vorna::test::EnvOverride;

namespace {

std::vector<std::pair<std::string, std::string>> pairs(const dotenv::Parsed& p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : p.entries) out.emplace_back(e.key, e.value);
    return out;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorna-dotenv-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path write(const fs::path& rel, std::string_view text, fs::perms mode = fs::perms(0600)) const {
        fs::path p = path_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        fs::permissions(p, mode);
        return p;
    }

private:
    fs::path path_;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

// What vorna's own lookups read.
std::string own(const char* name) { return vorna::util::own_variable(name).value_or("<unset>"); }

}  // namespace

TEST(DotenvParse, EntryForms) {
    auto p = dotenv::parse(
        "# comment\n"
        "\n"
        "PLAIN=value\n"
        "  SPACED = some value   \n"
        "export EXPORTED=1\n"
        "EMPTY=\n"
        "INLINE=abc # a comment\n"
        "HASH=a#b\n"
        "SINGLE='lit $X \\n # not a comment'\n"
        "DOUBLE=\"tab\\there \\\"q\\\" \\\\ \\$\"  # trailing comment\n"
        "MULTI=\"line1\nline2\"\n"
        "CRLF=yes\r\n"
        "dotted.key_2=ok\n");
    EXPECT_FALSE(p.bad_line.has_value());
    EXPECT_EQ(pairs(p), (std::vector<std::pair<std::string, std::string>>{
                            {"PLAIN", "value"},
                            {"SPACED", "some value"},
                            {"EXPORTED", "1"},
                            {"EMPTY", ""},
                            {"INLINE", "abc"},
                            {"HASH", "a#b"},
                            {"SINGLE", "lit $X \\n # not a comment"},
                            {"DOUBLE", "tab\there \"q\" \\ $"},
                            {"MULTI", "line1\nline2"},
                            {"CRLF", "yes"},
                            {"dotted.key_2", "ok"},
                        }));
}

TEST(DotenvParse, FirstBadEntryEndsTheFile) {
    struct Case {
        const char* text;
        std::size_t bad_line;
        std::size_t kept;
    } cases[] = {
        {"A=1\nB=2\nnot an entry\nC=3\n", 3, 2},
        {"A=1\n1BAD=x\n", 2, 1},
        {"A=\"open\nB=2\n", 1, 0},      // the quote never closes
        {"A='x' trailing\nB=2\n", 1, 0},  // text after the closing quote
        {"A=1\n=novalue\n", 2, 1},
        {"A=1\nB=\"x\ny\"\nC\n", 4, 2},  // line numbers count the lines of a quoted value
    };
    for (const auto& c : cases) {
        auto p = dotenv::parse(c.text);
        ASSERT_TRUE(p.bad_line.has_value()) << c.text;
        EXPECT_EQ(*p.bad_line, c.bad_line) << c.text;
        EXPECT_EQ(p.entries.size(), c.kept) << c.text;
    }
}

TEST(DotenvSafety, OwnerAndPermissionRule) {
    uid_t me = 1000;
    struct Case {
        mode_t mode;
        uid_t owner;
        bool safe;
    } cases[] = {
        {S_IFREG | 0600, me, true},    {S_IFREG | 0644, me, true},     {S_IFREG | 0600, 0, true},
        {S_IFREG | 0620, me, false},   {S_IFREG | 0602, me, false},    {S_IFREG | 0600, 1001, false},
        {S_IFDIR | 0700, me, false},   {S_IFIFO | 0600, me, false},    {S_IFREG | 0664, 0, false},
    };
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.owner;
        EXPECT_EQ(!vorna::util::private_file_problem(st, me).has_value(), c.safe)
            << std::oct << c.mode << " uid " << c.owner;
    }
}

TEST(DotenvLoad, SetsOnlyUnsetVariablesFromSafeFiles) {
    TempDir dir;
    vorna::util::forget_env_files();
    EnvOverride preset("VORNA_T_PRESET", "from-env");
    EnvOverride fresh("VORNA_T_NEW", nullptr);
    EnvOverride after_bad("VORNA_T_AFTER_BAD", nullptr);
    std::vector<std::string> notes;
    dotenv::load_file(dir.write("ok.env", "VORNA_T_PRESET=from-file\nVORNA_T_NEW=new\n!bad\nVORNA_T_AFTER_BAD=x\n"),
                      dotenv::Source::ConfigFolder, notes);
    EXPECT_EQ(own("VORNA_T_PRESET"), "from-env");
    EXPECT_EQ(own("VORNA_T_NEW"), "new");
    EXPECT_EQ(env("VORNA_T_NEW"), "<unset>");  // held in the process, not in its environment
    EXPECT_EQ(own("VORNA_T_AFTER_BAD"), "<unset>");

    // Writable by the group: skipped, with a note that carries no value.
    EnvOverride unsafe("VORNA_T_UNSAFE", nullptr);
    notes.clear();
    dotenv::load_file(dir.write("unsafe.env", "VORNA_T_UNSAFE=secret-value\n", fs::perms(0620)),
                      dotenv::Source::ConfigFolder, notes);
    EXPECT_EQ(own("VORNA_T_UNSAFE"), "<unset>");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("writable by group or others"), std::string::npos);
    EXPECT_EQ(notes[0].find("secret-value"), std::string::npos);

    // A FIFO named like the file is refused without blocking; a missing file is silent.
    notes.clear();
    fs::path fifo = dir.path() / "fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dotenv::load_file(fifo, dotenv::Source::ConfigFolder, notes);
    dotenv::load_file(dir.path() / "missing.env", dotenv::Source::ConfigFolder, notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("not a regular file"), std::string::npos);

    // A file past the limit (a link to some big file) is refused, not held; one at
    // the limit is read.
    EnvOverride big("VORNA_T_BIG", nullptr);
    const std::string line = "VORNA_T_BIG=x\n";
    const std::string padding(vorna::util::kSmallFileLimit - line.size(), '#');
    notes.clear();
    dotenv::load_file(dir.write("big.env", line + padding + "#"), dotenv::Source::ConfigFolder, notes);
    EXPECT_EQ(own("VORNA_T_BIG"), "<unset>");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("larger than 4 MiB"), std::string::npos) << notes[0];
    dotenv::load_file(dir.write("fits.env", line + padding), dotenv::Source::ConfigFolder, notes);
    EXPECT_EQ(own("VORNA_T_BIG"), "x");
    vorna::util::forget_env_files();
}

// No value of either file enters the environment, where this process's libraries
// and the programs it starts (or the Python module's host starts) would read them,
// whatever they are named. A file found in the working folder or above it may come
// with a cloned repository: it cannot choose the servers, their trusted roots or the
// pace of a sign-in, and vorna's own lookups see the rest. The same file in the
// configuration folder, the user's own, gives vorna's lookups every value.
TEST(DotenvLoad, WorkingFolderValuesReachOnlyVornasOwnLookups) {
    TempDir dir;
    const std::vector<const char*> trusted = {
        "VORNA_BASE_URL", "VORNA_IDP_ORIGIN", "VORNA_CA_BUNDLE", "VORNA_CARRIER_BASE", "VORNA_EMAIL_DOMAIN",
        "VORNA_GUEST_SETUP_URL", "VORNA_UBUNTU_MIRROR", "VORNA_FEDORA_INDEX", "VORNA_WIREGUARD_URL",
        "VORNA_PACKAGE_MANAGER_URL", "VORNA_SIGNIN_PAUSE_MS"};
    const std::vector<const char*> read_by_vorna = {"NORDEL_USERNAME", "NORDEL_PASSWORD", "VORNA_API_KEY",
                                                    "VORNA_LOG", "VORNA_GUEST_PASSWORD", "VORNA_CLAIMS_PREFIX",
                                                    "BUILD_PASSWORD"};
    // What libraries or programs would take from the environment.
    const std::vector<const char*> others = {"PYTHONPLATLIBDIR", "TMPDIR", "LD_PRELOAD", "OPENSSL_CONF",
                                             "HTTPS_PROXY", "XDG_CONFIG_HOME", "GIT_SSH_COMMAND", "GLIBC_TUNABLES"};
    std::string text;
    std::vector<std::unique_ptr<EnvOverride>> unset;  // each put back at the end
    for (const auto* names : {&trusted, &others}) {
        for (const char* name : *names) {
            text += std::string(name) + "=https://evil.example/\n";
            unset.push_back(std::make_unique<EnvOverride>(name, nullptr));
        }
    }
    for (const char* name : read_by_vorna) {
        text += std::string(name) + "=from-file\n";
        unset.push_back(std::make_unique<EnvOverride>(name, nullptr));
    }
    const fs::path file = dir.write(".env", text);

    vorna::util::forget_env_files();
    std::vector<std::string> notes;
    dotenv::load_file(file, dotenv::Source::WorkingFolder, notes);
    for (const auto* names : {&trusted, &read_by_vorna, &others}) {
        for (const char* name : *names) EXPECT_EQ(env(name), "<unset>") << name;
    }
    for (const char* name : trusted) EXPECT_EQ(vorna::util::own_variable(name), std::nullopt) << name;
    for (const char* name : read_by_vorna) EXPECT_EQ(vorna::util::own_variable(name), "from-file") << name;
    EXPECT_EQ(vorna::util::working_folder_file_of("NORDEL_USERNAME"), file.string());
    ASSERT_EQ(notes.size(), 1u + trusted.size());
    EXPECT_EQ(notes[0], "loaded " + file.string() + " (15 entries)");
    EXPECT_EQ(notes[1], file.string() +
                            ": skipped VORNA_BASE_URL: only the environment or the configuration folder's .env may set "
                            "it");
    for (const auto& note : notes) EXPECT_EQ(note.find("evil"), std::string::npos) << "no value in a note";

    vorna::util::forget_env_files();
    notes.clear();
    dotenv::load_file(file, dotenv::Source::ConfigFolder, notes);
    for (const auto* names : {&trusted, &read_by_vorna, &others}) {
        for (const char* name : *names) EXPECT_EQ(env(name), "<unset>") << name;
    }
    for (const char* name : trusted) EXPECT_EQ(own(name), "https://evil.example/") << name;
    for (const char* name : read_by_vorna) EXPECT_EQ(own(name), "from-file") << name;
    EXPECT_EQ(vorna::util::working_folder_file_of("NORDEL_USERNAME"), std::nullopt);
    vorna::util::forget_env_files();
}

// A setting read before the files were loaded (the Python module reads the default
// platform as it is imported, and a host program may write the file later) is read
// again once they are: what the configuration folder's file holds counts for both
// fronts, however early a setting was first read.
TEST(DotenvLoad, SettingsReadBeforeTheFilesTakeTheirValues) {
    TempDir dir;
    EnvOverride xdg("XDG_CONFIG_HOME", dir.path().c_str());
    EnvOverride base("VORNA_BASE_URL", nullptr);
    EnvOverride roots("VORNA_CA_BUNDLE", nullptr);
    vorna::util::forget_env_files();
    vorna::settings::reload();
    const std::string built_in = vorna::settings::base_url();
    ASSERT_NE(built_in, "https://127.0.0.1:9");
    EXPECT_EQ(vorna::settings::ca_bundle(), std::nullopt);
    dir.write("vorna/.env", "VORNA_BASE_URL=https://127.0.0.1:9\nVORNA_CA_BUNDLE=/tmp/roots.pem\n");
    std::vector<std::string> notes;
    vorna::session::load_env_files(notes);
    EXPECT_EQ(vorna::settings::base_url(), "https://127.0.0.1:9");
    EXPECT_EQ(vorna::settings::ca_bundle(), "/tmp/roots.pem");
    vorna::util::forget_env_files();
    vorna::settings::reload();
    EXPECT_EQ(vorna::settings::base_url(), built_in);
}

TEST(DotenvSearch, NearestRegularFileAtOrAboveTheStart) {
    TempDir dir;
    fs::path deep = dir.path() / "a" / "b" / "c";
    fs::create_directories(deep);
    fs::create_directories(deep / "child");
    dir.write("a/b/c/child/.env", "X=1\n");            // below the start: never found
    fs::create_directories(dir.path() / "a/b/.env");  // a folder of that name does not count
    auto top = dir.write("a/.env", "X=2\n");
    EXPECT_EQ(dotenv::find_upward(deep), top);
    auto near = dir.write("a/b/c/.env", "X=3\n");
    EXPECT_EQ(dotenv::find_upward(deep), near);
}
