// Build profiles: the YAML 1.2 core typing of plain scalars, duplicate keys, and
// the validation of every key with its message, defaults and key files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "profile/profile.hpp"
#include "env_override.hpp"
#include "standin.hpp"

namespace fs = std::filesystem;
using namespace vorna;
using profile::Yaml;
using Kind = profile::Yaml::Kind;
using test::EnvOverride;

namespace {

constexpr const char* KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE0 dev@example";

Yaml scalar(const std::string& text) {
    auto docs = profile::parse_yaml_stream("v: " + text);
    EXPECT_TRUE(docs) << text << ": " << docs.error();
    if (!docs || docs->empty() || docs->front().members.empty()) return {};
    return docs->front().members.front().second;
}

std::string parse_error(const std::string& text) {
    auto docs = profile::parse_yaml_stream(text);
    return docs ? "" : docs.error();
}

class ProfileFiles : public ::testing::Test {
protected:
    // Writes the profile text to p.yaml in the test's folder and loads it.
    Result<profile::BuildProfile> load(const std::string& text, const profile::TextSource& password = {},
                                       const profile::TextSource& key = {}) {
        write("p.yaml", text);
        return profile::load(path(), password, key);
    }
    // The error message after "{path}: ", or the whole message when it lacks that prefix.
    std::string error_of(const std::string& text, const profile::TextSource& password = {},
                         const profile::TextSource& key = {}) {
        auto p = load(text, password, key);
        if (p) return "(loaded)";
        std::string m = p.error().fmt();
        const std::string prefix = path() + ": ";
        return m.starts_with(prefix) ? m.substr(prefix.size()) : m;
    }
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((fs::path(dir.path()) / name).parent_path());
        std::ofstream(fs::path(dir.path()) / name, std::ios::binary) << text;
    }
    std::string path() const { return (fs::path(dir.path()) / "p.yaml").string(); }

    test::TempDir dir;
};

// A complete profile, with `extra` lines added to its sections.
std::string profile_text(const std::string& image = "", const std::string& tmpl = "", const std::string& user = "",
                         const std::string& top = "") {
    return "image:\n  distro: ubuntu\n" + image + "template:\n  name: dev-box\n" + tmpl +
           "user:\n  name: dev\n  ssh_key: " + KEY + "\n" + user + top;
}

std::string with_password(const std::string& tmpl = "", const std::string& top = "") {
    return profile_text("", tmpl, "  password: correct-horse\n", top);
}

}  // namespace

TEST(ProfileYaml, PlainScalarsFollowTheCoreSchema) {
    struct Case {
        const char* text;
        Kind kind;
        std::int64_t integer = 0;
    } cases[] = {
        {"no", Kind::Str},      {"on", Kind::Str},     {"yes", Kind::Str},      {"off", Kind::Str},
        {"y", Kind::Str},       {"true", Kind::Bool},  {"False", Kind::Bool},   {"TRUE", Kind::Bool},
        {"0o17", Kind::Int, 15}, {"0x1F", Kind::Int, 31}, {"012", Kind::Int, 12}, {"+5", Kind::Int, 5},
        {"-3", Kind::Int, -3},  {"1_000", Kind::Str},  {"0o8", Kind::Str},      {"-0o17", Kind::Str},
        {"0X1F", Kind::Str},    {"0b101", Kind::Str},  {"1:30", Kind::Str},     {"4.0", Kind::Float},
        {"1e3", Kind::Float},   {".5", Kind::Float},   {"-.inf", Kind::Float},  {".NaN", Kind::Float},
        {"1.2.3", Kind::Str},   {"~", Kind::Null},     {"null", Kind::Null},    {"", Kind::Null},
        {"\"4\"", Kind::Str},   {"'null'", Kind::Str}, {"\"true\"", Kind::Str}, {"!!str 4", Kind::Str},
        {"! 4", Kind::Str},     {"!!int 0x10", Kind::Int, 16}, {"!!float 4", Kind::Float},
    };
    for (const auto& c : cases) {
        Yaml v = scalar(c.text);
        EXPECT_EQ(static_cast<int>(v.kind), static_cast<int>(c.kind)) << c.text;
        if (c.kind == Kind::Int) EXPECT_EQ(v.integer, c.integer) << c.text;
    }
    EXPECT_EQ(scalar("true").boolean, true);
    EXPECT_EQ(scalar("1e3").real, 1000.0);
    Yaml big = scalar("99999999999999999999");
    EXPECT_TRUE(big.is(Kind::Int));
    EXPECT_FALSE(big.integer_fits);
    EXPECT_EQ(scalar("-9223372036854775808").integer, INT64_MIN);
}

TEST(ProfileYaml, ReaderErrors) {
    struct Case {
        const char* text;
        const char* part;
    } cases[] = {
        {"a: 1\nb: 2\na: 3\n", "error at line 3, column 1: duplicate key 'a'"},
        {"1: x\n0x1: y\n", "duplicate key '1'"},
        {"true: x\nTrue: y\n", "duplicate key 'True'"},
        {"files:\n  /etc/a: x\n  /etc/a: y\n", "duplicate key '/etc/a'"},
        {"? [1]\n: x\n", "a mapping key must be a scalar"},
        {"a: !custom x\n", "unsupported tag '!custom'"},
        {"a: !!int abc\n", "'abc' is not a valid !!int"},
        {"a: [1\n", "error at line"},
        // Texts the YAML library would read as endless empty documents.
        {",", "error at line 1, column 1: no node can start here"},
        {",\nii", "error at line 1, column 1: no node can start here"},
        {"a: 1\n---\n,\n", "error at line 3, column 1: no node can start here"},
    };
    for (const auto& c : cases) EXPECT_NE(parse_error(c.text).find(c.part), std::string::npos) << c.text << " -> " << parse_error(c.text);
    // A quoted key and a plain one of the same digits are different keys.
    EXPECT_EQ(parse_error("\"1\": x\n1: y\n"), "");
    // Empty documents of a stream are documents all the same.
    auto empties = profile::parse_yaml_stream("---\n---\na: 1\n---\n");
    ASSERT_TRUE(empties);
    EXPECT_EQ(empties->size(), 3u);

    // Aliases that multiply a small text into a huge tree are refused, not expanded.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'h'; ++c) {
        const char prev = static_cast<char>(c - 1);
        bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
    }
    EXPECT_NE(parse_error(bomb).find("the document is too large"), std::string::npos);
}

TEST_F(ProfileFiles, ACompleteProfileWithItsDefaults) {
    auto p = load(with_password());
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->distro, profile::Distro::Ubuntu);
    EXPECT_EQ(p->variant, "server");
    EXPECT_EQ(p->release, "lts");
    EXPECT_EQ(p->template_name, "dev-box");
    EXPECT_EQ(p->description, std::nullopt);
    EXPECT_EQ(p->vcpus, 4);
    EXPECT_EQ(p->memory_mb, 8192);
    EXPECT_EQ(p->disk_gb, 100);
    EXPECT_EQ(p->user_name, "dev");
    EXPECT_EQ(p->password, "correct-horse");
    EXPECT_EQ(p->ssh_key, KEY);
    EXPECT_EQ(p->hostname, "dev-box");
    EXPECT_EQ(p->timezone, "Europe/Madrid");
    EXPECT_EQ(p->locale, "en_US.UTF-8");
    EXPECT_EQ(p->keyboard, "us");
    EXPECT_TRUE(p->packages.empty());
    EXPECT_TRUE(p->run.empty());
    EXPECT_TRUE(p->files.empty());
    EXPECT_EQ(p->source, path());
}

TEST_F(ProfileFiles, ValuesAsWritten) {
    auto p = load(std::string("image:\n  distro: \" Fedora \"\n") +
                  "template:\n  name: dev-box\n  memory_gb: 16\n  vcpus: 0o10\n  description: a box\n"
                  "user:\n  name: dev\n  password: '  spaced out  '\n  ssh_key: " + KEY + "\n"
                  "keyboard: no\nlocale: on\ntimezone: ' UTC '\npackages: [git, ' vim ']\n"
                  "run:\n  - echo 'hi'\nfiles:\n  /etc/motd: \"hello\\n\\n\"\n  /etc/a.conf: |\n    x\n"
                  "  /etc/raw: \"\\x01\\t\\r\\e\\x7f\\u00e9\\n\"\n");
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->distro, profile::Distro::Fedora);
    EXPECT_EQ(p->distro.name(), "fedora");
    EXPECT_EQ(p->release, "latest");
    EXPECT_EQ(p->memory_mb, 16384);
    EXPECT_EQ(p->vcpus, 8);
    EXPECT_EQ(p->description, "a box");
    EXPECT_EQ(p->password, "  spaced out  ");
    EXPECT_EQ(p->keyboard, "no");  // YAML 1.2: a string, not false
    EXPECT_EQ(p->locale, "on");
    EXPECT_EQ(p->timezone, "UTC");
    EXPECT_EQ(p->packages, (std::vector<std::string>{"git", "vim"}));
    EXPECT_EQ(p->run, (std::vector<std::string>{"echo 'hi'"}));
    ASSERT_EQ(p->files.size(), 3u);
    EXPECT_EQ(p->files[0], (std::pair<std::string, std::string>{"/etc/motd", "hello\n\n"}));
    EXPECT_EQ(p->files[1], (std::pair<std::string, std::string>{"/etc/a.conf", "x\n"}));
    // Every byte but NUL is content as written, control characters included.
    EXPECT_EQ(p->files[2], (std::pair<std::string, std::string>{"/etc/raw", "\x01\t\r\x1b\x7f\u00e9\n"}));
}

TEST_F(ProfileFiles, Messages) {
    const std::string allowed_top =
        "Allowed: files, hostname, image, keyboard, locale, packages, run, template, timezone, user";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{}\n", "profile is empty"},
        {"# nothing but a comment\n", "profile is empty"},
        {"- a\n- b\n", "`profile` must be a mapping, got list"},
        {"just text\n", "`profile` must be a mapping, got str"},
        {with_password("", "zeta: 1\nseed: {}\nalpha: 2\n"),
         "`seed:` is gone. Builds no longer use a seed ISO for an unattended install — `vorna build` opens a "
         "viewer, you install the OS (user, password, SSH server), and it takes over from there. Delete the "
         "section; nothing replaces it."},
        {with_password("", "zeta: 1\nalpha: 2\n"), "unknown keys in `profile`: alpha, zeta\n" + allowed_top},
        {with_password("", "3: x\nfalse: y\n~: z\n"), "unknown keys in `profile`: 3, False, None\n" + allowed_top},
        {with_password("  size: 4\n"),
         "unknown key in `template`: size\nAllowed: description, disk_gb, memory_gb, memory_mb, name, vcpus"},
        {"image: 5\n", "`image` must be a mapping, got int"},
        {"image: [a]\n", "`image` must be a mapping, got list"},
        {"template:\n  name: dev-box\n", "`image.distro` is required (ubuntu or fedora)"},
        {"image:\n  distro: debian\n", "unsupported distro 'debian' (supported: ubuntu, fedora)"},
        {"image:\n  distro: ubuntu\n  release: ''\n", "`image.release` must be a non-empty string"},
        {"image:\n  distro: ubuntu\n", "`template.name` is required"},
        {"image:\n  distro: ubuntu\ntemplate:\n  name: abc\n",
         "`template.name` must be at least 4 characters (got 3) — an VornaVDI server requirement"},
        {"image:\n  distro: ubuntu\ntemplate:\n  name: " + std::string(51, 'a') + "\n",
         "`template.name` must be at most 50 characters (got 51)"},
        {"image:\n  distro: ubuntu\ntemplate:\n  name: my box!\n",
         "`template.name` contains invalid characters:  !\n"
         "Allowed: letters, numbers, hyphens (-), and underscores (_)"},
        {"image:\n  distro: ubuntu\ntemplate:\n  name: bö!x-ü\n",
         "`template.name` contains invalid characters: !öü\n"
         "Allowed: letters, numbers, hyphens (-), and underscores (_)"},
        {with_password("  description: " + std::string(256, 'd') + "\n"),
         "`template.description` must be ≤ 255 characters (upstream schema cap)"},
        {with_password("  memory_gb: ~\n  memory_mb: 4096\n"),
         "set either `template.memory_gb` or `template.memory_mb`, not both"},
        {with_password("  vcpus: \"4\"\n"), "`template.vcpus` must be a whole number"},
        {with_password("  vcpus: 4.0\n"), "`template.vcpus` must be a whole number"},
        {with_password("  memory_mb: true\n"), "`template.memory_mb` must be a whole number"},
        {with_password("  disk_gb: 0\n"), "`template.disk_gb` must be greater than zero"},
        {with_password("  memory_gb: -2\n"), "`template.memory_gb` must be greater than zero"},
        {with_password("  memory_gb: 9007199254740993\n"), "`template.memory_gb` is too large"},
        {"image:\n  distro: ubuntu\ntemplate:\n  name: dev-box\nuser:\n  password: x\n", "`user.name` is required"},
        {profile_text("", "", "  password: 12345678\n"), "`user.password` must be a non-empty string"},
        {profile_text("", "", "  password: ''\n"), "`user.password` must be a non-empty string"},
        {profile_text("", "", "  password: short\n"), "password must be at least 8 characters"},
        {profile_text("", "", "  password: ~\n  password_env: X\n"),
         "set either `user.password` or `user.password_env`, not both"},
        {profile_text("", "", "  password_env: VORNA_TEST_UNSET_PASSWORD\n"),
         "`user.password_env` names VORNA_TEST_UNSET_PASSWORD, but that variable is empty or unset"},
        {profile_text(),
         "no password: set `user.password`, or `user.password_env: SOME_VAR`, or run this on a terminal so it can "
         "be prompted for"},
        {with_password("", "hostname: Not_Valid\n"), "hostname must contain only lowercase a-z, 0-9, and '-'"},
        {with_password("", "timezone: 5\n"), "`timezone` must be a non-empty string"},
        {with_password("", "locale: '   '\n"), "`locale` must be a non-empty string"},
        {with_password("", "packages: git\n"), "`packages` must be a list of strings"},
        {with_password("", "packages: [git, '']\n"), "`packages[1]` must be a non-empty string"},
        {with_password("", "run: [ls, [x]]\n"), "`run[1]` must be a non-empty string"},
        {with_password("", "files: [a]\n"), "`files` must be a mapping, got list"},
        {with_password("", "files:\n  etc/motd: x\n"), "`files` keys must be absolute guest paths, got 'etc/motd'"},
        {with_password("", "files:\n  7: x\n"), "`files` keys must be absolute guest paths, got '7'"},
        {with_password("", "files:\n  /etc/x: 5\n"), "`files['/etc/x']` must be a string"},
        {with_password("", "files:\n  /etc/x:\n"), "`files['/etc/x']` must be a string"},
        // A NUL would be lost on its way into the guest: the file is refused, by any spelling.
        {with_password("", "files:\n  /etc/ok: x\n  /etc/x: \"a\\0b\\n\"\n"),
         "`files['/etc/x']` must not contain a NUL byte"},
        {with_password("", "files:\n  /etc/y: \"\\x00\"\n"), "`files['/etc/y']` must not contain a NUL byte"},
        {with_password("", "files:\n  /etc/z: \"end\\u0000\"\n"),
         "`files['/etc/z']` must not contain a NUL byte"},
        {with_password("", "files:\n  \"/etc/a\\0b\": x\n"),
         std::string("`files` keys must not contain a NUL byte, got '/etc/a") + '\0' + "b'"},
        // So is every other text: it would be cut or lose the byte on its way to the
        // guest or the platform. The key is named, as for any other bad value.
        {"image:\n  distro: \"ubuntu\\0\"\n", "`image.distro` must not contain a NUL byte"},
        {with_password("  description: \"a\\0b\"\n"), "`template.description` must not contain a NUL byte"},
        {profile_text("", "", "  password: \"correct\\0horse\"\n"), "`user.password` must not contain a NUL byte"},
        {with_password("", "timezone: \"Europe/\\x00Madrid\"\n"), "`timezone` must not contain a NUL byte"},
        {with_password("", "hostname: \"devbox\\0\"\n"), "`hostname` must not contain a NUL byte"},
        {with_password("", "packages: [git, \"curl\\u0000\"]\n"), "`packages[1]` must not contain a NUL byte"},
        {with_password("", "run: [ls, \"echo a\\0b\"]\n"), "`run[1]` must not contain a NUL byte"},
        {"image:\n  distro: ubuntu\ntemplate:\n  name: dev-box\nuser:\n  name: dev\n  password: correct-horse\n"
         "  ssh_key: \"ssh-ed25519 AAAA\\0B dev\"\n",
         "`user.ssh_key` must not contain a NUL byte"},
    };
    EnvOverride unset("VORNA_TEST_UNSET_PASSWORD", nullptr);
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

    // A key file with a NUL in it is refused like one that cannot be read.
    write("keys/nul.pub", std::string("ssh-ed25519 AAAA") + '\0' + "B dev\n");
    EXPECT_EQ(error_of("image:\n  distro: ubuntu\ntemplate:\n  name: dev-box\nuser:\n  name: dev\n  password: "
                       "correct-horse\n  ssh_key: keys/nul.pub\n"),
              "read `user.ssh_key` " + (fs::path(dir.path()) / "keys/nul.pub").string() + ": it holds a NUL byte");
}

TEST_F(ProfileFiles, NullsCountAsAbsent) {
    auto p = load(profile_text("  release: ~\n", "  memory_mb:\n  vcpus: null\n", "  password: correct-horse\n",
                               "hostname: ~\npackages:\nfiles:\n"));
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->release, "lts");
    EXPECT_EQ(p->memory_mb, 8192);
    EXPECT_EQ(p->vcpus, 4);
    EXPECT_EQ(p->hostname, "dev-box");
}

TEST_F(ProfileFiles, ReadAndParseFailuresNameTheFile) {
    auto missing = profile::load(path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt(), "read profile " + path() + ": No such file or directory");

    auto two = load(with_password() + "---\na: 1\n");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().fmt(), "parse profile " + path() + ": expected a single document in the stream");

    auto broken = load("image: [ubuntu\n");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().fmt().starts_with("parse profile " + path() + ": error at line")) << broken.error().fmt();
    EXPECT_TRUE(broken.error().is(Error::Kind::Other));
}

TEST_F(ProfileFiles, PasswordSources) {
    const std::string no_password = profile_text();
    auto prompt = [] { return Result<std::string>("from-the-prompt"); };
    auto p = load(no_password, prompt);
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->password, "from-the-prompt");

    auto refused = [] { return Result<std::string>(fail(Error::other("no terminal"))); };
    EXPECT_EQ(load(no_password, refused).error().fmt(), path() + ": no terminal");

    EnvOverride set("VORNA_TEST_BUILD_PASSWORD", " from env ");
    p = load(profile_text("", "", "  password_env: VORNA_TEST_BUILD_PASSWORD\n"), prompt);
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->password, " from env ");  // used as it is
}

TEST_F(ProfileFiles, APasswordVariableCannotBeTheUsersOwnCredentials) {
    // Set or not, the tool's own secrets are refused by name; an ordinary variable
    // holding the same value is taken.
    EnvOverride other("VORNA_TEST_BUILD_PASSWORD", "platform-secret-1");
    for (const char* name : {"NORDEL_PASSWORD", "NORDEL_USERNAME", "VORNA_API_KEY"}) {
        for (const char* value : {"platform-secret-1", static_cast<const char*>(nullptr)}) {
            EnvOverride secret(name, value);
            EXPECT_EQ(error_of(profile_text("", "", std::string("  password_env: ") + name + "\n")),
                      std::string("`user.password_env` names ") + name +
                          ", which holds your own vorna credentials; a build profile may not give them to the guest "
                          "\u2014 name a variable that holds the guest's password");
        }
    }
    auto p = load(profile_text("", "", "  password_env: VORNA_TEST_BUILD_PASSWORD\n"));
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->password, "platform-secret-1");
}

TEST_F(ProfileFiles, KeyFilesAreRelativeToTheProfile) {
    write("keys/id.pub", std::string(KEY) + "\n\n");
    auto p = load(profile_text("", "", "  password: correct-horse\n").replace(
        profile_text().find("ssh_key: ") + 9, std::string(KEY).size(), "keys/id.pub"));
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->ssh_key, KEY);

    // A profile named by a relative path: the key file is still found beside it.
    const fs::path cwd = fs::current_path();
    fs::current_path(fs::path(dir.path()).parent_path());
    auto relative = profile::load((fs::path(dir.path()).filename() / "p.yaml").string());
    fs::current_path(cwd);
    ASSERT_TRUE(relative) << relative.error().fmt();
    EXPECT_EQ(relative->ssh_key, KEY);

    // "~" is the home folder.
    EnvOverride home("HOME", dir.path().c_str());
    std::string tilde = with_password();
    tilde.replace(tilde.find(KEY), std::string(KEY).size(), "~/keys/id.pub");
    p = load(tilde);
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->ssh_key, KEY);
    // ... and so is the profile's own path.
    auto from_home = profile::load("~/p.yaml");
    ASSERT_TRUE(from_home) << from_home.error().fmt();
    EXPECT_EQ(from_home->source, path());
}

TEST_F(ProfileFiles, KeyMessagesAndTheBuildKey) {
    std::string text = with_password();
    const auto at = text.find(KEY);
    auto with_key = [&](const std::string& value) { return std::string(text).replace(at, std::string(KEY).size(), value); };

    EXPECT_EQ(error_of(with_key("keys/missing.pub")),
              "`user.ssh_key` is neither an OpenSSH public key nor an existing file: " +
                  (fs::path(dir.path()) / "keys/missing.pub").string());
    write("bad.pub", "not a key\n");
    EXPECT_EQ(error_of(with_key("bad.pub")), "ssh_key must be an OpenSSH public key (ssh-ed25519/ssh-rsa/ecdsa-sha2-…)");
    fs::create_directories(fs::path(dir.path()) / "folder");
    EXPECT_EQ(error_of(with_key("folder")),
              "read `user.ssh_key` " + (fs::path(dir.path()) / "folder").string() + ": Is a directory");
    // Devices and FIFOs are never read: one would never end, the other never answer.
    EXPECT_EQ(error_of(with_key("/dev/zero")), "read `user.ssh_key` /dev/zero: not a regular file");
    const fs::path fifo = fs::path(dir.path()) / "key.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of(with_key("key.fifo")), "read `user.ssh_key` " + fifo.string() + ": not a regular file");

    // Without `ssh_key`: the build's own key, trimmed, or the required-key message.
    std::string keyless = text;
    keyless.erase(keyless.find("  ssh_key:"), keyless.find('\n', keyless.find("  ssh_key:")) + 1 - keyless.find("  ssh_key:"));
    auto build_key = [] { return Result<std::string>(std::string("\n") + KEY + "\n"); };
    auto p = load(keyless, {}, build_key);
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_EQ(p->ssh_key, KEY);
    EXPECT_EQ(error_of(keyless), "`user.ssh_key` is required (path to an OpenSSH public key)");
    auto no_key = [] { return Result<std::string>(fail(Error::other("SSH key resolution failed"))); };
    EXPECT_EQ(error_of(keyless, {}, no_key), "SSH key resolution failed");
}

TEST(Profile, DefaultHostname) {
    struct Case {
        const char* name;
        const char* host;
    } cases[] = {
        {"Ubuntu_24-Dev", "ubuntu-24-dev"}, {"__x__", "x"}, {"___", "vorna"}, {"ÅB c", "åb-c"},
        {"a", "a"}, {"", "vorna"},
    };
    for (const auto& c : cases) EXPECT_EQ(profile::default_hostname(c.name), c.host) << c.name;
    EXPECT_EQ(profile::default_hostname(std::string(70, 'x')), std::string(63, 'x'));
}

TEST(Profile, DistroFromText) {
    EXPECT_EQ(*profile::Distro::from_str(" Fedora "), profile::Distro::Fedora);
    EXPECT_EQ(*profile::Distro::from_str("UBUNTU"), profile::Distro::Ubuntu);
    EXPECT_EQ(profile::Distro::from_str("arch").error().fmt(), "unsupported distro 'arch' (supported: ubuntu, fedora)");
}
