// A local output the user named: folders made and removed only when this call
// made them, a file replaced whole beside it (through a link of one's own), standard
// output written as descriptor 1, and the rule for links in folders others can write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standin.hpp"
#include "std_streams.hpp"
#include "util/local_output.hpp"

namespace fs = std::filesystem;
using vorna::util::LocalOutput;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

void put(const LocalOutput& out, const std::string& bytes) {
    ASSERT_EQ(::write(out.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Only a mkdir that succeeded makes a folder this call's: "build/.." and
// "build/../out" are the user's, however new "build" is.
TEST(LocalOutput, AFailedWriteRemovesOnlyTheFoldersItMade) {
    struct Case {
        const char* path;
        std::vector<std::string> made;  // in the root, by this call
    };
    for (const Case& c : std::vector<Case>{{"build/../out/f.txt", {"build"}},
                                            {"a/b/../../c/f.txt", {"a", "c"}},
                                            {"out/new/f.txt", {}}}) {
        vorna::test::TempDir tmp;
        const fs::path root(tmp.path());
        fs::create_directory(root / "out");
        {
            auto out = LocalOutput::open(root / c.path, true);
            ASSERT_TRUE(out) << c.path << ": " << out.error().message();
            EXPECT_EQ(out->kind(), LocalOutput::Kind::File);
            std::vector<std::string> now = {"out"};
            now.insert(now.end(), c.made.begin(), c.made.end());
            std::sort(now.begin(), now.end());
            EXPECT_EQ(names(root), now) << c.path;
        }
        EXPECT_EQ(names(root), std::vector<std::string>{"out"}) << c.path;
        EXPECT_TRUE(fs::is_empty(root / "out")) << c.path;

        auto kept = LocalOutput::open(root / c.path, true);
        ASSERT_TRUE(kept);
        put(*kept, "done");
        ASSERT_TRUE(kept->finish());
        EXPECT_EQ(read(root / c.path), "done") << c.path;
    }
}

// A regular file is replaced whole, with its permission bits, only by `finish`;
// through a link of one's own the file it names is, and the link stays. A dangling
// link of one's own makes what it names, which goes again when nothing was written.
TEST(LocalOutput, AFileIsReplacedWholeThroughALinkOfOnesOwn) {
    vorna::test::TempDir tmp;
    const fs::path root(tmp.path());
    fs::create_directory(root / "real");
    const fs::path target = root / "real" / "f.bin";
    write(target, "old");
    ::chmod(target.c_str(), 0640);
    fs::create_symlink(target, root / "link");
    for (const fs::path& named : {target, root / "link"}) {
        {
            auto out = LocalOutput::open(named, false);
            ASSERT_TRUE(out) << out.error().message();
            put(*out, "half");
        }
        EXPECT_EQ(read(target), "old");
        auto out = LocalOutput::open(named, false);
        ASSERT_TRUE(out);
        put(*out, "new " + named.filename().string());
        ASSERT_TRUE(out->finish());
        EXPECT_EQ(read(target), "new " + named.filename().string());
        write(target, "old");
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_EQ(names(root / "real"), std::vector<std::string>{"f.bin"});

    const fs::path later = root / "real" / "later.bin";
    fs::create_symlink(later, root / "dangling");
    {
        auto out = LocalOutput::open(root / "dangling", false);
        ASSERT_TRUE(out) << out.error().message();
    }
    EXPECT_FALSE(fs::exists(later));
    auto out = LocalOutput::open(root / "dangling", false);
    ASSERT_TRUE(out);
    put(*out, "made");
    ASSERT_TRUE(out->finish());
    EXPECT_EQ(read(later), "made");
    EXPECT_TRUE(fs::is_symlink(root / "dangling"));
}

// Every name of standard output's file is written as descriptor 1: at its own
// offset, appending when it appends, never truncated or replaced.
TEST(LocalOutput, StandardOutputByAnyNameIsDescriptorOne) {
    vorna::test::TempDir tmp;
    const fs::path log = fs::path(tmp.path()) / "app.log";
    write(log, "earlier\n");
    const int appending = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    std::string written;
    {
        vorna::test::FdSwap swap(STDOUT_FILENO, appending);
        for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", log.c_str()}) {
            auto out = LocalOutput::open(name, true);
            ASSERT_TRUE(out) << name << ": " << out.error().message();
            EXPECT_EQ(out->kind(), LocalOutput::Kind::StandardOutput) << name;
            EXPECT_EQ(out->fd(), STDOUT_FILENO);
            const std::string line = std::string(name) + "\n";
            ASSERT_EQ(::write(out->fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
            ASSERT_TRUE(out->finish());
            written += line;
        }
    }
    ::close(appending);
    EXPECT_EQ(read(log), "earlier\n" + written);
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"app.log"});
}

// The rule for a link in a folder: followed unless others (group or world) can
// write the folder and the link is neither ours nor the folder owner's.
TEST(LocalOutput, ALinkInAFolderOthersCanWriteIsFollowedOnlyWhenOursOrTheOwners) {
    const uid_t me = ::geteuid();
    const uid_t owner = me + 1000;
    const uid_t stranger = me + 2000;
    struct Case {
        mode_t folder_mode;
        uid_t folder_uid;
        uid_t link_uid;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{
             {01777, owner, stranger, true},   // sticky, world-writable
             {00770, owner, stranger, true},   // a group can write it, no sticky bit
             {00720, owner, stranger, true},
             {00703, owner, stranger, true},   // the world, not the group
             {00755, owner, stranger, false},  // only its owner writes it
             {01777, owner, me, false},        // ours
             {00770, owner, owner, false},     // the folder owner's
             {00777, me, stranger, true},      // our folder, but others write it
         }) {
        struct stat folder {};
        folder.st_mode = S_IFDIR | c.folder_mode;
        folder.st_uid = c.folder_uid;
        struct stat link {};
        link.st_mode = S_IFLNK | 0777;
        link.st_uid = c.link_uid;
        const auto refused = vorna::util::refused_link(folder, link, "/shared/p\nbin");
        EXPECT_EQ(refused.has_value(), c.refused) << std::oct << c.folder_mode << " " << std::dec << c.link_uid;
        if (refused) {
            EXPECT_EQ(*refused, "refusing to follow the link /shared/p\\nbin, owned by uid " + std::to_string(stranger) +
                                    ", in a folder others can write");
        }
    }
}

// A link that another user made, in a folder that a group can write (where the
// kernel guards nothing): neither it nor a link on the way is followed, a dangling
// one makes nothing, and what they name keeps its bytes.
TEST(LocalOutput, ALinkAnotherUserPlantedIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user's";
    vorna::test::TempDir tmp;
    const fs::path root(tmp.path());
    fs::create_directory(root / "mine");
    write(root / "mine" / "precious", "keep");
    fs::create_directory(root / "shared");
    ::chmod((root / "shared").c_str(), 0770);
    const uid_t nobody = 65534;
    const auto plant = [&](const fs::path& to, const char* name) {
        fs::create_symlink(to, root / "shared" / name);
        ASSERT_EQ(::lchown((root / "shared" / name).c_str(), nobody, nobody), 0);
    };
    plant(root / "mine" / "precious", "p.bin");
    plant(root / "mine" / "absent", "dangling");
    plant(root / "mine", "dir");
    for (const fs::path& named : {root / "shared" / "p.bin", root / "shared" / "dangling",
                                  root / "shared" / "dir" / "precious", root / "shared" / "dir" / "new" / "f"}) {
        auto out = LocalOutput::open(named, true);
        ASSERT_FALSE(out) << named;
        const fs::path link = named.parent_path() == root / "shared" ? named : root / "shared" / "dir";
        EXPECT_EQ(out.error().message(),
                  "refusing to follow the link " + link.string() + ", owned by " +
                      (getpwuid(nobody) ? std::string(getpwuid(nobody)->pw_name) + " (uid 65534)" : "uid 65534") +
                      ", in a folder others can write");
    }
    EXPECT_EQ(read(root / "mine" / "precious"), "keep");
    EXPECT_EQ(names(root / "mine"), std::vector<std::string>{"precious"});
    EXPECT_EQ(names(root / "shared"), (std::vector<std::string>{"dangling", "dir", "p.bin"}));

    // The same link is followed once the folder is its owner's alone.
    ::chmod((root / "shared").c_str(), 0755);
    auto out = LocalOutput::open(root / "shared" / "p.bin", false);
    ASSERT_TRUE(out) << out.error().message();
    put(*out, "written");
    ASSERT_TRUE(out->finish());
    EXPECT_EQ(read(root / "mine" / "precious"), "written");
}
