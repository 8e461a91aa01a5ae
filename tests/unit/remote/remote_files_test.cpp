// Guest files, transfer, push and jobs through injected runners: the command texts
// of both families (Windows guests exist only here), the retries of the base64
// road, the verdicts read from the guest's answers, and the pure helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "env_override.hpp"
#include "fake_guest.hpp"
#include "powershell_literals.hpp"
#include "remote/session.hpp"
#include "standin.hpp"
#include "util/base64.hpp"

namespace remote = vorna::remote;
namespace fs = std::filesystem;
using remote::CapturedOutput;
using vorna::test::a_route;
using vorna::test::EnvOverride;
using vorna::test::FakeGuest;

namespace {

CapturedOutput answer(std::string out, int code = 0, std::string err = "") {
    return CapturedOutput{std::move(out), std::move(err), code, false};
}

// The answer to "is this path a folder?" of a path that is none.
CapturedOutput no_folder() { return answer("NO-FOLDER\n"); }

// The text with the random part of each push archive's name written TAG.
std::string untagged(std::string text) {
    static const std::regex tag("\\.push\\.[0-9a-f]{16}\\.tgz");
    return std::regex_replace(text, tag, ".push.TAG.tgz");
}

bool folder_question(const std::string& command) {
    return command.ends_with("then echo FOLDER; else echo NO-FOLDER; fi") ||
           command.ends_with("-PathType Container) { 'FOLDER' } else { 'NO-FOLDER' }");
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class GuestOps : public ::testing::Test {
protected:
    vorna::test::TempDir dir;
    EnvOverride xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    FakeGuest guest;

    // Plays a guest that takes every scp copy and answers size questions with the
    // size of the last file copied.
    void accept_copies() {
        guest.respond = [this](const remote::Argv& argv) { return copy_answer(argv); };
    }
    // The answer of a guest that takes every scp copy, to a copy, a folder question
    // or a size question; nothing to any other command.
    std::optional<CapturedOutput> copy_answer(const remote::Argv& argv) {
        if (argv.front() == "scp") {
            copied.push_back(argv[argv.size() - 2]);
            last_size = fs::file_size(argv[argv.size() - 2]);
            return answer("");
        }
        const std::string& command = argv.back();
        if (folder_question(command)) return no_folder();
        if (command.starts_with("if [ -f ") || command.starts_with("if (Test-Path -LiteralPath ")) {
            if (command.find(".Length") != std::string::npos || command.find("wc -c") != std::string::npos)
                return answer(std::to_string(last_size) + "\n");
        }
        return std::nullopt;
    }
    // Plays a guest that takes base64 uploads: the encoded file is removed when
    // asked and grows with each chunk, a size question is answered with its
    // length, and the decoding answers with `decoded` bytes.
    void accept_base64(std::uint64_t decoded) {
        guest.respond = [this, decoded](const remote::Argv& argv) -> std::optional<CapturedOutput> {
            const std::string& c = argv.back();
            if (argv.front() == "scp") return std::nullopt;
            if (folder_question(c)) return no_folder();
            if (c.starts_with("rm -f ") || c.starts_with("Remove-Item ")) {
                encoded = 0;
                return answer("0\n");
            }
            if (c.starts_with("printf %s ")) {
                const std::size_t space = c.find(' ', 10);
                const std::size_t n = space - 10;
                encoded = c.compare(space + 1, 2, ">>") == 0 ? encoded + n : n;
                return answer("");
            }
            for (std::string_view method : {"WriteAllText(", "AppendAllText("}) {
                if (c.starts_with("[IO.File]::" + std::string(method))) {
                    const std::size_t n = c.size() - c.find(",'") - 4;
                    encoded = method == "AppendAllText(" ? encoded + n : n;
                    return answer("");
                }
            }
            if (c.starts_with("if [ -f ") || c.starts_with("if (Test-Path -LiteralPath ")) {
                return answer(std::to_string(encoded) + "\n");
            }
            if (c.find("base64 -d") != std::string::npos || c.find("WriteAllBytes") != std::string::npos ||
                c.starts_with(": > ")) {
                return answer(std::to_string(decoded) + "\r\n");
            }
            return std::nullopt;
        };
    }
    std::uint64_t encoded = 0;

    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& c : guest.calls)
            if (c.argv.front() == "ssh") out.push_back(c.argv.back());
        return out;
    }
    // A local script, and a guest that takes its upload.
    fs::path train_script() {
        const fs::path script = fs::path(scripts.path()) / "train.py";
        write_file(script, "print(1)\n");
        accept_copies();
        return script;
    }
    // A local folder "proj" holding the one file a.txt, and that file's digest.
    std::pair<fs::path, std::string> one_file_tree() {
        const fs::path src = fs::path(trees.path()) / "proj";
        write_file(src / "a.txt", "a\n");
        auto digest = remote::file_sha256(src / "a.txt");
        return {src, digest ? *digest : std::string()};
    }
    std::vector<std::string> copied;
    std::uintmax_t last_size = 0;
    vorna::test::TempDir scripts;
    vorna::test::TempDir trees;
};

// ---- pure helpers -----------------------------------------------------------------

TEST(GuestHelpers, JobSlugs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Nightly build #3", "Nightly-build-3"}, {"--train.py", "train-py"}, {"\xc3\x9f\xc3\x9f", "job"},
        {"!!!", "job"},  {"", "job"}, {"a__b", "a-b"}, {"x\xc3\xa9y", "x-y"}, {"ok", "ok"},
    };
    for (const auto& [label, slug] : cases) EXPECT_EQ(remote::job_slug(label), slug) << label;
}

TEST(GuestHelpers, RunnersByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"run", ""},          {"dir/run.bat", ""},      {"RUN.CMD", ""},    {"run.PY", "uv run"},
        {"a/b/x.sh", "sh"},   {".bashrc", ""},          {"name.", ""},      {"x.tar.sh", "sh"},
        {"x.ps1", "powershell -NoProfile -ExecutionPolicy Bypass -File"},
    };
    for (const auto& [script, runner] : cases) {
        auto got = remote::interpreter_for(script);
        ASSERT_TRUE(got) << script;
        EXPECT_EQ(*got, runner) << script;
    }
    auto refused = remote::interpreter_for("tools/run.rb");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), "no runner for run.rb: use .ps1, .py, .sh, .bat or .cmd");
}

TEST(GuestHelpers, ConsoleUserFromTheStartOutput) {
    EXPECT_EQ(remote::user_from_output("x\r\nUSER=DESK\\student\r\nSTATE=Running\r\n"), "DESK\\student");
    EXPECT_EQ(remote::user_from_output("  USER=  \n"), "");
    EXPECT_EQ(remote::user_from_output("A USER=x\nSTATE=Ready"), std::nullopt);
}

TEST(GuestHelpers, ExclusionPatternsCoverWholeNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const std::vector<Case> cases = {
        {"*.pyc", "a.pyc", true},          {"*.pyc", "a.pyc.bak", false},  {".git", ".git", true},
        {".git", ".github", false},        {"*", "", true},                {"*", ".hidden", true},
        {"?", "\xc3\xa9", true},           {"??", "\xc3\xa9", false},      {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},        {"build", "Build", false},      {"src/*.py", "main.py", false},
        {"*a", "*ba", true},               {"*.egg-info", "pkg.egg-info", true}, {"a?c", "abbc", false},
        {"**x", "x", true},                {"", "", true},                 {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::name_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(GuestHelpers, LocalNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/proj/", "proj"}, {"proj", "proj"}, {"/home/u/notes.txt", "notes.txt"}, {".", ""}, {"..", ""},
        {"/", ""}, {"a/..", ""}, {"a/./", ""}, {"//", ""}, {"x\xff", "x\xef\xbf\xbd"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(remote::local_name(path), name) << path;
}

TEST(GuestHelpers, GuestListings) {
    const std::string a(64, 'a');
    const std::string upper(64, 'B');
    EXPECT_EQ(remote::parse_manifest("NONE\n"), std::nullopt);
    EXPECT_EQ(remote::parse_manifest("  NONE whatever"), std::nullopt);
    EXPECT_EQ(remote::parse_manifest(" \r\n\t"), std::nullopt);

    auto m = remote::parse_manifest(a + "  ./src/main.py\r\n" + upper + " docs/read me.txt\n" + "noblank\n" +
                                    std::string(63, 'c') + "  ./short\n" + a + "\t./src/main.py\n" + a + "  ./");
    ASSERT_TRUE(m);
    const remote::Manifest expected = {{"docs/read me.txt", std::string(64, 'b')}, {"src/main.py", a}};
    EXPECT_EQ(*m, expected);

    // Paths that could leave the listed folder never enter a listing, and are
    // counted apart; a drive and a "\\" do so only in a Windows guest, and are
    // names in a POSIX one.
    std::size_t odd = 0;
    auto posix = remote::parse_manifest(a + "  ./../outside\n" + a + "  /etc/passwd\n" + a + "  ./x/../../y\n" + a +
                                            "  C:evil\n" + a + "  ./dir/D:\\win\n" + a + "  \\\\server\\share\n" +
                                            a + "  ././dot\n" + a + "  ./fine/..name\n",
                                        false, &odd);
    ASSERT_TRUE(posix);
    EXPECT_EQ(*posix, (remote::Manifest{{"C:evil", a}, {"\\\\server\\share", a}, {"dir/D:\\win", a},
                                        {"fine/..name", a}}));
    EXPECT_EQ(odd, 4u);
    auto windows = remote::parse_manifest(a + " ../outside\r\n" + a + " /etc/passwd\r\n" + a + " x/../../y\r\n" + a +
                                              " C:evil\r\n" + a + " dir/D:\\win\r\n" + a + " \\\\server\\share\r\n" +
                                              a + " ./dot\r\n" + a + " fine/..name\r\n",
                                          true, &odd);
    ASSERT_TRUE(windows);
    EXPECT_EQ(*windows, (remote::Manifest{{"fine/..name", a}}));
    EXPECT_EQ(odd, 7u);

    // A name the listing cannot give back as the guest's own is counted apart,
    // never compared or deleted; lines end at LF alone, so a CR in a name never
    // starts a line that names another file.
    const std::vector<std::tuple<std::string, bool, remote::Manifest, std::size_t>> names = {
        {"\\" + a + "  ./back\\\\slash\n", false, {}, 1},           // escaped by GNU's tool
        {a + "  ./q\r" + a + "  ./lnk/victim.txt\n", false, {}, 1},    // a CR inside
        {a + "  ./cr\r\n", false, {}, 1},                              // a CR at the end
        {a + "  ./blank \n" + a + "  ./nbsp\xc2\xa0\n", false, {}, 2},  // white space at the end
        {std::string(1, '\0') + a + "  ./\xc3\x83(\n", false, {}, 1},  // a line that was not UTF-8
        {a + "  ./ lead\n", false, {{" lead", a}}, 0},
        {a + "  lead\r\n" + a + " w.txt\r\n", true, {{"w.txt", a}}, 1},
    };
    for (const auto& [listing, on_windows, expected, count] : names) {
        SCOPED_TRACE(listing);
        auto read = remote::parse_manifest(listing, on_windows, &odd);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, expected);
        EXPECT_EQ(odd, count);
    }

    // Present and empty: nothing qualified, but the guest did answer.
    auto none = remote::parse_manifest("some words\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(GuestHelpers, Base64Replies) {
    EXPECT_EQ(remote::decode_base64_reply("noise YWJjZGVmZ2g= x", "p"), "abcdefgh");
    EXPECT_EQ(remote::decode_base64_reply("YWJjZA", "p"), "abcd");      // no padding
    EXPECT_EQ(remote::decode_base64_reply("YWJjZB==", "p"), "abcd");    // stray bits at the end
    EXPECT_EQ(remote::decode_base64_reply("", "p"), "");
    EXPECT_EQ(remote::decode_base64_reply(" \n ", "p"), "");
    auto none = remote::decode_base64_reply("!!! ???", "C:\\x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().fmt(), "no base64 in the reply for C:\\x");
    auto bad = remote::decode_base64_reply("Y", "p");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().fmt().rfind("undecodable reply for p: ", 0), 0u);
    EXPECT_EQ(vorna::util::base64_decode_loose("QQ"), "A");
    EXPECT_EQ(vorna::util::base64_decode_loose("Q"), std::nullopt);
}

// The archive's bytes, read back from its temporary file.
std::string archive_bytes(const vorna::Result<vorna::util::HeldTempFile>& packed) {
    if (!packed) return {};
    std::ifstream in(packed->path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GuestHelpers, ArchivesReadBackByTar) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    const std::string long_name = std::string(120, 'n') + ".txt";
    write_file(src / "a.txt", "alpha\n");
    write_file(src / "sub" / long_name, "long\n");
    write_file(src / "empty", "");
    fs::permissions(src / "a.txt", fs::perms(0750));
    const std::vector<std::string> paths = {"a.txt", "sub/" + long_name, "empty"};

    auto file = remote::pack_tar_gz(src, paths);
    ASSERT_TRUE(file) << file.error().fmt();
    const std::string packed = archive_bytes(file);
    ASSERT_GE(packed.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));       // no time stamp
    EXPECT_EQ(archive_bytes(remote::pack_tar_gz(src, paths)), packed);  // the same files, the same bytes

    auto listed = vorna::testing::run_program({"tar", "-tzf", "-"}, packed);
    EXPECT_EQ(listed.code, 0);
    // Files alone: a folder entry would give a guest folder that exists already
    // this machine's mode.
    EXPECT_EQ(listed.out, "proj/a.txt\nproj/sub/" + long_name + "\nproj/empty\n");
    auto verbose = vorna::testing::run_program({"tar", "-tvzf", "-", "proj/a.txt"}, packed);
    EXPECT_EQ(verbose.out.substr(0, 10), "-rwxr-x---");
    auto content = vorna::testing::run_program({"tar", "-xzOf", "-", "proj/sub/" + long_name}, packed);
    EXPECT_EQ(content.out, "long\n");

    auto missing = remote::pack_tar_gz(src, {"gone.txt"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt().rfind("I/O error: ", 0), 0u);
    EXPECT_FALSE(remote::pack_tar_gz(fs::path("/"), {"etc/hostname"}));  // no folder name to put first
}

TEST(GuestHelpers, ArchivesLargerThanOneCompressionBlock) {
    // Compressed in 1 MiB blocks side by side while the files are read: what tar
    // reads back must be every byte, across block borders, for data that
    // compresses and data that does not, and for more blocks than are held at once.
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "big";
    std::string noise(1'600'000, '\0');
    std::uint32_t x = 12345;
    for (auto& c : noise) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    std::string text;
    for (int i = 0; text.size() < 2'500'000; ++i) text += "line " + std::to_string(i % 977) + " of a source file\n";
    std::string many;
    for (std::int64_t i = 0; many.size() < 24'000'000; ++i) many += "row " + std::to_string(i) + ", " + std::to_string(i * 7919 % 104729) + "\n";
    write_file(src / "noise.bin", noise);
    write_file(src / "text.txt", text);
    write_file(src / "many.csv", many);
    const std::vector<std::string> paths = {"noise.bin", "text.txt", "many.csv"};

    auto file = remote::pack_tar_gz(src, paths);
    ASSERT_TRUE(file) << file.error().fmt();
    const std::string packed = archive_bytes(file);
    EXPECT_LT(packed.size(), noise.size() + (text.size() + many.size()) / 2);  // the text did compress
    EXPECT_EQ(archive_bytes(remote::pack_tar_gz(src, paths)), packed);
    for (const auto& [name, data] : {std::pair{"noise.bin", &noise}, std::pair{"text.txt", &text}, std::pair{"many.csv", &many}}) {
        auto content = vorna::testing::run_program({"tar", "-xzOf", file->path().native(), std::string("big/") + name});
        EXPECT_EQ(content.code, 0);
        EXPECT_TRUE(content.out == *data) << name << ": " << content.out.size() << " bytes read back";
    }
}

TEST(GuestHelpers, ArchivesEndingOnABlockBorder) {
    // A tar stream of exactly two blocks (header, data, end marker) and one of no
    // files at all: the last block, full or empty, is the one that ends the gzip
    // stream; gzip itself checks the length and CRC in the trailer.
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "edge";
    write_file(src / "exact", std::string((std::size_t{2} << 20) - 1536, 'e'));
    for (const auto& paths : {std::vector<std::string>{"exact"}, std::vector<std::string>{}}) {
        auto file = remote::pack_tar_gz(src, paths);
        ASSERT_TRUE(file) << file.error().fmt();
        auto unpacked = vorna::testing::run_program({"gzip", "-dc", file->path().native()});
        EXPECT_EQ(unpacked.code, 0);
        EXPECT_EQ(unpacked.out.size(), paths.empty() ? 1024u : std::size_t{2} << 20);
        auto test = vorna::testing::run_program({"gzip", "-t", file->path().native()});
        EXPECT_EQ(test.code, 0);
    }
}

TEST(GuestHelpers, ArchivesArePrivateTemporaryFilesThatGoWithTheirOwner) {
    vorna::test::TempDir tmp;
    const fs::path temp = fs::path(tmp.path()) / "temp";
    fs::create_directories(temp);
    EnvOverride tmpdir("TMPDIR", temp.c_str());
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "a.txt", "alpha\n");
    write_file(src / "b.txt", "beta\n");

    fs::path path;
    {
        auto file = remote::pack_tar_gz(src, {"a.txt", "b.txt"});
        ASSERT_TRUE(file) << file.error().fmt();
        path = file->path();
        EXPECT_EQ(path.parent_path(), temp);
        EXPECT_TRUE(path.filename().native().starts_with("vorna-push-"));
        EXPECT_EQ(path.extension(), ".tgz");
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(file->fd(), -1);  // handed over closed, every byte written
        auto moved = std::move(*file);
        EXPECT_TRUE(fs::exists(moved.path()));
    }
    EXPECT_FALSE(fs::exists(path));

    // A file that cannot be read part-way leaves nothing behind either.
    auto missing = remote::pack_tar_gz(src, {"a.txt", "gone.txt", "b.txt"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST(GuestHelpers, ArchivesNeverFollowALinkPutInAFilesPlace) {
    // Listed as a regular file, replaced by a link to a file outside before the
    // packing: the outside file's content must not travel.
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "a.txt", "alpha\n");
    write_file(fs::path(tmp.path()) / "secret", "key\n");
    fs::create_symlink(fs::path(tmp.path()) / "secret", src / "b.txt");
    auto packed = remote::pack_tar_gz(src, {"a.txt", "b.txt"});
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().fmt().rfind("I/O error: ", 0), 0u);

    // Nor a folder on a file's way replaced by a link to a folder outside.
    write_file(fs::path(tmp.path()) / "elsewhere" / "c.txt", "outside\n");
    fs::create_directory_symlink(fs::path(tmp.path()) / "elsewhere", src / "sub");
    auto through = remote::pack_tar_gz(src, {"a.txt", "sub/c.txt"});
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().fmt(), "I/O error: " + (src / "sub").native() + ": Not a directory");
}

// A file listed as regular that is something else, or gone, once it is packed:
// the push fails naming it, and never sends it as an empty file.
TEST(GuestHelpers, ArchivesRefuseAFileThatChangedOrWentSinceItWasListed) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "a.txt", "alpha\n");
    write_file(src / "folder" / "inside.txt", "a file that became a folder\n");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    const std::string no_longer = ": it is no longer a regular file (it changed while it was being sent); push again";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"folder", "cannot send " + (src / "folder").native() + no_longer},
        {"pipe", "cannot send " + (src / "pipe").native() + no_longer},
        {"gone.txt", "I/O error: " + (src / "gone.txt").native() + ": No such file or directory"},
    };
    for (const auto& [rel, error] : cases) {
        SCOPED_TRACE(rel);
        auto packed = remote::pack_tar_gz(src, {"a.txt", rel});
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().fmt(), error);
    }
}

TEST(GuestHelpers, ArchivesRefuseAFileThatShrankWhileRead) {
    // Files under /sys announce a size of a page and hold a few bytes: a file read
    // short of the size its header gave. Padding it with zeros would send a
    // corrupt copy.
    const fs::path folder = "/sys/kernel/mm/transparent_hugepage";
    struct stat st{};
    if (::stat((folder / "enabled").c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no such file here";
    auto packed = remote::pack_tar_gz(folder, {"enabled"});
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().fmt(), "I/O error: " + (folder / "enabled").native() + " shrank while it was being packed");
}

TEST(GuestHelpers, LocalManifests) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "tree";
    write_file(src / "b.txt", "b\n");
    write_file(src / "a.b", "dot\n");
    write_file(src / "a" / "b", "slash\n");
    write_file(src / "x" / "__pycache__" / "m.pyc", "skip\n");
    write_file(src / "keep.pyc.bak", "kept\n");
    fs::create_symlink(src / "b.txt", src / "link");
    fs::create_directory_symlink(src / "a", src / "dirlink");
    remote::Manifest m;
    ASSERT_TRUE(remote::local_manifest(src, "", remote::default_push_excludes(), m));
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a.b", "a/b", "b.txt", "keep.pyc.bak"}));
    auto reference = vorna::testing::run_program({"sha256sum", (src / "a" / "b").native()});
    EXPECT_EQ(m["a/b"], reference.out.substr(0, 64));
    auto digest = remote::file_sha256(src / "b.txt");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, m["b.txt"]);

    remote::Manifest under;
    ASSERT_TRUE(remote::local_manifest(src / "a", "top", {}, under));
    EXPECT_EQ(under.begin()->first, "top/b");
    remote::Manifest nothing;
    auto missing = remote::local_manifest(src / "missing", "", {}, nothing);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt(), "I/O error: " + (src / "missing").native() + ": No such file or directory");
}

// ---- guest files ------------------------------------------------------------------

TEST_F(GuestOps, FileCommandsOfBothFamilies) {
    auto w = guest.session(a_route("windows"));
    guest.captured = {answer("YES\n"), answer("\n"), answer(""), answer(""), answer(""), answer("")};
    EXPECT_EQ(w.exists("C:\\work\\it's [1].txt"), true);
    EXPECT_EQ(w.size("C:\\work\\a.txt"), -1);
    ASSERT_TRUE(w.remove({"C:\\work\\a", "C:\\work\\b c"}, true));
    ASSERT_TRUE(w.remove({"C:\\x"}, false));
    ASSERT_TRUE(w.remove({}, true));
    ASSERT_TRUE(w.mkdir("C:\\work\\jobs"));
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "if (Test-Path -LiteralPath 'C:\\work\\it''s [1].txt') { 'YES' } else { 'NO' }",
                              "if (Test-Path -LiteralPath 'C:\\work\\a.txt') { (Get-Item -LiteralPath "
                              "'C:\\work\\a.txt').Length } else { 0 }",
                              "Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -LiteralPath "
                              "'C:\\work\\a','C:\\work\\b c'",
                              "Remove-Item -Force -ErrorAction SilentlyContinue -LiteralPath 'C:\\x'",
                              "New-Item -ItemType Directory -Force -Path 'C:\\work\\jobs' | Out-Null",
                          }));

    guest.calls.clear();
    auto p = guest.session(a_route("posix"));
    guest.captured = {answer("NO\n"), answer("0\n"), answer(""), answer("", 1, "mkdir: cannot create directory\n")};
    EXPECT_EQ(p.exists("/tmp/a b"), false);
    EXPECT_EQ(p.size("it's"), 0);
    ASSERT_TRUE(p.remove({"/tmp/a b", "/tmp/c"}, false));
    auto made = p.mkdir("/srv/x y");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().fmt(), "Lab: mkdir /srv/x y failed: mkdir: cannot create directory");
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "if [ -e '/tmp/a b' ]; then echo YES; else echo NO; fi",
                              "if [ -f 'it'\"'\"'s' ]; then wc -c < 'it'\"'\"'s'; else echo 0; fi",
                              "rm -f '/tmp/a b' /tmp/c",
                              "mkdir -p '/srv/x y'",
                          }));
}

TEST_F(GuestOps, WhetherAPathExistsIsTheGuestsOwnAnswer) {
    // Silence, or any other text, is no answer: it is asked again, and a guest that
    // never answers is an error, never "no".
    const CapturedOutput silent = answer("");
    struct Case {
        const char* name;
        std::vector<CapturedOutput> replies;
        std::optional<bool> found;  // nothing: an error
        const char* error;
        std::size_t sessions;
    } cases[] = {
        {"yes", {answer("YES\n")}, true, nullptr, 1},
        {"no, after a greeting", {answer("Welcome\r\nNO\r\n")}, false, nullptr, 1},
        {"silent once", {silent, answer("YES\n")}, true, nullptr, 2},
        {"silent", {silent, silent, silent}, std::nullopt, "Lab: checking /a: the guest never answered (3 tries)", 3},
        {"other words", {answer("YESTERDAY\n"), answer("no\n"), answer("ok\n")}, std::nullopt,
         "Lab: checking /a: the guest never answered (3 tries)", 3},
        {"ssh failed", {answer("", 255, "Connection closed by 127.0.0.2 port 443\n")}, std::nullopt,
         "Lab: checking /a failed: Connection closed by 127.0.0.2 port 443", 1},
        {"the bastion failed after the answer", {answer("NO\n", 255)}, std::nullopt, "Lab: checking /a failed (exit 255)",
         1},
    };
    for (const auto& c : cases) {
        guest.calls.clear();
        guest.sleeps.clear();
        auto s = guest.session(a_route("posix"));
        guest.captured.assign(c.replies.begin(), c.replies.end());
        auto found = s.exists("/a");
        if (c.found) {
            ASSERT_TRUE(found) << c.name << ": " << found.error().fmt();
            EXPECT_EQ(*found, *c.found) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(found.error().fmt(), c.error) << c.name;
        }
        EXPECT_EQ(guest.calls.size(), c.sessions) << c.name;
        EXPECT_EQ(guest.sleeps.size(), c.sessions - 1) << c.name;
    }
}

TEST_F(GuestOps, SizesReadOnlyAPlainNumber) {
    const std::vector<std::pair<CapturedOutput, std::int64_t>> cases = {
        {answer("  42  \n"), 42},         {answer("12 bytes\n"), -1}, {answer(""), -1},
        {answer("-5\n"), -1},             {answer("99999999999999999999\n"), -1},
        {answer("7\n", 255), -1},         {answer("noise\n5\n"), 5},  {answer("0\n"), 0},
        {answer("9223372036854775807"), 9223372036854775807},
    };
    auto s = guest.session(a_route("posix"));
    for (const auto& [reply, size] : cases) {
        guest.captured = {reply};
        EXPECT_EQ(s.size("f"), size) << reply.out;
    }
}

TEST_F(GuestOps, RunCheckedNamesTheDesktopAndEndsWithTheGuestsText) {
    auto s = guest.session(a_route("posix"));
    guest.captured = {answer("", 2), answer("out only\n", 1), answer(std::string(500, 'x'), 1, "  " + std::string(450, 'e') + "E\n")};
    EXPECT_EQ(s.run_checked("false", "doing it").error().fmt(), "Lab: doing it failed (exit 2)");
    EXPECT_EQ(s.run_checked("false", "doing it").error().fmt(), "Lab: doing it failed: out only");
    EXPECT_EQ(s.run_checked("false", "doing it").error().fmt(),
              "Lab: doing it failed: " + std::string(399, 'e') + "E");

    // A step that ran to its end and still failed (the bastion ended the session
    // after it) has its own answer as its output: that is no reason, the exit
    // status is.
    const std::vector<std::pair<CapturedOutput, std::string>> cases = {
        {answer("done\n", 255), "Lab: doing it failed (exit 255)"},
        {answer("Welcome\nEnjoy.\ndone\r\n", 255), "Lab: doing it failed (exit 255)"},
        {answer("done\n", 255, "Connection closed\n"), "Lab: doing it failed: Connection closed"},
        {answer("done so far\n", 1), "Lab: doing it failed: done so far"},
    };
    for (const auto& [reply, error] : cases) {
        guest.captured = {reply};
        EXPECT_EQ(s.run_checked("x", "doing it", {"done"}).error().fmt(), error) << reply.out;
    }
}

// ---- transfer ---------------------------------------------------------------------

TEST_F(GuestOps, PutTriesTheLegacyProtocolAndChecksTheSize) {
    auto s = guest.session(a_route("posix"));
    guest.captured = {no_folder(), answer("", 1, "scp: Received message too long 1500000000\n"), answer(""),
                      answer("3\n")};
    ASSERT_TRUE(s.put("abc", "dir/f.bin"));
    ASSERT_EQ(guest.calls.size(), 4u);
    const auto& second = guest.calls[2].argv;
    EXPECT_EQ(second[second.size() - 3], "-O");
    EXPECT_EQ(second.back(), "bt-d1@vdi.example:dir/f.bin");
    EXPECT_FALSE(fs::exists(second[second.size() - 2]));  // the local temporary file is gone
    EXPECT_TRUE(guest.lines.empty());

    guest.calls.clear();
    guest.captured = {no_folder(), answer(""), answer("2\n")};
    auto short_copy = s.put("abc", "f");
    ASSERT_FALSE(short_copy);
    EXPECT_EQ(short_copy.error().fmt(), "Lab: scp wrote 2 bytes to f, expected 3");
    EXPECT_FALSE(fs::exists(guest.calls[1].argv[guest.calls[1].argv.size() - 2]));

    guest.calls.clear();
    guest.captured = {no_folder(), answer("", 1, "ssh: connect to host vdi.example port 443: Connection refused\n")};
    auto refused = s.put("abc", "f");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), "Lab: scp to f: ssh: connect to host vdi.example port 443: Connection refused");
    EXPECT_EQ(guest.calls.size(), 2u);
    EXPECT_FALSE(fs::exists(guest.calls[1].argv[guest.calls[1].argv.size() - 2]));

    // An scp that cannot even be started leaves no local file behind either.
    guest.calls.clear();
    guest.unstartable = "scp";
    guest.captured = {no_folder()};
    ASSERT_FALSE(s.put("abc", "f"));
    ASSERT_EQ(guest.calls.size(), 2u);
    EXPECT_FALSE(fs::exists(guest.calls[1].argv[guest.calls[1].argv.size() - 2]));
    {
        vorna::test::TempDir temp;
        EnvOverride tmpdir("TMPDIR", fs::path(temp.path()).c_str());
        ASSERT_FALSE(s.get("f"));
        EXPECT_TRUE(fs::is_empty(fs::path(temp.path())));
    }
    guest.unstartable.clear();

    // scp's lines stay apart in the notice, each one whole.
    guest.calls.clear();
    guest.lines.clear();
    accept_base64(3);
    guest.captured = {answer("", 1, "x"), answer("", 1, "scp: command not found\r\nlost connection\r\n")};
    ASSERT_TRUE(s.put("abc", "f"));
    EXPECT_EQ(guest.lines.front(), "scp unavailable (scp: command not found / lost connection); falling back to base64 "
                                   "(slow)");

    // A path the guest's shell would read as more than itself never goes to the
    // legacy protocol, which hands it to that shell unquoted.
    guest.calls.clear();
    guest.lines.clear();
    guest.captured = {answer("", 1, "scp: failed\n")};
    accept_base64(3);
    ASSERT_TRUE(s.put("abc", "x; touch owned"));
    EXPECT_EQ(guest.calls[1].argv.front(), "scp");
    for (std::size_t i = 0; i < guest.calls.size(); ++i) {
        if (i != 1) EXPECT_EQ(guest.calls[i].argv.front(), "ssh");
    }
    EXPECT_EQ(guest.lines.front(), "scp unavailable (scp: failed); falling back to base64 (slow)");
}

TEST_F(GuestOps, Base64ChunksRetriesAndTornFiles) {
    auto s = guest.session(a_route("posix"));
    const std::string data(200'000, 'z');
    const std::string text = vorna::util::base64_encode(data);
    ASSERT_EQ(text.size(), 266'668u);
    // Every chunk is proven by the encoded file's size, also after an exit 0: a
    // session that never reached the guest exits 0 too.
    guest.captured = {
        answer(""),          // mkdir of the folder
        answer("0\n"),       // the encoded file is gone
        answer("", 1),       // chunk 1 fails...
        answer("120000\n"),  // ...but arrived
        answer("", 1),       // chunk 2 fails
        answer("120000\n"),  // and did not arrive
        answer("", 1),       // again
        answer("", 255),     // the guest cannot be reached for the size
        answer("120000\n"),  // asked again (not sent again): it did not arrive
        answer(""),          // chunk 2 exits 0 without reaching the guest
        answer("120000\n"),  // which its size shows
        answer(""),          // chunk 2 goes through
        answer("240000\n"),
        answer("", 1),       // chunk 3 fails
        answer("250000\n"),  // torn
    };
    auto torn = s.write_base64(data, "f.bin");
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error().fmt(),
              "Lab: f.bin.b64 is 250000 bytes, expected 240000 or 266668 — the transfer is torn and cannot be resumed "
              "safely");
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 15u);
    const std::string size_question = "if [ -f f.bin.b64 ]; then wc -c < f.bin.b64; else echo 0; fi";
    const std::string chunk2 = "printf %s " + text.substr(120000, 120000) + " >> f.bin.b64";
    EXPECT_EQ(sent, (std::vector<std::string>{"mkdir -p .", "rm -f f.bin.b64; " + size_question,
                                              "printf %s " + text.substr(0, 120000) + " > f.bin.b64",
                                              size_question, chunk2, size_question, chunk2, size_question,
                                              size_question, chunk2, size_question, chunk2, size_question,
                                              "printf %s " + text.substr(240000) + " >> f.bin.b64", size_question}));
    EXPECT_EQ(guest.lines, (std::vector<std::string>{"  120000/266668 bytes of base64",
                                                     "  retrying at 120000/240000 bytes (attempt 2)",
                                                     "  guest unreachable, retrying (attempt 3)",
                                                     "  retrying at 120000/240000 bytes (attempt 4)",
                                                     "  retrying at 120000/240000 bytes (attempt 5)",
                                                     "  240000/266668 bytes of base64"}));
    EXPECT_EQ(guest.sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(2),
                                                                   std::chrono::seconds(4), std::chrono::seconds(8),
                                                                   std::chrono::seconds(2)}));

    // Eight failures end it, after pauses of 2, 4, 8 and then 15 seconds.
    guest.calls.clear();
    guest.sleeps.clear();
    guest.lines.clear();
    guest.captured = {answer(""), answer("0\n")};
    for (int i = 0; i < 7; ++i) {
        guest.captured.push_back(answer("", 1));
        guest.captured.push_back(answer("0\n"));
    }
    guest.captured.push_back(answer("", 1, "printf: write error: No space left on device\n"));
    auto full = s.write_base64("abc", "/srv/f.bin");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().fmt(), "Lab: writing /srv/f.bin.b64 failed 8 times: printf: write error: No space left on device");
    EXPECT_EQ(commands().front(), "mkdir -p /srv");
    std::vector<std::chrono::nanoseconds> pauses;
    for (int secs : {2, 4, 8, 15, 15, 15, 15}) pauses.emplace_back(std::chrono::seconds(secs));
    EXPECT_EQ(guest.sleeps, pauses);

    // Chunks that exit 0 eight times without ever landing end it too.
    guest.calls.clear();
    guest.captured = {answer(""), answer("0\n")};
    for (int i = 0; i < 8; ++i) {
        guest.captured.push_back(answer(""));
        guest.captured.push_back(answer("0\n"));
    }
    auto never = s.write_base64("abc", "g");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().fmt(), "Lab: g.b64 is 0 bytes after 8 attempts, expected 4");

    // The decoding answers with the size it wrote, the empty upload's too.
    guest.calls.clear();
    guest.captured.clear();
    accept_base64(3);
    ASSERT_TRUE(s.write_base64("abc", "/f"));
    accept_base64(0);
    ASSERT_TRUE(s.write_base64("", "dir/empty it's"));
    EXPECT_EQ(commands(), (std::vector<std::string>{"mkdir -p /",
                                                    "rm -f /f.b64; if [ -f /f.b64 ]; then wc -c < /f.b64; else echo 0; fi",
                                                    "printf %s YWJj > /f.b64",
                                                    "if [ -f /f.b64 ]; then wc -c < /f.b64; else echo 0; fi",
                                                    "base64 -d < /f.b64 > /f && rm /f.b64 && wc -c < /f", "mkdir -p dir",
                                                    ": > 'dir/empty it'\"'\"'s' && wc -c < 'dir/empty it'\"'\"'s'"}));
}

TEST_F(GuestOps, AnUploadIsNeverReportedBeforeTheGuestShowsItsSize) {
    auto s = guest.session(a_route("posix"));
    // The decoding's session never reached the guest (exit 0, no size): asked
    // again, it answers.
    guest.captured = {answer(""), answer("0\n"), answer(""), answer("4\n"), answer(""), answer("3\n")};
    guest.lines.clear();
    ASSERT_TRUE(s.write_base64("abc", "f"));
    EXPECT_EQ(guest.lines.back(), "  the guest did not confirm decoding f; retrying (attempt 2)");

    // A decoded file of another size, or one never confirmed, is an error.
    guest.captured = {answer(""), answer("0\n"), answer(""), answer("4\n"), answer("2\n")};
    auto short_file = s.write_base64("abc", "f");
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().fmt(), "Lab: f is 2 bytes after decoding, expected 3");
    guest.captured = {answer(""), answer("0\n"), answer(""), answer("4\n"), answer(""), answer(""), answer("")};
    auto silent = s.write_base64("abc", "f");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().fmt(), "Lab: decoding f: the guest never confirmed it (3 tries, no size came back)");
    guest.captured = {answer(""), answer("")};
    auto silent_empty = s.write_base64("", "e");
    ASSERT_FALSE(silent_empty);
    EXPECT_EQ(silent_empty.error().fmt(), "Lab: writing e: the guest never confirmed it (3 tries, no size came back)");

    // After scp, a size that does not come back at first is asked for again.
    guest.calls.clear();
    guest.captured = {no_folder(), answer(""), answer("", 255), answer("3\n")};
    ASSERT_TRUE(s.put("abc", "g"));
    EXPECT_EQ(guest.calls.size(), 4u);
    guest.captured = {no_folder(), answer(""), answer(""), answer(""), answer("")};
    auto unknown = s.put("abc", "g");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().fmt(), "Lab: writing g: scp copied it, but the guest never answered its size (3 tries), so "
                                     "it is not known to be whole");
}

TEST_F(GuestOps, Base64OnWindowsGuests) {
    auto s = guest.session(a_route("windows"));
    const std::string path = "C:\\work\\f.bin";
    const std::size_t probe = std::string("[IO.File]::AppendAllText('C:\\work\\f.bin.b64','')").size();
    const std::size_t chunk = 31600 - probe;
    const std::string data(30'000, '\x01');
    const std::string text = vorna::util::base64_encode(data);
    accept_base64(data.size());
    ASSERT_TRUE(s.write_base64(data, path));
    const std::string size_question =
        "if (Test-Path -LiteralPath 'C:\\work\\f.bin.b64') { (Get-Item -LiteralPath 'C:\\work\\f.bin.b64').Length } "
        "else { 0 }";
    // A WriteAllBytes that fails (a locked or read-only file) is the decoding's
    // exit status, not the clean-up's.
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "Remove-Item -Force -ErrorAction SilentlyContinue -LiteralPath 'C:\\work\\f.bin.b64'; " +
                                  size_question,
                              "[IO.File]::WriteAllText('C:\\work\\f.bin.b64','" + text.substr(0, chunk) + "')",
                              size_question,
                              "[IO.File]::AppendAllText('C:\\work\\f.bin.b64','" + text.substr(chunk) + "')",
                              size_question,
                              "[IO.File]::WriteAllBytes('C:\\work\\f.bin',[Convert]::FromBase64String((Get-Content "
                              "-LiteralPath 'C:\\work\\f.bin.b64' -Raw))); $ok = $?; Remove-Item -LiteralPath "
                              "'C:\\work\\f.bin.b64'; if (-not $ok) { exit 1 }; (Get-Item -LiteralPath "
                              "'C:\\work\\f.bin').Length",
                          }));
    guest.respond = nullptr;
    guest.captured = {answer("0\r\n"), answer(""), answer(std::to_string(text.substr(0, chunk).size()) + "\r\n"), answer(""),
                      answer(std::to_string(text.size()) + "\r\n"),
                      answer("", 1, "Exception calling \"WriteAllBytes\": access denied")};
    auto locked = s.write_base64(data, path);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().fmt(), "Lab: decoding C:\\work\\f.bin failed: Exception calling \"WriteAllBytes\": access denied");

    // A very long path leaves the smallest chunk.
    guest.calls.clear();
    const std::string deep = "C:\\" + std::string(30'000, 'd');
    accept_base64(9'000);
    ASSERT_TRUE(s.write_base64(std::string(9'000, 'x'), deep));
    const std::string first = commands()[1];
    const std::string prefix = "[IO.File]::WriteAllText('" + deep + ".b64','";
    EXPECT_EQ(first.size() - prefix.size() - 2, 8000u);

    guest.calls.clear();
    accept_base64(0);
    ASSERT_TRUE(s.write_base64("", "C:\\e.txt"));
    EXPECT_EQ(commands(), std::vector<std::string>{"[IO.File]::WriteAllBytes('C:\\e.txt',[byte[]]@()); if (-not $?) "
                                                   "{ exit 1 }; (Get-Item -LiteralPath 'C:\\e.txt').Length"});
}

// An upload torn after its first chunk left its encoded file behind; the retry,
// with other bytes of the same size, loses its own first chunk to a session that
// exits 0 without running. What the guest decodes is the new bytes all the same.
TEST_F(GuestOps, AnUploadNeverTakesAnEarlierUploadsLeftoversForItsOwn) {
    const std::string old_text = vorna::util::base64_encode(std::string(200'000, 'o'));
    const std::string data(200'000, 'n');
    const std::size_t windows_chunk =
        31600 - std::string("[IO.File]::AppendAllText('C:\\work\\f.bin.b64','')").size();
    for (const auto& [family, path, first] : std::vector<std::tuple<std::string, std::string, std::size_t>>{
             {"posix", "f.bin", 120000}, {"windows", "C:\\work\\f.bin", windows_chunk}}) {
        SCOPED_TRACE(family);
        std::string encoded = old_text.substr(0, first);  // the torn upload's
        std::optional<std::string> decoded;
        bool dropped = false;
        guest.respond = [&](const remote::Argv& argv) -> std::optional<CapturedOutput> {
            const std::string& c = argv.back();
            if (c.starts_with("rm -f ") || c.starts_with("Remove-Item ")) {
                encoded.clear();
                return answer("0\n");
            }
            std::optional<std::string> piece;
            bool append = false;
            if (c.starts_with("printf %s ")) {
                const std::size_t space = c.find(' ', 10);
                piece = c.substr(10, space - 10);
                append = c.compare(space + 1, 3, ">> ") == 0;
            } else if (c.starts_with("[IO.File]::WriteAllText(") || c.starts_with("[IO.File]::AppendAllText(")) {
                const std::size_t from = c.find(",'") + 2;
                piece = c.substr(from, c.size() - from - 2);
                append = c.starts_with("[IO.File]::Append");
            }
            if (piece) {
                if (!append && !dropped) {
                    dropped = true;
                    return answer("");  // accepted, never ran
                }
                encoded = append ? encoded + *piece : *piece;
                return answer("");
            }
            if (c.starts_with("if [ -f ") || c.starts_with("if (Test-Path ")) {
                return answer(std::to_string(encoded.size()) + "\n");
            }
            if (c.find("base64 -d") != std::string::npos || c.find("FromBase64String") != std::string::npos) {
                decoded = vorna::util::base64_decode(encoded);
                return answer(std::to_string(decoded ? decoded->size() : 0) + "\n");
            }
            return answer("");
        };
        auto s = guest.session(a_route(family));
        auto sent = s.write_base64(data, path);
        ASSERT_TRUE(sent) << sent.error().fmt();
        EXPECT_TRUE(dropped);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == data) << "the guest holds " << decoded->substr(0, 8) << "...";
    }

    // The removal counts only once the guest's answer shows it ran; a file that
    // stays ends the upload.
    guest.respond = nullptr;
    guest.lines.clear();
    auto p = guest.session(a_route("posix"));
    guest.captured = {answer(""), answer(""), answer("0\n"), answer(""), answer("4\n"), answer("3\n")};
    ASSERT_TRUE(p.write_base64("abc", "f"));
    EXPECT_EQ(guest.lines.front(), "  the guest did not confirm removing f.b64; retrying (attempt 2)");
    guest.captured = {answer(""), answer("8\n")};
    auto stays = p.write_base64("abc", "f");
    ASSERT_FALSE(stays);
    EXPECT_EQ(stays.error().fmt(), "Lab: f.b64 is 8 bytes after removing, expected 0");
}

// An upload onto a guest folder is refused before anything is copied: scp would
// put a file inside it, and the folder's size would pass for an empty file's.
TEST_F(GuestOps, AnUploadOntoAGuestFolderIsRefused) {
    for (const std::string family : {"posix", "windows"}) {
        SCOPED_TRACE(family);
        auto s = guest.session(a_route(family));
        guest.calls.clear();
        guest.captured = {answer("FOLDER\r\n")};
        auto refused = s.put("", "dest");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().fmt(), "Lab: cannot write dest: it is a folder in the guest");
        EXPECT_EQ(guest.calls.size(), 1u);

        // No answer is no "no folder": asked again, and never taken for one.
        guest.calls.clear();
        guest.captured = {answer(""), answer("Welcome\nEnjoy.\n"), answer("NO-FOLDER\n"), answer(""), answer("0\n")};
        ASSERT_TRUE(s.put("", "dest"));
        EXPECT_EQ(guest.calls[3].argv.front(), "scp");
        guest.captured = {answer(""), answer(""), answer("")};
        auto unknown = s.put("", "dest");
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().fmt(), "Lab: writing dest: the guest never said whether it is a folder (3 tries)");
        guest.captured = {answer("", 255, "bt-d1@vdi.example: Permission denied (publickey).\n")};
        auto denied = s.put("", "dest");
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().fmt(), "Lab: checking dest failed: bt-d1@vdi.example: Permission denied (publickey).");
    }
}

// The unpacking of a folder push counts only when the guest says it is done: a
// session that never ran exits 0 too.
TEST_F(GuestOps, AnUnpackingCountsOnlyWhenTheGuestSaysItIsDone) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "a.txt", "a\n");
    accept_copies();
    const std::string unconfirmed = ": the guest never confirmed it (no word came back); the folder there may be "
                                    "incomplete, push again";
    // The unpacking's own word is no reason for a failure that came after it.
    const std::vector<std::pair<CapturedOutput, std::string>> replies = {
        {answer("vorna-unpacked\r\n"), ""},
        {answer("Welcome\nEnjoy.\nvorna-unpacked\n"), ""},
        {answer(""), unconfirmed},
        {answer("Welcome\nEnjoy.\n"), unconfirmed},
        {answer("vorna-unpacked\n", 255), " failed (exit 255)"},
        {answer("vorna-unpacked\n", 255, "Connection to vdi.example closed by remote host.\r\n"),
         " failed: Connection to vdi.example closed by remote host."},
        {answer("", 255), " failed (exit 255)"},
        {answer("tar: short read\n", 2), " failed: tar: short read"},
    };
    for (const std::string family : {"posix", "windows"}) {
        auto s = guest.session(a_route(family));
        const std::string archive = family == "posix" ? "dest/.proj.push.TAG.tgz" : "dest\\.proj.push.TAG.tgz";
        for (const auto& [reply, error] : replies) {
            SCOPED_TRACE(family + ": " + reply.out + " " + std::to_string(reply.code));
            // A failed unpacking is followed by the removal of the archive, here seen done.
            guest.captured = {answer("NONE\nvorna-listed\n"), reply, answer("00\nvorna-removed\n")};
            auto pushed = s.push(src.native(), "dest", false, false, {});
            if (error.empty()) {
                EXPECT_TRUE(pushed) << pushed.error().fmt();
            } else {
                ASSERT_FALSE(pushed);
                EXPECT_EQ(untagged(pushed.error().fmt()), "Lab: unpacking " + archive + error);
            }
        }
    }
}

// A push that fails once its archive began to go up takes the archive, and the
// encoded text the base64 road may have left beside it, away again in one more
// session; what the guest was not seen to remove is named.
TEST_F(GuestOps, AFailedPushTakesItsArchiveAway) {
    const auto [src, digest] = one_file_tree();
    const std::string archive = "dest/.proj.push.TAG.tgz";
    const std::vector<std::pair<CapturedOutput, std::string>> cleanups = {
        {answer("00\nvorna-removed\n"), ""},
        {answer("Welcome\n10\nvorna-removed\n"), "; " + archive + " could not be removed and stays in the guest"},
        {answer("11\nvorna-removed\n"),
         "; " + archive + " and " + archive + ".b64 could not be removed and stay in the guest"},
        {answer(""), "; " + archive + " may be left in the guest (its removal was not confirmed)"},
        {answer("00\n"), "; " + archive + " may be left in the guest (its removal was not confirmed)"},
        {answer("", 255, "Connection closed by 127.0.0.1\n"),
         "; " + archive + " may be left in the guest (its removal was not confirmed)"},
    };
    // The unpacking fails, or the upload itself (a guest whose disk filled up).
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"unpacking", "Lab: unpacking " + archive + " failed: tar: proj/a.txt: Cannot open: No space left on device"},
        {"upload", "Lab: scp wrote 1 bytes to " + archive + ", expected "},
    };
    auto s = guest.session(a_route("posix"));
    for (const auto& [fault, error] : faults) {
        for (const auto& [cleanup, left] : cleanups) {
            SCOPED_TRACE(fault + ": " + cleanup.out + " " + std::to_string(cleanup.code));
            guest.calls.clear();
            guest.respond = [&](const remote::Argv& argv) -> std::optional<CapturedOutput> {
                const std::string& c = argv.back();
                if (fault == "upload" && c.starts_with("if [ -f ")) return answer("1\n");
                if (c.starts_with("tar xzf ")) return answer("", 2, "tar: proj/a.txt: Cannot open: No space left on device\n");
                return copy_answer(argv);
            };
            guest.captured = {answer("NONE\nvorna-listed\n"), cleanup};
            auto pushed = s.push(src.native(), "dest", false, false, {});
            ASSERT_FALSE(pushed);
            const std::string message = untagged(pushed.error().fmt());
            EXPECT_TRUE(message.starts_with(error)) << message;
            EXPECT_TRUE(message.ends_with(left)) << message;
            EXPECT_EQ(untagged(commands().back()),
                      "set -- " + archive + " " + archive + ".b64; rm -f -- \"$@\"; s=; for p in \"$@\"; do if [ -e "
                      "\"$p\" ] || [ -L \"$p\" ]; then s=${s}1; else s=${s}0; fi; done; echo \"$s\"; echo vorna-removed");
        }
    }
    guest.respond = nullptr;
}

// Before the guest's tar runs, every folder on the files' way below the root that
// the guest holds as a link is removed (the link alone, parents first), so that
// tar makes a folder there instead of writing through it; the root itself is
// followed. A list of folders longer than one command takes goes in parts before
// the unpacking, each confirmed.
TEST_F(GuestOps, AnUnpackingNeverGoesThroughALinkBelowTheRoot) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    for (const auto* rel : {"a.txt", "b/c/d.txt", "b/e.txt", "f/g.txt"}) write_file(src / rel, "x\n");
    accept_copies();
    auto s = guest.session(a_route("posix"));
    guest.captured = {answer("NONE\nvorna-listed\n"), answer("vorna-unpacked\n")};
    ASSERT_TRUE(s.push(src.native(), "my dest", false, false, {}));
    EXPECT_EQ(untagged(commands().back()),
              "set -- b b/c f; if [ -d 'my dest/proj' ]; then for d do if [ -L 'my dest/proj'/\"$d\" ]; then rm -f -- "
              "'my dest/proj'/\"$d\" || exit 1; fi; done; fi; tar xzf 'my dest/.proj.push.TAG.tgz' -C 'my dest' && rm "
              "'my dest/.proj.push.TAG.tgz' && echo vorna-unpacked");

    // Thousands of folders: the guest's shell takes each command whole.
    std::vector<std::string> folders;
    for (int i = 0; i < 2500; ++i) {
        folders.push_back(fmt::format("a-folder-with-a-rather-long-name-to-fill-the-command-{:04}", i));
        write_file(src / folders.back() / "x.txt", "x\n");
    }
    std::vector<std::string> seen;
    std::size_t guards = 0;
    std::size_t unconfirmed_guard = 0;
    guest.respond = [&](const remote::Argv& argv) -> std::optional<CapturedOutput> {
        const std::string& c = argv.back();
        if (c.ends_with("echo vorna-removed")) return answer("00\nvorna-removed\n");  // the archive goes
        if (!c.starts_with("set -- a-folder")) return copy_answer(argv);
        EXPECT_LE(c.size(), std::size_t{128} * 1024);
        for (std::size_t at = c.find("a-folder"); at != std::string::npos; at = c.find("a-folder", at + 1)) {
            seen.push_back(c.substr(at, folders.front().size()));
        }
        if (c.ends_with("echo vorna-guarded")) return answer(++guards == unconfirmed_guard ? "" : "vorna-guarded\n");
        return answer("vorna-unpacked\n");
    };
    const std::string listing = "NONE\nvorna-listed\n";
    guest.captured = {answer(listing)};
    auto many = s.push(src.native(), "dest", false, false, {});
    ASSERT_TRUE(many) << many.error().fmt();
    EXPECT_GE(guards, 1u);
    EXPECT_EQ(seen, folders);  // each once, in order, none left out
    auto on_the_way = folders;
    on_the_way.insert(on_the_way.end(), {"b", "b/c", "f"});
    EXPECT_EQ(remote::unpacking_parts("dest/.proj.push.TAG.tgz", "dest", "dest/proj", on_the_way).size(), guards + 1);

    // A part the guest never confirmed ends the push before anything is unpacked,
    // and the archive goes.
    seen.clear();
    guards = 0;
    unconfirmed_guard = 1;
    guest.calls.clear();
    guest.captured = {answer(listing)};
    auto cut = s.push(src.native(), "dest", false, false, {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(untagged(cut.error().fmt()), "Lab: unpacking dest/.proj.push.TAG.tgz: the guest never confirmed it (no "
                                           "word came back); the folder there may be incomplete, push again");
    for (const auto& c : commands()) EXPECT_EQ(c.find("tar xzf"), std::string::npos) << c;
    EXPECT_TRUE(commands().back().ends_with("echo vorna-removed")) << commands().back();
    guest.respond = nullptr;
}

// Guest files whose names the listing cannot give back play no part in a push
// without a mirror: beside an unchanged tree the push is "identical". A mirror,
// which cannot remove them, counts them.
TEST_F(GuestOps, GuestFilesTheListingCannotGiveBackCountOnlyForAMirror) {
    const auto [src, digest] = one_file_tree();
    const std::string listing = digest + "  ./a.txt\n" + std::string(64, 'f') + "  ./ends in a blank \nvorna-listed\n";
    auto s = guest.session(a_route("posix"));
    for (const bool mirror : {false, true}) {
        SCOPED_TRACE(mirror);
        guest.calls.clear();
        guest.captured = {answer(listing)};
        auto report = s.push(src.native(), "dest", mirror, false, {});
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_TRUE(report->sent && report->sent->empty());
        EXPECT_TRUE(report->removed.empty());
        EXPECT_EQ(report->identical, !mirror);
        EXPECT_EQ(report->uncompared, mirror ? 1u : 0u);
        EXPECT_EQ(guest.calls.size(), 1u);
    }
}

TEST_F(GuestOps, GetFallsBackToBase64AndProvesWhatCameBack) {
    auto w = guest.session(a_route("windows"));
    // The file's size is asked before the copies, which a copy must reach.
    guest.captured = {answer("3\r\n"), answer("", 1), answer("", 1),
                      answer("Welcome\nEnjoy.\r\nvorna-size 3\r\nYWJj\r\n")};
    EXPECT_EQ(w.get("C:\\work\\a.txt"), "abc");
    ASSERT_EQ(guest.calls.size(), 4u);
    EXPECT_EQ(guest.calls[0].argv.back(), "if (Test-Path -LiteralPath 'C:\\work\\a.txt') { (Get-Item -LiteralPath "
                                          "'C:\\work\\a.txt').Length } else { 0 }");
    EXPECT_EQ(guest.calls[1].argv[guest.calls[1].argv.size() - 2], "bt-d1@vdi.example:C:/work/a.txt");
    EXPECT_EQ(guest.calls[2].argv[guest.calls[2].argv.size() - 3], "-O");
    EXPECT_EQ(guest.calls[3].argv.back(),
              "$b = [IO.File]::ReadAllBytes('C:\\work\\a.txt'); if (-not $?) { exit 1 }; 'vorna-size ' + $b.Length; "
              "[Convert]::ToBase64String($b)");
    // scp writes the local temporary file it is given open, which is gone now.
    EXPECT_EQ(guest.calls[1].argv.back(), "/proc/self/fd/3");
    ASSERT_FALSE(guest.calls[1].passed.empty());
    EXPECT_FALSE(fs::exists(guest.calls[1].passed));

    guest.calls.clear();
    auto p = guest.session(a_route("posix"));
    guest.captured = {answer("0\n"), answer("", 1), answer("", 1, "sh: 1: cannot open x y: No such file\n")};
    auto missing = p.get("x y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt(), "Lab: reading x y: sh: 1: cannot open x y: No such file");
    // The text stops at the size announced, however long the file has grown since.
    EXPECT_EQ(guest.calls.back().argv.back(),
              "n=$(wc -c < 'x y') && printf 'vorna-size %s\\n' $n && head -c $n < 'x y' | base64 -w0");
    EXPECT_EQ(guest.calls.size(), 3u);  // the size, one scp, then base64: the path is not one for the legacy protocol

    // An empty file is told from a session that never reached the guest, and a
    // reply is held to the size it announced.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"vorna-size 0\n", ""},
        {"", "Lab: reading e f: nothing came back (the session never reached the guest)"},
        {"Welcome\nEnjoy.\n", "Lab: reading e f: the reply carried no size line, so it is not the file"},
        {"vorna-size 2\nYWJj", "Lab: reading e f: the guest sent more than the 2 bytes it announced"},
        {"vorna-size 9\nYWJj", "Lab: reading e f: 3 of the 9 bytes announced arrived"},
        {"vorna-size 3\nYW*j", "undecodable reply for e f: the reply is not base64 text"},
    };
    for (const auto& [reply, outcome] : replies) {
        SCOPED_TRACE(reply);
        guest.captured = {answer("3\n"), answer("", 1), answer(reply)};
        auto got = p.get("e f");
        if (outcome.empty()) {
            ASSERT_TRUE(got) << got.error().fmt();
            EXPECT_EQ(*got, "");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().fmt(), outcome);
        }
    }

    // A session that failed without a word says so, never an empty reason.
    guest.captured = {answer("3\n"), answer("", 1), answer("", 255)};
    auto wordless = p.get("e f");
    ASSERT_FALSE(wordless);
    EXPECT_EQ(wordless.error().fmt(),
              "Lab: reading e f: the session ended with exit 255 and no word from the guest or the bastion");
}

TEST_F(GuestOps, APullThatFailsLeavesTheLocalFileAsItWas) {
    auto p = guest.session(a_route("posix"));
    vorna::test::TempDir here;
    const fs::path local = fs::path(here.path()) / "notes.txt";
    write_file(local, "my own 14 byte");
    ::chmod(local.c_str(), 0600);
    // scp copies 0 bytes and exits 0, but the guest's file holds 15.
    guest.respond = [](const remote::Argv& argv) -> std::optional<CapturedOutput> {
        if (argv.front() == "scp") return answer("");
        return answer("15\n");
    };
    auto got = p.get_to("notes.txt", local);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), "Lab: reading notes.txt: 0 bytes arrived, but the guest's file is 15 bytes");
    guest.respond = nullptr;
    guest.captured = {answer("15\n"), answer("", 1), answer("", 1), answer("")};  // and the base64 road finds nothing
    ASSERT_FALSE(p.get_to("notes.txt", local));
    EXPECT_EQ(read_text(local), "my own 14 byte");
    // Nothing is left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(here.path()), fs::directory_iterator()), 1);

    // A whole file replaces it and keeps its permissions.
    guest.captured = {answer("15\n"), answer("", 1), answer("", 1), answer("vorna-size 15\nZnJvbSB0aGUgZ3Vlc3Qu\n")};
    auto whole = p.get_to("notes.txt", local);
    ASSERT_TRUE(whole) << whole.error().fmt();
    EXPECT_EQ(*whole, 15u);
    EXPECT_EQ(read_text(local), "from the guest.");
    EXPECT_EQ(fs::status(local).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(GuestOps, AnScpCopyMustReachTheSizeTakenBeforeIt) {
    // A log still being written grows while it is copied: a copy at least as long
    // as the file was before it holds the file as it stood at some moment of the
    // copy, while a shorter one was cut short.
    struct Case {
        std::string size;  // the guest's answer to the size question
        std::size_t arrived;
        std::string error;  // empty: the copy is taken as it came
    } cases[] = {
        {"10\n", 10, ""},
        {"10\n", 12, ""},
        {"0\n", 0, ""},
        {"10\n", 9, "Lab: reading log.txt: 9 bytes arrived, but the guest's file is 10 bytes"},
        {"10\n", 0, "Lab: reading log.txt: 0 bytes arrived, but the guest's file is 10 bytes"},
        {"", 5, "Lab: reading log.txt: 5 bytes arrived, but the guest's file is of unknown size"},
    };
    auto p = guest.session(a_route("posix"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size + " then " + std::to_string(c.arrived));
        guest.calls.clear();
        guest.respond = [&](const remote::Argv& argv) -> std::optional<CapturedOutput> {
            if (argv.front() != "scp") return answer(c.size);
            write_file(argv.back(), std::string(c.arrived, 'x'));
            return answer("");
        };
        auto got = p.get("log.txt");
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().fmt();
            EXPECT_EQ(*got, std::string(c.arrived, 'x'));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().fmt(), c.error);
        }
        ASSERT_GE(guest.calls.size(), 2u);
        EXPECT_EQ(guest.calls.front().argv.front(), "ssh");  // the size comes first
        EXPECT_EQ(guest.calls.back().argv.front(), "scp");   // and is not asked again
    }
}

TEST_F(GuestOps, BackslashesAreSeparatorsOnlyOnWindows) {
    auto p = guest.session(a_route("posix"));
    auto w = guest.session(a_route("windows"));
    EXPECT_EQ(p.scp_target("a\\b"), "bt-d1@vdi.example:a\\b");
    EXPECT_EQ(w.scp_target("C:\\a\\b"), "bt-d1@vdi.example:C:/a/b");

    // In a POSIX guest a name holding "\" goes the base64 road, both ways.
    guest.captured = {answer("vorna-size 1\nQQ==")};
    EXPECT_EQ(p.get("a\\b"), "A");
    EXPECT_EQ(commands(),
              std::vector<std::string>{"n=$(wc -c < 'a\\b') && printf 'vorna-size %s\\n' $n && head -c $n < 'a\\b' | base64 -w0"});
    guest.calls.clear();
    accept_base64(1);
    ASSERT_TRUE(p.put("A", "a\\b"));
    for (const auto& c : guest.calls) EXPECT_EQ(c.argv.front(), "ssh");
    EXPECT_EQ(commands()[2], "printf %s QQ== > 'a\\b.b64'");
}

// ---- push ---------------------------------------------------------------------------

TEST_F(GuestOps, PushToAWindowsGuest) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "a.txt", "a\n");
    const fs::path temp = fs::path(tmp.path()) / "temp";
    fs::create_directories(temp);
    EnvOverride tmpdir("TMPDIR", temp.c_str());
    accept_copies();
    auto s = guest.session(a_route("windows"));
    guest.captured = {answer("NONE\r\nvorna-listed\r\n"), answer("vorna-unpacked\r\n")};
    auto report = s.push(src.native(), std::nullopt, false, false, remote::default_push_excludes());
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->root, "C:\\work\\proj");
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0],
              "try { $root = 'C:\\work\\proj'; if (-not (Test-Path -LiteralPath $root)) { 'NONE' } else { "
              "$root = (Resolve-Path -LiteralPath $root).Path; $q = [Collections.Generic.Queue[string]]::new(); "
              "$q.Enqueue($root); $(while ($q.Count) { Get-ChildItem -LiteralPath $q.Dequeue() -Force -ErrorAction "
              "Stop | ForEach-Object { if ($_.Attributes -band [IO.FileAttributes]::ReparsePoint) { } elseif "
              "($_.PSIsContainer) { $q.Enqueue($_.FullName) } else { $_ } } }) | ForEach-Object { $h = "
              "(Get-FileHash -LiteralPath $_.FullName -Algorithm SHA256 -ErrorAction Stop).Hash.ToLower(); $rel = "
              "$_.FullName.Substring($root.Length).TrimStart('\\').Replace('\\', '/'); \"$h $rel\" } }; "
              "'vorna-listed' } catch { [Console]::Error.WriteLine($_); exit 1 }");
    // The folder the archive goes into is made in the session that asks whether
    // the archive's path is a folder.
    EXPECT_EQ(untagged(sent[1]), "try { New-Item -ItemType Directory -Force -Path 'C:\\work' -ErrorAction Stop | "
                                 "Out-Null } catch { [Console]::Error.WriteLine($_); exit 1 }; if (Test-Path -LiteralPath "
                                 "'C:\\work\\.proj.push.TAG.tgz' -PathType Container) { 'FOLDER' } else { 'NO-FOLDER' }");
    // tar.exe never goes through a link or junction of its own accord: it unpacks
    // from inside the root, which may be one (the user's own).
    EXPECT_EQ(untagged(sent[3]),
              "New-Item -ItemType Directory -Force -Path 'C:\\work\\proj' | Out-Null; tar.exe xzf "
              "'C:\\work\\.proj.push.TAG.tgz' -C 'C:\\work\\proj' --strip-components 1; $ok = $?; $code = "
              "$LASTEXITCODE; Remove-Item -LiteralPath 'C:\\work\\.proj.push.TAG.tgz'; if (-not $ok) { if ($code) { "
              "exit $code }; exit 1 }; 'vorna-unpacked'");
    EXPECT_EQ(untagged(guest.calls[2].argv.back()), "bt-d1@vdi.example:C:/work/.proj.push.TAG.tgz");
    // One name throughout: the archive made, copied, unpacked and removed.
    const std::string first_archive = guest.calls[2].argv.back().substr(guest.calls[2].argv.back().find(":C:/") + 1);
    EXPECT_NE(sent[3].find(first_archive.substr(first_archive.rfind('/') + 1)), std::string::npos);
    // scp sent the archive's own private file, no copy of it, and it is gone.
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(fs::path(copied.front()).parent_path(), temp);
    EXPECT_TRUE(fs::path(copied.front()).filename().native().starts_with("vorna-push-"));
    EXPECT_TRUE(fs::is_empty(temp));

    // The unpacking's own failure is the push's, whatever the clean-up after it did.
    guest.calls.clear();
    guest.captured = {answer("NONE\r\nvorna-listed\r\n"), answer("", 2, "tar.exe: Error opening archive\r\n"),
                      answer("00\r\nvorna-removed\r\n")};
    auto failed = s.push(src.native(), std::nullopt, false, false, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(untagged(failed.error().fmt()),
              "Lab: unpacking C:\\work\\.proj.push.TAG.tgz failed: tar.exe: Error opening archive");
    // Each push names its archive afresh: two pushes of one folder never share one.
    EXPECT_EQ(failed.error().fmt().find(first_archive.substr(first_archive.rfind('/') + 1)), std::string::npos);
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(GuestOps, MirrorDeletesOnlyInsideTheRoot) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "a.txt", "a\n");
    accept_copies();
    auto s = guest.session(a_route("posix"));
    const std::string h(64, 'f');
    guest.captured = {answer(h + "  ./a.txt\n" + h + "  ./../../home/u/.bashrc\n" + h + "  /etc/passwd\n" + h +
                             "  ./ok/gone.txt\n" + h + "  ./\n" + h + "  ./sub/../../x\nvorna-listed\n"),
                      answer("0\nvorna-removed\n"), answer("vorna-unpacked\n")};
    auto report = s.push(src.native(), "dest", true, false, {});
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->removed, std::vector<std::string>{"ok/gone.txt"});
    EXPECT_EQ(*report->sent, std::vector<std::string>{"a.txt"});
    const auto sent = commands();
    EXPECT_EQ(sent[0],
              "if [ ! -d dest/proj ]; then echo NONE; else cd dest/proj && find . -type f -exec sha256sum {} +; fi "
              "&& echo vorna-listed");
    // A file goes only when no folder on its way below the root is a link; the
    // root is followed, as the destination's parents are.
    EXPECT_EQ(sent[1],
              "set -- ok/gone.txt; s=; if [ -d dest/proj ]; then "
              "cd dest/proj || exit 1; safe() { p=; r=$1; while :; do case $r in */*) p=$p${p:+/}${r%%/*}; r=${r#*/}; "
              "if [ -L \"$p\" ]; then return 1; fi ;; *) return 0 ;; esac; done; }; a=1; for k do safe \"$k\" || a=; "
              "done; if [ -n \"$a\" ]; then rm -f -- \"$@\"; else for k do if safe \"$k\"; then rm -f -- \"$k\"; fi; "
              "done; fi; for k do if ! safe \"$k\" || [ -e \"$k\" ] || [ -L \"$k\" ]; then s=${s}1; else s=${s}0; fi; "
              "done; else for k do s=${s}0; done; fi; echo \"$s\"; echo vorna-removed");
    EXPECT_EQ(untagged(sent[2]),
              "mkdir -p -- dest && if [ -d dest/.proj.push.TAG.tgz ]; then echo FOLDER; else echo NO-FOLDER; fi");
    EXPECT_EQ(untagged(sent.back()),
              "tar xzf dest/.proj.push.TAG.tgz -C dest && rm dest/.proj.push.TAG.tgz && echo vorna-unpacked");

    // A listing of no files is no proof that the guest's folder holds nothing
    // else: everything is sent, and nothing is deleted.
    guest.calls.clear();
    guest.captured = {answer("vorna-listed\n"), answer("vorna-unpacked\n")};
    auto blank = s.push(src.native(), "dest", true, false, {});
    ASSERT_TRUE(blank) << blank.error().fmt();
    EXPECT_FALSE(blank->sent.has_value());
    for (const auto& c : commands()) EXPECT_EQ(c.find("rm -"), std::string::npos) << c;

    // Only a full mirror clears the root first: a root that is a link stays one,
    // the folder it leads to emptied; any other goes.
    guest.calls.clear();
    guest.captured = {answer("0\nvorna-removed\n"), answer("vorna-unpacked\n")};
    ASSERT_TRUE(s.push(src.native(), "dest", true, true, {}));
    EXPECT_EQ(commands().front(),
              "r=dest/proj; if [ -L \"$r\" ]; then s=0; if [ -d \"$r\" ]; then cd \"$r\" || exit 1; rm -rf -- * .[!.]* "
              "..?*; for p in * .[!.]* ..?*; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then s=1; fi; done; fi; else rm -rf "
              "-- \"$r\"; if [ -e \"$r\" ] || [ -L \"$r\" ]; then s=1; else s=0; fi; fi; echo \"$s\"; echo vorna-removed");

    // A listing that fails stops the push before anything else.
    guest.calls.clear();
    guest.captured = {answer("", 1, "find: './x': Permission denied\n")};
    auto failed = s.push(src.native(), "dest", true, false, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().fmt(), "Lab: listing dest/proj failed: find: './x': Permission denied");
    EXPECT_EQ(guest.calls.size(), 1u);
}

// A listing counts only once its end word came: a session that exits 0 without
// a word, one the bastion ended, and a listing cut short (a name cut in two would
// read as a file gone locally) say nothing of what the guest holds. Nothing is
// sent or removed after them.
TEST_F(GuestOps, AMirrorPushTakesOnlyAWholeListingForAnAnswer) {
    const auto [src, digest] = one_file_tree();
    const std::string h(64, 'f');
    for (const std::string family : {"posix", "windows"}) {
        const bool windows = family == "windows";
        const std::string dot = windows ? "" : "./";
        const std::string eol = windows ? "\r\n" : "\n";
        const std::string sep = windows ? " " : "  ./";  // as each family's listing writes them
        const std::string whole = digest + sep + "a.txt" + eol + h + sep + "gone.txt" + eol;
        const std::string root = windows ? "dest\\proj" : "dest/proj";
        const std::string never = "Lab: listing " + root + ": the guest never confirmed it (";
        const std::string again = "); nothing was sent or removed, push again";
        const std::vector<std::pair<CapturedOutput, std::string>> cases = {
            {answer(""), never + "no word came back" + again},
            {answer("Welcome\nEnjoy.\n"), never + "no word came back" + again},
            {answer(whole), never + "its answer was cut short" + again},
            {answer(whole.substr(0, whole.size() - 6)), never + "its answer was cut short" + again},
            {answer(whole + "vorna-list"), never + "its answer was cut short" + again},
            {answer(whole + "vorna-listed" + eol, 255), "Lab: listing " + root + " failed (exit 255)"},
            {answer("", 255, "kex_exchange_identification: Connection closed by remote host\r\n"),
             "Lab: listing " + root + " failed: kex_exchange_identification: Connection closed by remote host"},
        };
        auto s = guest.session(a_route(family));
        for (const auto& [reply, error] : cases) {
            SCOPED_TRACE(family + ": " + reply.out);
            guest.calls.clear();
            guest.captured = {reply};
            auto pushed = s.push(src.native(), "dest", true, false, {});
            ASSERT_FALSE(pushed);
            EXPECT_EQ(pushed.error().fmt(), error);
            EXPECT_EQ(guest.calls.size(), 1u);
        }

        // Whole, it is the guest's word for what it holds.
        guest.calls.clear();
        guest.captured = {answer(whole + "vorna-listed" + eol), answer("0" + eol + "vorna-removed" + eol)};
        auto pushed = s.push(src.native(), "dest", true, false, {});
        ASSERT_TRUE(pushed) << pushed.error().fmt();
        EXPECT_EQ(pushed->removed, std::vector<std::string>{"gone.txt"});
        EXPECT_TRUE(pushed->sent->empty());
        EXPECT_EQ(guest.calls.size(), 2u);
    }
}

// "N removed" is what the guest says is gone after the removal ran. A removal
// that was not confirmed, or left files behind, fails the push and says how
// many may stay; a file that was already gone is gone.
TEST_F(GuestOps, AMirrorCountsOnlyTheRemovalsTheGuestConfirmed) {
    const auto [src, digest] = one_file_tree();
    const std::string h(64, 'f');
    const std::string listing =
        digest + "  ./a.txt\n" + h + "  ./gone.txt\n" + h + "  ./old/x y.txt\nvorna-listed\n";
    const std::string never = "Lab: removing the 2 files gone locally from dest/proj: the guest never confirmed it (";
    const std::string stay = "); all 2 may stay there, push again";
    const std::vector<std::pair<CapturedOutput, std::string>> cases = {
        {answer("00\nvorna-removed\n"), ""},
        {answer("Welcome\nEnjoy.\n00\r\nvorna-removed\r\n"), ""},
        {answer("01\nvorna-removed\n"),
         "Lab: 1 of the 2 files gone locally could not be removed from dest/proj and stays there; nothing was sent"},
        {answer("11\nvorna-removed\n"),
         "Lab: the 2 files gone locally could not be removed from dest/proj and stay there; nothing was sent"},
        {answer(""), never + "no word came back" + stay},
        {answer("00\n"), never + "its answer was cut short" + stay},
        {answer("0\nvorna-removed\n"), never + "its answer was cut short" + stay},
        {answer("0x\nvorna-removed\n"), never + "its answer was cut short" + stay},
        {answer("00\nvorna-removed\n", 255), never + "exit 255" + stay},
        {answer("", 255, "Connection closed by 127.0.0.1\n"), never + "exit 255: Connection closed by 127.0.0.1" + stay},
    };
    auto s = guest.session(a_route("posix"));
    for (const auto& [reply, error] : cases) {
        SCOPED_TRACE(reply.out + " " + std::to_string(reply.code));
        guest.calls.clear();
        guest.captured = {answer(listing), reply};
        auto pushed = s.push(src.native(), "dest", true, false, {});
        EXPECT_EQ(guest.calls.size(), 2u);  // nothing after the removal
        if (error.empty()) {
            ASSERT_TRUE(pushed) << pushed.error().fmt();
            EXPECT_EQ(pushed->removed, (std::vector<std::string>{"gone.txt", "old/x y.txt"}));
        } else {
            ASSERT_FALSE(pushed);
            EXPECT_EQ(pushed.error().fmt(), error);
        }
    }
    EXPECT_TRUE(commands().back().starts_with("set -- gone.txt 'old/x y.txt'; s=; if [ -d dest/proj ]; "))
        << commands().back();

    // A full mirror's clearing of the guest's copy is held to the same answer.
    const std::vector<std::pair<CapturedOutput, std::string>> clearing = {
        {answer("", 255), "Lab: clearing dest/proj for a full push: the guest never confirmed it (exit 255); it may "
                          "stay there, push again"},
        {answer("1\nvorna-removed\n"),
         "Lab: clearing dest/proj for a full push: it could not be removed and stays there; nothing was sent"},
    };
    for (const auto& [reply, error] : clearing) {
        guest.calls.clear();
        guest.captured = {reply};
        auto pushed = s.push(src.native(), "dest", true, true, {});
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().fmt(), error);
        EXPECT_EQ(guest.calls.size(), 1u);
    }
}

// Thousands of removals go in parts whose commands a guest's shell takes whole
// (an argument of 128 KiB in a POSIX guest, a command line of 32767 characters in
// a Windows one), each with its own confirmation. A part left unconfirmed says
// how many files may stay: all those not yet seen gone.
TEST_F(GuestOps, ThousandsOfRemovalsGoInPartsEachConfirmed) {
    const auto [src, digest] = one_file_tree();
    constexpr std::size_t kGone = 6000;
    for (const std::string family : {"posix", "windows"}) {
        SCOPED_TRACE(family);
        const bool windows = family == "windows";
        const std::size_t limit = windows ? 32767 : 128 * 1024;
        std::string listing = digest + (windows ? " a.txt\r\n" : "  ./a.txt\n");
        std::vector<std::string> gone;
        for (std::size_t i = 0; i < kGone; ++i) {
            gone.push_back(fmt::format("old/a-rather-long-file-name-{:05}.txt", i));
            listing += std::string(64, 'f') + (windows ? " " : "  ./") + gone.back() + (windows ? "\r\n" : "\n");
        }
        listing += "vorna-listed\n";
        // The guest removes what each part names and says so; `fail_part` leaves
        // that part without an answer.
        std::vector<std::string> named;
        std::size_t parts = 0;
        std::size_t fail_part = 0;
        guest.respond = [&](const remote::Argv& argv) -> std::optional<CapturedOutput> {
            const std::string& c = argv.back();
            EXPECT_LE(c.size(), limit);
            if (c.find("vorna-removed") == std::string::npos) return std::nullopt;
            ++parts;
            if (parts == fail_part) return answer("");
            std::size_t count = 0;
            for (std::size_t at = c.find("old/"); at != std::string::npos; at = c.find("old/", at + 1)) {
                named.push_back(c.substr(at, gone.front().size()));
                ++count;
            }
            return answer(std::string(count, '0') + "\nvorna-removed\n");
        };
        auto s = guest.session(a_route(family));
        guest.captured = {answer(listing)};
        auto pushed = s.push(src.native(), "dest", true, false, {});
        ASSERT_TRUE(pushed) << pushed.error().fmt();
        EXPECT_EQ(pushed->removed, gone);
        EXPECT_EQ(named, gone);
        EXPECT_GE(parts, 2u);

        named.clear();
        parts = 0;
        fail_part = 2;
        guest.captured = {answer(listing)};
        auto cut = s.push(src.native(), "dest", true, false, {});
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().fmt(),
                  fmt::format("Lab: removing the {} files gone locally from {}: the guest never confirmed it (no word "
                              "came back); all {} may stay there, push again",
                              kGone, windows ? "dest\\proj" : "dest/proj", kGone - named.size()));
        EXPECT_FALSE(named.empty());  // the first part was confirmed
        guest.respond = nullptr;
    }
}

// A single file costs three sessions: the one that makes its folder and asks
// whether its path is a folder, the copy, and the size; by base64 the question
// shares its session in the same way.
TEST_F(GuestOps, ASingleFileAsksTheFolderQuestionWhereItMakesTheFolder) {
    vorna::test::TempDir tmp;
    const fs::path file = fs::path(tmp.path()) / "notes.txt";
    write_file(file, "abc");
    accept_copies();
    auto p = guest.session(a_route("posix"));
    auto pushed = p.push(file.native(), "sub/dir", false, false, {});
    ASSERT_TRUE(pushed) << pushed.error().fmt();
    ASSERT_EQ(guest.calls.size(), 3u);
    EXPECT_EQ(guest.calls[0].argv.back(),
              "mkdir -p -- sub/dir && if [ -d sub/dir/notes.txt ]; then echo FOLDER; else echo NO-FOLDER; fi");
    EXPECT_EQ(guest.calls[1].argv.front(), "scp");
    EXPECT_EQ(guest.calls[2].argv.back(), "if [ -f sub/dir/notes.txt ]; then wc -c < sub/dir/notes.txt; else echo 0; fi");

    // Remote.put makes the folder too; a path in the login folder or at a root
    // has none to make.
    const std::vector<std::tuple<std::string, std::string, std::string>> puts = {
        {"posix", "f", "if [ -d f ]; then echo FOLDER; else echo NO-FOLDER; fi"},
        {"posix", "/f", "if [ -d /f ]; then echo FOLDER; else echo NO-FOLDER; fi"},
        {"posix", "-a//b/./f", "mkdir -p -- ./-a/b && if [ -d ./-a//b/./f ]; then echo FOLDER; else echo NO-FOLDER; fi"},
        {"windows", "C:\\f", "if (Test-Path -LiteralPath 'C:\\f' -PathType Container) { 'FOLDER' } else { 'NO-FOLDER' }"},
        {"windows", "f", "if (Test-Path -LiteralPath 'f' -PathType Container) { 'FOLDER' } else { 'NO-FOLDER' }"},
        {"windows", "\\\\srv\\share\\f",
         "if (Test-Path -LiteralPath '\\\\srv\\share\\f' -PathType Container) { 'FOLDER' } else { 'NO-FOLDER' }"},
        {"windows", "C:/w x/f",
         "try { New-Item -ItemType Directory -Force -Path 'C:\\w x' -ErrorAction Stop | Out-Null } catch { "
         "[Console]::Error.WriteLine($_); exit 1 }; if (Test-Path -LiteralPath 'C:/w x/f' -PathType Container) { "
         "'FOLDER' } else { 'NO-FOLDER' }"},
    };
    for (const auto& [family, path, question] : puts) {
        SCOPED_TRACE(path);
        guest.calls.clear();
        auto s = guest.session(a_route(family));
        ASSERT_TRUE(s.put("abc", path));
        ASSERT_EQ(guest.calls.size(), 3u);
        EXPECT_EQ(guest.calls[0].argv.back(), question);
    }

    // By base64: the folder's session, the removal of an earlier encoded file, the
    // chunk, its size and the decoding.
    guest.calls.clear();
    accept_base64(3);
    auto by_text = p.put("abc", "sub/x\\y");
    ASSERT_TRUE(by_text) << by_text.error().fmt();
    EXPECT_EQ(commands().size(), 5u);
    EXPECT_EQ(commands().front(),
              "mkdir -p -- sub && if [ -d 'sub/x\\y' ]; then echo FOLDER; else echo NO-FOLDER; fi");

    // A folder that cannot be made ends the upload with the guest's reason.
    guest.respond = nullptr;
    guest.calls.clear();
    guest.captured = {answer("", 1, "mkdir: cannot create directory 'sub': Permission denied\n")};
    auto denied = p.put("abc", "sub/f");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().fmt(), "Lab: mkdir sub failed: mkdir: cannot create directory 'sub': Permission denied");
    EXPECT_EQ(guest.calls.size(), 1u);
}

// A guest path of no characters is refused before anything runs: scp would read
// it as the guest's login folder and leave the upload's temporary file there.
TEST_F(GuestOps, AnEmptyGuestPathIsRefusedBeforeAnythingRuns) {
    vorna::test::TempDir tmp;
    const fs::path local = fs::path(tmp.path()) / "here.txt";
    write_file(local, "kept");
    auto s = guest.session(a_route());  // not even the family is asked
    const std::string refused = "Lab: no guest path given (it is empty)";
    EXPECT_EQ(s.put("xyz", "").error().fmt(), refused);
    EXPECT_EQ(s.put_file(local, "").error().fmt(), refused);
    EXPECT_EQ(s.write_base64("xyz", "").error().fmt(), refused);
    EXPECT_EQ(s.get("").error().fmt(), refused);
    EXPECT_EQ(s.get_to("", local).error().fmt(), refused);
    EXPECT_EQ(s.get_to_fd("", -1).error().fmt(), refused);
    EXPECT_TRUE(guest.calls.empty());
    EXPECT_EQ(read_text(local), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(GuestOps, AWindowsMirrorDeletesOnlyInsideTheRoot) {
    // The guest's listing is outside text. Read as PowerShell reads the delete,
    // a listed name holding any character PowerShell takes for a single quote must
    // stay one path below the root, never close its literal and name other files.
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "a.txt", "a\n");
    auto digest = remote::file_sha256(src / "a.txt");
    ASSERT_TRUE(digest);
    const std::vector<std::string> crafted = {
        "sub/Bob\u2019s notes.txt",      "t','victim.txt','w",           "u\u2018,\u2018victim.txt\u2018,\u2018w",
        "x\u201A,\u201Avictim.txt\u201A,\u201Aw", "y\u201B,\u201Bvictim.txt\u201B,\u201Bw", "z\u2019,\u2019victim.txt\u2019,\u2019w",
    };
    std::string listing = *digest + " a.txt\r\n";
    for (const auto& name : crafted) listing += std::string(64, 'f') + " " + name + "\r\n";
    auto s = guest.session(a_route("windows"));
    guest.captured = {answer(listing + "vorna-listed\r\n"), answer("000000\r\nvorna-removed\r\n")};
    auto report = s.push(src.native(), std::nullopt, true, false, {});
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->removed, crafted);
    EXPECT_TRUE(report->sent->empty());

    const auto sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    const auto reading = vorna::test::read_ps_literals(sent[1]);
    std::vector<std::string> literals{"", "C:\\work\\proj"};
    literals.insert(literals.end(), crafted.begin(), crafted.end());
    literals.insert(literals.end(), {"/", "\\", "\\", "/", "\\", "1", "0", "vorna-removed"});
    EXPECT_EQ(reading.literals, literals);
    EXPECT_EQ(reading.outside,
              "$s = ; $r = ; $l = { param($p) $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; "
              "[bool]($i -and ($i.Attributes -band [IO.FileAttributes]::ReparsePoint)) }; foreach ($k in @(" +
                  std::string(crafted.size() - 1, ',') +
                  ")) { $p = $r; $ok = $true; $parts = $k.Split(); for ($i = 0; $ok -and $i -lt $parts.Count "
                  "- 1; $i++) { $p = $p +  + $parts[$i]; if (& $l $p) { $ok = $false } }; $f = $r +  + $k.Replace(, ); "
                  "if ($ok) { Remove-Item -Force -ErrorAction SilentlyContinue -LiteralPath $f }; if (-not $ok -or "
                  "(Test-Path -LiteralPath $f)) { $s +=  } else { $s +=  } }; $s; ");
    EXPECT_FALSE(reading.unterminated);
}

TEST_F(GuestOps, WindowsCommandsKeepAValueWholeInsideItsLiteral) {
    // Typographic apostrophes come from word processors and macOS; a hostile path
    // uses them to end the literal early. Whatever the command, the value stays one
    // literal and nothing of it is left outside for PowerShell to run.
    const std::vector<std::string> values = {
        "C:\\data\\a\u2019; Start-Process calc; \u2018.txt",
        "Bob\u2019s \u201A; Start-Process calc; \u201B notes",
        "C:\\work\\j\u201B; Start-Process calc; \u201B",
    };
    const std::string& path = values[0];
    const fs::path script = fs::path(scripts.path()) / "train.py";
    write_file(script, "print(1)\n");
    auto s = guest.session(a_route("windows"));
    guest.respond = [&](const remote::Argv& argv) -> std::optional<CapturedOutput> {
        const std::string& last = argv.back();
        // The script and a push's archive go up by scp; a file read goes the base64 road.
        if (argv.front() == "scp" && !last.starts_with("bt-d1@")) return answer("", 1, "scp: failed\n");
        if (argv.front() == "scp" || folder_question(last) || last.find(".push.") != std::string::npos) {
            if (auto copy = copy_answer(argv)) return copy;
        }
        if (last.ends_with("{ 'YES' } else { 'NO' }")) return answer("NO\r\n");
        if (last.find(".Length } else { 0 }") != std::string::npos) return answer("9\r\n");
        if (last.ends_with("'vorna-listed' } catch { [Console]::Error.WriteLine($_); exit 1 }"))
            return answer("NONE\r\nvorna-listed\r\n");
        if (last.ends_with("'vorna-removed'")) return answer("0\r\nvorna-removed\r\n");
        if (last.ends_with("'vorna-unpacked'")) return answer("vorna-unpacked\r\n");
        if (last.find("ReadAllBytes") != std::string::npos) return answer("vorna-size 3\r\nYWJj\r\n");
        if (last.find("Register-ScheduledTask") != std::string::npos) return answer("STATE=Running\r\n");
        if (last.find("{ 'DONE' } else") != std::string::npos) return answer("STATE=Running\r\n");
        return answer("");
    };
    auto exists = s.exists(path);
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
    EXPECT_EQ(s.size(path), 9);
    ASSERT_TRUE(s.remove({path, values[1]}, true));
    ASSERT_TRUE(s.mkdir(path));
    EXPECT_EQ(s.get(path), "abc");
    auto job = s.start_job(script, path, "nightly", {values[1], "plain"}, values[2]);
    ASSERT_TRUE(job) << job.error().fmt();
    EXPECT_EQ(s.job_state(job->task, path, job->log_path), "Running");
    // A full mirror push into a hostile folder: its listing, clearing and unpacking.
    write_file(fs::path(trees.path()) / "proj" / "sub" / "a.txt", "a\n");
    auto pushed = s.push((fs::path(trees.path()) / "proj").native(), values[1], true, true, {});
    ASSERT_TRUE(pushed) << pushed.error().fmt();

    const auto sent = commands();
    ASSERT_GE(sent.size(), 11u);
    for (const auto& command : sent) {
        SCOPED_TRACE(command);
        const auto reading = vorna::test::read_ps_literals(command);
        EXPECT_FALSE(reading.unterminated);
        EXPECT_EQ(reading.outside.find("Start-Process"), std::string::npos);
        for (const auto& literal : reading.literals) {
            if (literal.find("Start-Process") == std::string::npos) continue;
            EXPECT_TRUE(std::any_of(values.begin(), values.end(),
                                    [&](const std::string& v) { return literal.find(v) != std::string::npos; }))
                << literal;
        }
    }
}

TEST_F(GuestOps, AnEmptyLocalTreeSendsNothing) {
    vorna::test::TempDir tmp;
    const fs::path src = fs::path(tmp.path()) / "proj";
    write_file(src / "node_modules" / "x.js", "excluded\n");
    auto s = guest.session(a_route("posix"));
    guest.captured = {answer("NONE\nvorna-listed\n"), answer("")};
    auto report = s.push(src.native(), std::nullopt, false, false, remote::default_push_excludes());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->root, "proj");
    EXPECT_FALSE(report->sent.has_value());
    EXPECT_FALSE(report->identical);
    EXPECT_EQ(commands().back(), "mkdir -p .");
}

// ---- jobs ---------------------------------------------------------------------------

TEST_F(GuestOps, StartingAJobOnAWindowsGuest) {
    const fs::path script = train_script();
    auto s = guest.session(a_route("windows"));
    guest.captured = {answer(""), answer("USER=DESK\\student\r\nSTATE=Running\r\n")};
    auto job = s.start_job(script, "C:\\work\\result.json", "nightly", {"--name", "a b", ""}, std::nullopt);
    ASSERT_TRUE(job) << job.error().fmt();
    EXPECT_EQ(job->task, "Vorna-nightly");
    EXPECT_EQ(job->log_path, "C:\\work\\jobs\\nightly.log");
    EXPECT_EQ(guest.lines, std::vector<std::string>{"  runs as DESK\\student, the console user"});
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], "New-Item -ItemType Directory -Force -Path 'C:\\work\\jobs' | Out-Null");
    EXPECT_EQ(guest.calls[2].argv.back(), "bt-d1@vdi.example:C:/work/jobs/train.py");
    EXPECT_EQ(sent[3],
              "Remove-Item -LiteralPath 'C:\\work\\result.json', 'C:\\work\\jobs\\nightly.log' -ErrorAction "
              "SilentlyContinue; "
              "if (Test-Path -LiteralPath 'C:\\work\\result.json') { 'RESULT-LOCKED'; exit }; "
              "$a = New-ScheduledTaskAction -Execute 'cmd.exe' -Argument '/s /c \"uv run \"C:\\work\\jobs\\train.py\" "
              "--name \"a b\" \"\" > \"C:\\work\\jobs\\nightly.log\" 2>&1\"' -WorkingDirectory 'C:\\work\\jobs'; "
              "$u = (Get-CimInstance Win32_ComputerSystem).UserName; if (-not $u) { $u = @(Get-CimInstance "
              "Win32_Process -Filter 'Name=''explorer.exe''' | ForEach-Object { $o = Invoke-CimMethod -InputObject $_ "
              "-MethodName GetOwner; if ($o.User) { $o.Domain + '\\' + $o.User } })[0] }; "
              "if (-not $u) { 'NO-CONSOLE'; exit }; "
              "'USER=' + $u; "
              "$p = New-ScheduledTaskPrincipal -UserId $u -LogonType Interactive -RunLevel Highest; "
              "Register-ScheduledTask -TaskName 'Vorna-nightly' -Action $a -Principal $p -Force | Out-Null; "
              "Start-ScheduledTask 'Vorna-nightly'; "
              "Start-Sleep 4; "
              "'STATE=' + (Get-ScheduledTask 'Vorna-nightly').State");

    // The refusals the start command can answer with.
    guest.captured = {answer(""), answer("NO-CONSOLE\r\n")};
    auto nobody = s.start_job(script, "r", "n", {}, "D:\\jobs");
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().fmt(),
              "Lab: nobody is logged on at the console, and a job runs in the console user's session (the only one "
              "with a screen) — there is none to run in. `vorna restart Lab` lets auto-logon sign the console user "
              "in; or log on in the viewer: vorna view Lab");
    guest.captured = {answer(""), answer("USER=u\r\nRESULT-LOCKED\r\n")};
    auto locked = s.start_job(script, "C:\\r.json", "n", {}, std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().fmt(),
              "Lab: C:\\r.json could not be deleted — another job on this desktop has it open, and waiting would read "
              "ITS result as yours. Use a result path of your own, or wait for it: vorna exec Lab -- "
              "\"Get-ScheduledTask Vorna-* | Where-Object State -eq Running\"");
    guest.calls.clear();
    guest.respond = nullptr;
    guest.captured = {answer(""), no_folder(), answer(""), answer("9\n"),
                      answer("", 0, "Register-ScheduledTask: Access is denied.\r\n"),
                      answer("", 1), answer("", 1), answer("vorna-size 8\nbG9nIGxpbmU=")};
    auto silent = s.start_job(script, "C:\\r.json", "n", {}, std::nullopt);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().fmt(), "Lab: the job did not start:\nRegister-ScheduledTask: Access is denied.\nlog line");

    // A start that brought no word back says so, never an empty reason.
    const std::vector<std::pair<CapturedOutput, std::string>> wordless = {
        {answer(""), "nothing came back (the session never reached the guest)"},
        {answer("", 255), "the session ended with exit 255 and no word from the guest or the bastion"},
    };
    for (const auto& [reply, said] : wordless) {
        guest.captured = {answer(""), no_folder(), answer(""), answer("9\n"), reply, answer("", 1), answer("", 1),
                          answer("", 1)};
        auto started = s.start_job(script, "C:\\r.json", "n", {}, std::nullopt);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().fmt(), "Lab: the job did not start:\n" + said + "\n");
    }
}

TEST_F(GuestOps, StartingAJobOnAPosixGuest) {
    const fs::path script = train_script();
    auto s = guest.session(a_route("posix"));
    guest.captured = {answer(""), answer("STATE=Ready\n")};
    auto job = s.start_job(script, "out/done", "nightly", {"--epochs", "5 6"}, std::nullopt);
    ASSERT_TRUE(job) << job.error().fmt();
    EXPECT_EQ(job->task, "train.py");
    EXPECT_EQ(job->log_path, "jobs/nightly.log");
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], "mkdir -p jobs");
    EXPECT_EQ(sent[3],
              "rm -f out/done jobs/nightly.log jobs/nightly.pid; if [ -e out/done ]; then echo RESULT-LOCKED; exit; fi; "
              "cd jobs && chmod +x train.py && (setsid nohup sh -c 'echo $$ > \"$0\" && exec \"$@\"' nightly.pid uv run "
              "./train.py --epochs '5 6' > nightly.log 2>&1 < /dev/null &) ; sleep 2; "
              "kill -0 \"$(cat nightly.pid 2>/dev/null)\" 2>/dev/null && echo STATE=Running || echo STATE=Ready");

    guest.calls.clear();
    guest.captured = {answer("STATE=Running\n")};
    EXPECT_EQ(s.job_state("train.py", "out/done", "jobs/nightly.log"), "Running");
    EXPECT_EQ(commands().back(),
              "test -f out/done && echo DONE || (kill -0 \"$(cat jobs/nightly.pid 2>/dev/null)\" 2>/dev/null && echo "
              "STATE=Running || echo STATE=Ready)");
    EXPECT_EQ(s.task_exit_code("train.py"), "");
    EXPECT_EQ(guest.calls.size(), 1u);  // nothing asked on POSIX
}

TEST_F(GuestOps, JobStatesAndExitTexts) {
    auto s = guest.session(a_route("windows"));
    const std::vector<std::pair<CapturedOutput, std::string>> states = {
        {answer("DONE\r\n"), "DONE"},       {answer("STATE=Ready\r\n"), "Ready"}, {answer("STATE=Disabled"), "Ready"},
        {answer("STATE=Queued"), "Running"}, {answer("", 255), "Unknown"},          {answer("STATE=Running", 1), "Unknown"},
        // A session that never reached the guest, or a task the guest could not
        // find, says nothing of the job.
        {answer(""), "Unknown"},            {answer("STATE=\r\n"), "Unknown"},      {answer("Welcome\r\n"), "Unknown"},
        {answer("Welcome\r\nSTATE=Running\r\n"), "Running"},
    };
    for (const auto& [reply, state] : states) {
        guest.captured = {reply};
        EXPECT_EQ(s.job_state("Vorna-x", "C:\\r.json", "C:\\j\\x.log"), state) << reply.out;
    }
    EXPECT_EQ(commands().front(),
              "if (Test-Path -LiteralPath 'C:\\r.json') { 'DONE' } else { 'STATE=' + (Get-ScheduledTask "
              "'Vorna-x').State }");

    const std::vector<std::pair<std::string, std::string>> codes = {
        {"1\r\n", "task exit 0x00000001"},
        {"-1073741510\r\n", "task exit 0xC000013A = STATUS_CONTROL_C_EXIT"},
        {"3221225786", "task exit 0xC000013A = STATUS_CONTROL_C_EXIT"},
        {"", ""},
        {"99999999999999999999999", ""},
        {"result: 267011 (never ran)", "task exit 0x00041303"},
    };
    guest.calls.clear();
    for (const auto& [reply, text] : codes) {
        guest.captured = {answer(reply)};
        EXPECT_EQ(s.task_exit_code("Vorna-x"), text) << reply;
    }
    EXPECT_EQ(commands().front(), "(Get-ScheduledTaskInfo 'Vorna-x').LastTaskResult");
}

TEST_F(GuestOps, WaitingForAJob) {
    auto s = guest.session(a_route("windows"));
    // Ready twice (the second look confirms it), then the task's exit code and the log.
    guest.captured = {answer("STATE=Running"), answer("STATE=Ready"), answer("STATE=Ready"), answer("1"),
                      answer("", 1),           answer("", 1),         answer("vorna-size 8\nbG9nIGxpbmU=")};
    auto failed = s.wait_job("Vorna-x", "C:\\work\\result.json", "C:\\work\\jobs\\x.log", 3600, 2.5);
    ASSERT_TRUE(failed) << failed.error().fmt();
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->reason, "ended without writing C:\\work\\result.json (task exit 0x00000001)");
    EXPECT_EQ(failed->log_tail, "log line");
    EXPECT_EQ(failed->result_path, "C:\\work\\result.json");
    EXPECT_EQ(failed->log_path, "C:\\work\\jobs\\x.log");
    EXPECT_EQ(guest.sleeps, (std::vector<std::chrono::nanoseconds>(2, std::chrono::milliseconds(2500))));
    ASSERT_EQ(guest.lines.size(), 1u);
    EXPECT_EQ(guest.lines[0], "  … Vorna-x running, 0 s");

    // The result written just before the job ended is still found.
    guest.sleeps.clear();
    guest.captured = {answer("STATE=Ready"), answer("DONE")};
    auto late = s.wait_job("Vorna-x", "r", "l", 10, -3);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->ok);
    EXPECT_EQ(guest.sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(0)});

    // A deadline of nothing: one look after one interval. A guest that never
    // answered is not said to run.
    guest.captured = {answer("", 255), answer("")};
    auto unknown = s.wait_job("Vorna-x", "r", "l", std::nan(""), 1);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->reason, "has no known state after 0 s: the guest did not answer");
    guest.captured = {answer("STATE=Running"), answer("")};
    auto running = s.wait_job("Vorna-x", "r", "l", std::nan(""), 1);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->reason, "still running after 0 s");
    guest.captured = {answer(""), answer("")};
    auto silent = s.wait_job("Vorna-x", "r", "l", std::nan(""), 1);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->reason, "has no known state after 0 s: the guest did not answer");

    // Spans no clock can hold are refused before anything runs.
    guest.calls.clear();
    for (const auto& [timeout, poll] : std::vector<std::pair<double, double>>{
             {std::numeric_limits<double>::infinity(), 1}, {1e300, 1}, {1, 1e300}}) {
        auto refused = s.wait_job("Vorna-x", "r", "l", timeout, poll);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().fmt().find("longer than this system can measure"), std::string::npos);
    }
    EXPECT_TRUE(guest.calls.empty());
}

}  // namespace
