// Seed specs, their checks and identifiers, and the images read back by two
// independent readers (isoinfo from genisoimage, and xorriso).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "child_process.hpp"
#include "seed/seed.hpp"

namespace fs = std::filesystem;
using namespace vorna::seed;
using vorna::testing::run_program;

namespace {

// Checks seed specs first as plain data, then as ISO 9660 images on disk. Tables hold the expected
// identifiers and validation messages, with spec_of building the specs. The image tests pass such
// specs to write_seed_iso inside a folder that the fixture makes for the running test. They judge
// the result by what isoinfo and xorriso read out of it, by fixed offsets in its raw bytes, or by
// byte equality with another image. The last two tests cover failed writes and writes on several
// threads.
std::string message(const vorna::Status& s) { return s ? "" : s.error().fmt(); }

// Files go in through add_file in the order given, so a name listed twice takes the same
// replacement path as in real use.
SeedSpec spec_of(SeedKind kind, std::vector<std::pair<std::string, std::string>> files) {
    SeedSpec spec;
    spec.kind = kind;
    for (auto& [name, content] : files) spec.add_file(name, content);
    return spec;
}

// Binary mode keeps NULs and line ends as they are. A file that cannot be opened reads as an empty
// string, so a comparison with non-empty content still fails.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SeedImage : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        // The process id keeps test programs running side by side apart, and the counter does the
        // same for tests within one process, as in seed_test_4242_0 and seed_test_4242_1.
        dir_ = fs::path(::testing::TempDir()) / ("seed_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
        // A process id can come round again, so a folder left by an earlier run that was cut short
        // is cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every file of the image as xorriso extracts it through Rock Ridge.
    std::map<std::string, std::string> xorriso_files(const fs::path& image) {
        const fs::path out = dir_ / "extracted";
        fs::remove_all(out);
        // xorriso extracts to disk only with osirrox on. Extracting the root puts its files
        // directly in the output folder, so the flat listing below finds them. The exit code is
        // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
        auto run = run_program({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", "/", out.string()});
        EXPECT_EQ(run.code, 0);
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(out)) {
            files[entry.path().filename().string()] = read_bytes(entry.path());
        }
        return files;
    }

    fs::path dir_;
};

}  // namespace

TEST(SeedSpec, AddFileReplacesInPlace) {
    // The second user-data overwrites the content at index 0, so the three pairs make two files
    // and meta-data stays at index 1.
    SeedSpec spec = spec_of(SeedKind::Cidata, {{"user-data", "one"}, {"meta-data", "m"}, {"user-data", "two"}});
    ASSERT_EQ(spec.files.size(), 2u);
    EXPECT_EQ(spec.files[0], (std::pair<std::string, std::string>{"user-data", "two"}));
    EXPECT_EQ(spec.files[1].first, "meta-data");
}

TEST(SeedSpec, Identifiers) {
    // The name splits at its last dot, dashes and inner dots are dropped, and upper-casing may
    // lengthen it: straße becomes STRASSE. The parts are then cut to 8 and 3 characters, so
    // verylongname.yaml gives VERYLONG.YAM. A name with nothing left becomes FILE, and a leading
    // dot starts no extension.
    const std::pair<std::string, std::string> cases[] = {
        {"user-data", "/USERDATA.;1"}, {"meta-data", "/METADATA.;1"}, {"ks.cfg", "/KS.CFG;1"},
        {"a.b.c", "/AB.C;1"},          {"---", "/FILE.;1"},           {"", "/FILE.;1"},
        {".abc", "/ABC.;1"},           {"README", "/README.;1"},      {"verylongname.yaml", "/VERYLONG.YAM;1"},
        {"straße.txt", "/STRASSE.TXT;1"}, {"ﬁle.é", "/FILE.É;1"},    {"x.-", "/X.;1"},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(iso_identifier(name), id) << name;
    // Here the dash becomes an underscore instead of vanishing: user-data turns into USER_DATA,
    // nine characters, and is cut to USER_DAT. Inner dots are replaced too, so a.b.c gives A_B.C
    // and not AB.C.
    EXPECT_EQ(primary_identifier("user-data"), "USER_DAT.;1");
    EXPECT_EQ(primary_identifier("ks.cfg"), "KS.CFG;1");
    EXPECT_EQ(primary_identifier("a.b.c"), "A_B.C;1");
}

TEST(SeedSpec, Validation) {
    const std::string basename = "must be a simple, non-hidden basename";
    struct Case { SeedSpec spec; std::string error; };
    // An empty error means the spec is valid. A required file may have empty content, only its
    // absence counts, and user-data is reported before meta-data when both are missing.
    const Case cases[] = {
        {spec_of(SeedKind::Cidata, {}), "seed spec has no files"},
        {spec_of(SeedKind::Cidata, {{"meta-data", ""}}), "seed kind cidata requires a `user-data` file"},
        {spec_of(SeedKind::Cidata, {{"other", ""}}), "seed kind cidata requires a `user-data` file"},
        {spec_of(SeedKind::Cidata, {{"user-data", ""}}), "seed kind cidata requires a `meta-data` file"},
        {spec_of(SeedKind::Oemdrv, {{"user-data", ""}}), "seed kind oemdrv requires a `ks.cfg` file"},
        {spec_of(SeedKind::Oemdrv, {{"ks.cfg", "x"}, {"README", "r"}}), ""},
        {spec_of(SeedKind::Cidata, {{"user-data", ""}, {"meta-data", ""}, {"userdata", ""}}),
         "seed filenames `user-data` and `userdata` collide as the same ISO 9660 identifier (/USERDATA.;1)"},
        // Distinct identifiers of ours, one 8.3 name in the image's primary tree.
        {spec_of(SeedKind::Cidata, {{"user-data", ""}, {"meta-data", ""}, {"user_data", ""}}),
         "seed filenames `user-data` and `user_data` collide as the same ISO 9660 identifier (USER_DAT.;1)"},
        {spec_of(SeedKind::Cidata, {{"user-data", ""}, {"meta-data", ""}, {"sub/user-data", ""}}),
         "seed filename `sub/user-data` " + basename},
        // The name as a message shows a caller's text: the backslash escaped.
        {spec_of(SeedKind::Oemdrv, {{"ks.cfg", ""}, {"dir\\x", ""}}), "seed filename `dir\\\\x` " + basename},
        {spec_of(SeedKind::Oemdrv, {{".hidden", ""}, {"ks.cfg", ""}}), "seed filename `.hidden` " + basename},
    };
    for (const auto& c : cases) EXPECT_EQ(message(validate(c.spec)), c.error);
}

TEST_F(SeedImage, CidataReadBackByTwoReaders) {
    // The length is given because a plain C string would end at the first NUL, after 4 bytes. The
    // 13 bytes are the 12 written ones and the literal's closing NUL, so the content also ends in
    // a NUL.
    std::string binary("head\0\xff\r\nbody", 13);
    const std::string user_data = "#cloud-config\nhostname: web01\n" + binary;
    // Added in reverse order: the image holds the same thing whatever the order.
    SeedSpec spec = spec_of(SeedKind::Cidata, {{"meta-data", "instance-id: web01-seed\n"}, {"user-data", user_data}});
    // Neither out nor seeds exists yet, so the write has to create both parents.
    const fs::path out = dir_ / "out" / "seeds" / "cidata.iso";
    auto written = write_seed_iso(spec, out);
    ASSERT_TRUE(written) << written.error().fmt();
    EXPECT_EQ(*written, out);
    EXPECT_TRUE(fs::is_directory(dir_ / "out" / "seeds"));
    EXPECT_EQ(fs::file_size(out) % 2048, 0u);

    auto info = run_program({"isoinfo", "-d", "-i", out.string()});
    ASSERT_EQ(info.code, 0);
    // The line end is part of each searched text, so "System id: " matches only when nothing
    // follows it, which shows the field is blank.
    for (const char* line : {"Volume id: CIDATA\n", "System id: \n", "Application id: \n", "Volume set id: \n",
                             "Publisher id: \n", "Data preparer id: \n", "Logical block size is: 2048\n",
                             "Joliet with UCS level 3 found\n", "Rock Ridge signatures version 1 found\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    }
    EXPECT_EQ(info.out.find("El Torito"), std::string::npos);

    const auto joliet = run_program({"isoinfo", "-J", "-l", "-i", out.string()}).out;
    EXPECT_NE(joliet.find(" meta-data \n"), std::string::npos) << joliet;
    EXPECT_NE(joliet.find(" user-data \n"), std::string::npos) << joliet;
    const auto primary = run_program({"isoinfo", "-l", "-i", out.string()}).out;
    // Without -J or -R isoinfo lists the plain ISO 9660 names, which must be the ones
    // primary_identifier predicts.
    EXPECT_NE(primary.find(" " + primary_identifier("meta-data") + " \n"), std::string::npos) << primary;
    EXPECT_NE(primary.find(" " + primary_identifier("user-data") + " \n"), std::string::npos) << primary;
    for (const char* how : {"-J", "-R"}) {
        EXPECT_EQ(run_program({"isoinfo", how, "-x", "/user-data", "-i", out.string()}).out, user_data) << how;
        EXPECT_EQ(run_program({"isoinfo", how, "-x", "/meta-data", "-i", out.string()}).out,
                  "instance-id: web01-seed\n") << how;
    }
    const auto files = xorriso_files(out);
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"meta-data", "instance-id: web01-seed\n"},
                                                        {"user-data", user_data}}));

    // The volume descriptors: primary, Joliet (UCS-2 level 3), terminator; no boot record.
    const std::string bytes = read_bytes(out);
    // Sectors 0 to 15 are the system area and the descriptors fill 16 to 18, so the offsets below
    // need 19 sectors, 38912 bytes. Without this check substr could throw on a short image.
    ASSERT_GT(bytes.size(), 19u * 2048);
    // The literal is split because C, D, 0 and 1 are hex digits too and would otherwise be read as
    // part of the \x01 escape.
    EXPECT_EQ(bytes.substr(16 * 2048, 6), "\x01" "CD001");
    EXPECT_EQ(bytes.substr(16 * 2048 + 8, 32), std::string(32, ' '));     // system id
    EXPECT_EQ(bytes.substr(16 * 2048 + 40, 32), "CIDATA" + std::string(26, ' '));
    EXPECT_EQ(bytes.substr(16 * 2048 + 574, 128), std::string(128, ' '));  // application id
    EXPECT_EQ(bytes.substr(17 * 2048, 6), "\x02" "CD001");
    EXPECT_EQ(bytes.substr(17 * 2048 + 88, 3), "%/E");
    // The terminator directly after the Joliet descriptor leaves no room for another descriptor
    // between them.
    EXPECT_EQ(bytes.substr(18 * 2048, 6), "\xff" "CD001");
    EXPECT_NE(bytes.find("RRIP_1991A"), std::string::npos);

    // Same files, same bytes.
    const fs::path again = dir_ / "again.iso";
    // This spec lists user-data first and goes to another path, so neither the order of adding nor
    // the output name may reach the bytes.
    ASSERT_TRUE(write_seed_iso(spec_of(SeedKind::Cidata, {{"user-data", user_data}, {"meta-data", "instance-id: web01-seed\n"}}), again));
    EXPECT_EQ(read_bytes(again), bytes);
}

TEST_F(SeedImage, OemdrvWithAnExtraFileAndAnEmptyOne) {
    SeedSpec spec = spec_of(SeedKind::Oemdrv, {{"ks.cfg", "lang en_US.UTF-8\n"}, {"README", ""}, {"notes.md", "n"}});
    const fs::path out = dir_ / "ks.iso";
    ASSERT_TRUE(write_seed_iso(spec, out));
    EXPECT_NE(run_program({"isoinfo", "-d", "-i", out.string()}).out.find("Volume id: OEMDRV\n"), std::string::npos);
    // Comparing the whole map tells an empty README, which has a key with empty content, from a
    // missing one, and shows that no other file was added.
    EXPECT_EQ(xorriso_files(out), (std::map<std::string, std::string>{
                                      {"ks.cfg", "lang en_US.UTF-8\n"}, {"README", ""}, {"notes.md", "n"}}));
    EXPECT_EQ(run_program({"isoinfo", "-J", "-x", "/ks.cfg", "-i", out.string()}).out, "lang en_US.UTF-8\n");
}

TEST_F(SeedImage, NonAsciiNamesKeepTheirExactNamesAndThePrimaryRule) {
    SeedSpec spec = spec_of(SeedKind::Oemdrv, {{"ks.cfg", "k"}, {"é-notes.txt", "e"}});
    const fs::path out = dir_ / "ks.iso";
    ASSERT_TRUE(write_seed_iso(spec, out));
    EXPECT_EQ(xorriso_files(out).count("é-notes.txt"), 1u);
    const auto primary = run_program({"isoinfo", "-l", "-i", out.string()}).out;
    // The primary tree cannot hold the exact name, so the shortened one has to agree with
    // primary_identifier for a non-ASCII letter as well.
    EXPECT_NE(primary.find(" " + primary_identifier("é-notes.txt") + " \n"), std::string::npos) << primary;
}

TEST_F(SeedImage, FailuresLeaveThePreviousImageAndNothingElse) {
    const fs::path out = dir_ / "seed.iso";
    ASSERT_TRUE(write_seed_iso(spec_of(SeedKind::Oemdrv, {{"ks.cfg", "first"}}), out));
    const std::string before = read_bytes(out);

    // A name that passes the checks but that the image writer refuses.
    auto refused = write_seed_iso(spec_of(SeedKind::Oemdrv, {{"ks.cfg", "second"}, {"", "x"}}), out);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().fmt().starts_with("write ISO 9660 image " + out.string() + ": ")) << refused.error().fmt();
    EXPECT_EQ(read_bytes(out), before);

    // Validation fails before anything is touched.
    const fs::path deep = dir_ / "never" / "made.iso";
    // The spec lacks user-data. Had the parent folder been made before validation, the never
    // folder would exist afterwards.
    EXPECT_FALSE(write_seed_iso(spec_of(SeedKind::Cidata, {{"meta-data", ""}}), deep));
    EXPECT_FALSE(fs::exists(dir_ / "never"));

    // An output that is a folder cannot be written into, and is left as it was.
    fs::create_directories(dir_ / "folder.iso" / "inside");
    auto onto_folder = write_seed_iso(spec_of(SeedKind::Oemdrv, {{"ks.cfg", "k"}}), dir_ / "folder.iso");
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder.iso" / "inside"));

    // A parent that is a file cannot be made a folder.
    auto under_file = write_seed_iso(spec_of(SeedKind::Oemdrv, {{"ks.cfg", "k"}}), out / "x.iso");
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().fmt().starts_with("create directory " + out.string() + ": "))
        << under_file.error().fmt();

    std::vector<std::string> left;
    // A temporary file left behind by one of the failed writes would show up here. Directory order
    // is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"folder.iso", "seed.iso"}));
}

// Images made on many threads at once are each the image a lone call makes: libisofs
// keeps state that all its images share, without a lock, and two threads making images
// at once crashed a Python host that built seeds from a thread pool.
TEST_F(SeedImage, ImagesMadeOnEightThreadsAtOnceAreEachTheLoneImage) {
    // The two specs differ in kind, file names and content, so state leaking from one image into
    // another changes the bytes.
    const SeedSpec specs[] = {
        spec_of(SeedKind::Cidata, {{"user-data", "#cloud-config\n"}, {"meta-data", "instance-id: x\n"}}),
        spec_of(SeedKind::Oemdrv, {{"ks.cfg", "x\n"}}),
    };
    std::string lone[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(write_seed_iso(specs[k], dir_ / "lone.iso"));
        lone[k] = read_bytes(dir_ / "lone.iso");
    }
    std::atomic<int> made{0}, wrong{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own output file, so the threads never overwrite each other's
            // image and a mismatch cannot come from a shared path.
            const fs::path out = dir_ / ("t" + std::to_string(t) + ".iso");
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                // Neighbouring threads start on different specs and each alternates: thread 0
                // makes 0, 1, 0 while thread 1 makes 1, 0, 1.
                const int k = (t + i) % 2;
                // A failed write counts once as wrong, and the file is then not read.
                if (!write_seed_iso(specs[k], out) || read_bytes(out) != lone[k]) ++wrong;
                ++made;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without a lower bound, threads that never got into their loop before the deadline would pass
    // with no image compared.
    EXPECT_GE(made.load(), 8);
}
