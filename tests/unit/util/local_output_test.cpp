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
#include <cerrno>
#include <iterator>
#include <optional>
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
            EXPECT_EQ(out->kind(), LocalOutput::Kind::Descriptor) << name;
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

namespace {

std::string nobody_named() {
    const passwd* entry = ::getpwuid(65534);
    return entry ? std::string(entry->pw_name) + " (uid 65534)" : "uid 65534";
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

// Any descriptor the process holds, by any of its names, is written through as it
// stands: a file behind it keeps what it held, and nothing is put in its place. A
// number the process does not hold, or holds only for reading, is named.
TEST(LocalOutput, AnyDescriptorByItsNameIsWrittenThroughIt) {
    vorna::test::TempDir tmp;
    const fs::path log = fs::path(tmp.path()) / "fd.log";
    write(log, "earlier\n");
    const int appending = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    const int n = ::fcntl(appending, F_DUPFD_CLOEXEC, 40);
    ::close(appending);
    ASSERT_GE(n, 40);
    std::string written;
    for (const std::string& name : {"/dev/fd/" + std::to_string(n), "/proc/self/fd/" + std::to_string(n),
                                    "/proc/thread-self/fd/" + std::to_string(n)}) {
        for (const bool make : {false, true}) {
            auto out = LocalOutput::open(name, make);
            ASSERT_TRUE(out) << name << ": " << out.error().message();
            EXPECT_EQ(out->kind(), LocalOutput::Kind::Descriptor) << name;
            EXPECT_EQ(out->fd(), n) << name;
            put(*out, name + "\n");
            ASSERT_TRUE(out->finish());
            written += name + "\n";
        }
        const auto seen = LocalOutput::inspect(name);
        ASSERT_TRUE(seen) << name;
        EXPECT_EQ(seen->kind, LocalOutput::Kind::Descriptor);
        EXPECT_EQ(seen->descriptor, n);
    }
    {
        // Standard error by its name, as "2>> log" gives it.
        const int again = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(again, 0);
        vorna::test::FdSwap swap(STDERR_FILENO, again);
        ::close(again);
        auto out = LocalOutput::open("/dev/stderr", true);
        ASSERT_TRUE(out && out->kind() == LocalOutput::Kind::Descriptor && out->fd() == STDERR_FILENO);
        put(*out, "stderr\n");
        ASSERT_TRUE(out->finish());
        written += "stderr\n";
        EXPECT_FALSE(vorna::util::names_standard_output("/dev/stderr"));
    }
    ::close(n);
    EXPECT_EQ(read(log), "earlier\n" + written);
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"fd.log"});

    const int reading = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    const int closed = ::fcntl(reading, F_DUPFD_CLOEXEC, 60);
    ::close(closed);
    for (const auto& [name, said] :
         std::vector<std::pair<std::string, std::string>>{
             {"/dev/fd/" + std::to_string(reading), "descriptor " + std::to_string(reading) + " is not open for writing"},
             {"/proc/self/fd/" + std::to_string(closed), "descriptor " + std::to_string(closed) + " is not open"}}) {
        auto out = LocalOutput::open(name, true);
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error().message(), said);
    }
    ::close(reading);
    EXPECT_EQ(read(log), "earlier\n" + written);
}

// Links of one's own, chained and relative, are walked to the file at their end,
// which is replaced; every link stays as it was.
TEST(LocalOutput, AChainOfOnesOwnLinksIsFollowedAndKept) {
    vorna::test::TempDir tmp;
    const fs::path root(tmp.path());
    fs::create_directories(root / "real" / "deep");
    write(root / "real" / "deep" / "f.bin", "old");
    fs::create_symlink("deep/f.bin", root / "real" / "inner");  // relative to its folder
    fs::create_symlink(root / "real", root / "dir");
    fs::create_symlink("dir/../real/inner", root / "outer");
    auto out = LocalOutput::open(root / "outer", false);
    ASSERT_TRUE(out) << out.error().message();
    put(*out, "new");
    ASSERT_TRUE(out->finish());
    EXPECT_EQ(read(root / "real" / "deep" / "f.bin"), "new");
    EXPECT_EQ(fs::read_symlink(root / "outer"), "dir/../real/inner");
    EXPECT_EQ(fs::read_symlink(root / "real" / "inner"), "deep/f.bin");
    EXPECT_EQ(names(root / "real" / "deep"), std::vector<std::string>{"f.bin"});

    // A loop ends as the kernel ends one.
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    auto looped = LocalOutput::open(root / "loop-a", false);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().err, ELOOP);
}

// A private file is mode 0600 whatever it replaces, in folders made 0700; a link
// the path ends in is replaced, not followed, unless it leads to a descriptor.
TEST(LocalOutput, APrivateFileReplacesTheLinkItIsNamedBy) {
    vorna::test::TempDir tmp;
    const fs::path root(tmp.path());
    const vorna::util::OutputOptions private_file{true, true};
    write(root / "elsewhere", "keep");
    fs::create_symlink(root / "elsewhere", root / "link.conf");
    write(root / "open.conf", "old");
    ::chmod((root / "open.conf").c_str(), 0644);
    for (const fs::path& named : {root / "link.conf", root / "open.conf", root / "new" / "dir" / "x.conf"}) {
        auto out = LocalOutput::open(named, private_file);
        ASSERT_TRUE(out) << named << ": " << out.error().message();
        EXPECT_EQ(out->kind(), LocalOutput::Kind::File);
        put(*out, "secret");
        ASSERT_TRUE(out->finish());
        EXPECT_FALSE(fs::is_symlink(named));
        EXPECT_EQ(read(named), "secret");
        EXPECT_EQ(mode_of(named), 0600u) << named;
    }
    EXPECT_EQ(read(root / "elsewhere"), "keep");
    EXPECT_EQ(mode_of(root / "new"), 0700u);
    EXPECT_EQ(mode_of(root / "new" / "dir"), 0700u);

    const fs::path log = root / "out.log";
    write(log, "earlier\n");
    fs::create_symlink("/dev/stdout", root / "to-stdout");
    const int appending = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    {
        vorna::test::FdSwap swap(STDOUT_FILENO, appending);
        auto out = LocalOutput::open(root / "to-stdout", private_file);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->kind(), LocalOutput::Kind::Descriptor);
        put(*out, "config\n");
        ASSERT_TRUE(out->finish());
    }
    ::close(appending);
    EXPECT_EQ(read(log), "earlier\nconfig\n");
    EXPECT_TRUE(fs::is_symlink(root / "to-stdout"));
}

// The rule for an existing file or FIFO: in a sticky folder that others can
// write, written only when it is ours or the folder owner's.
TEST(LocalOutput, AFileInAStickyFolderOthersCanWriteIsWrittenOnlyWhenOursOrTheOwners) {
    const uid_t me = ::geteuid();
    const uid_t owner = me + 1000;
    const uid_t stranger = me + 2000;
    struct Case {
        mode_t folder_mode;
        mode_t file_type;
        uid_t file_uid;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{
             {01777, S_IFREG, stranger, true},
             {01777, S_IFIFO, stranger, true},
             {01770, S_IFREG, stranger, true},   // a group writes it
             {01777, S_IFREG, me, false},        // ours
             {01777, S_IFIFO, owner, false},     // the folder owner's
             {00777, S_IFREG, stranger, false},  // not sticky: anyone may replace it anyway
             {01755, S_IFREG, stranger, false},  // only its owner writes it
             {01777, S_IFCHR, stranger, false},  // a device is no file of the guard's
         }) {
        struct stat folder {};
        folder.st_mode = S_IFDIR | c.folder_mode;
        folder.st_uid = owner;
        struct stat file {};
        file.st_mode = c.file_type | 0666;
        file.st_uid = c.file_uid;
        const auto refused = vorna::util::refused_file(folder, file, "/shared/f");
        EXPECT_EQ(refused.has_value(), c.refused) << std::oct << c.folder_mode << " " << c.file_type;
        if (refused) {
            EXPECT_EQ(*refused, "refusing to write the file /shared/f, owned by uid " + std::to_string(stranger) +
                                    ", in a folder others can write");
        }
    }
}

// What another user made in a folder others can write is held to the rules
// whoever's path led there: a link met inside one of our own links' targets is
// refused as one named in the path is, and so are another user's file and FIFO in
// a sticky folder. Nothing is written, made or replaced, and what they lead to
// keeps its bytes and its mode.
TEST(LocalOutput, WhatAnotherUserMadeIsRefusedWhoeverLedThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user's";
    const uid_t nobody = 65534;
    for (const mode_t shared_mode : {01777, 01770, 0770}) {
        vorna::test::TempDir tmp;
        const fs::path root(tmp.path());
        fs::create_directory(root / "mine");
        write(root / "mine" / "precious", "keep");
        const fs::path shared = root / "shared";
        fs::create_directory(shared);
        ::chmod(shared.c_str(), shared_mode);
        const auto as_nobody = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), nobody, nobody), 0) << p; };
        fs::create_symlink(root / "mine" / "precious", shared / "p.bin");
        as_nobody(shared / "p.bin");
        fs::create_symlink(root / "mine" / "absent", shared / "gone.bin");
        as_nobody(shared / "gone.bin");
        write(shared / "their.bin", "theirs");
        ::chmod((shared / "their.bin").c_str(), 0666);
        as_nobody(shared / "their.bin");
        ASSERT_EQ(::mkfifo((shared / "their.fifo").c_str(), 0666), 0);
        as_nobody(shared / "their.fifo");
        // Our own links: to the other user's link, to a folder it lies in, relative.
        fs::create_symlink(shared / "p.bin", root / "via");
        fs::create_symlink(shared / "gone.bin", root / "via-gone");
        fs::create_symlink("shared", root / "shared-dir");

        const std::string link_refusal = ", owned by " + nobody_named() + ", in a folder others can write";
        std::vector<std::pair<fs::path, std::string>> cases = {
            {root / "via", "refusing to follow the link " + (shared / "p.bin").string() + link_refusal},
            {root / "via-gone", "refusing to follow the link " + (shared / "gone.bin").string() + link_refusal},
            // Named where the walk found it, past our link.
            {root / "shared-dir" / "p.bin", "refusing to follow the link " + (shared / "p.bin").string() + link_refusal},
        };
        if (shared_mode & S_ISVTX) {
            for (const char* name : {"their.bin", "their.fifo"}) {
                cases.emplace_back(shared / name, "refusing to write the file " + (shared / name).string() +
                                                      link_refusal);
            }
        }
        for (const auto& [named, said] : cases) {
            for (const vorna::util::OutputOptions options : {vorna::util::OutputOptions{true, false},
                                                             vorna::util::OutputOptions{true, true}}) {
                auto out = LocalOutput::open(named, options);
                ASSERT_FALSE(out) << named;
                EXPECT_EQ(out.error().message(), said) << named;
                const auto seen = LocalOutput::inspect(named, options);
                ASSERT_FALSE(seen) << named;
                EXPECT_EQ(seen.error().message(), said) << named;
            }
        }
        EXPECT_EQ(read(root / "mine" / "precious"), "keep");
        EXPECT_EQ(names(root / "mine"), std::vector<std::string>{"precious"});
        EXPECT_EQ(read(shared / "their.bin"), "theirs");
        EXPECT_EQ(mode_of(shared / "their.bin"), 0666u);
        EXPECT_EQ(names(shared), (std::vector<std::string>{"gone.bin", "p.bin", "their.bin", "their.fifo"}));

        // Ours in the same folder are written: a file is replaced, a FIFO written into.
        write(shared / "ours.bin", "old");
        auto ours = LocalOutput::open(shared / "ours.bin", false);
        ASSERT_TRUE(ours) << ours.error().message();
        put(*ours, "new");
        ASSERT_TRUE(ours->finish());
        EXPECT_EQ(read(shared / "ours.bin"), "new");
    }
}

// Looking names what opening would make of the path, and makes nothing.
TEST(LocalOutput, InspectMakesNothing) {
    vorna::test::TempDir tmp;
    const fs::path root(tmp.path());
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root / "absent", root / "dangling");
    struct Case {
        fs::path path;
        LocalOutput::Kind kind;
    };
    for (const Case& c : std::vector<Case>{{root / "new" / "dir" / "f", LocalOutput::Kind::File},
                                            {root / "dangling", LocalOutput::Kind::File},
                                            {root / "pipe", LocalOutput::Kind::Stream}}) {
        const auto seen = LocalOutput::inspect(c.path, vorna::util::OutputOptions{true, false});
        ASSERT_TRUE(seen) << c.path << ": " << seen.error().message();
        EXPECT_EQ(seen->kind, c.kind) << c.path;
    }
    EXPECT_EQ(names(root), (std::vector<std::string>{"dangling", "pipe"}));
}

namespace {

// The temporary file being written beside `name` in `folder`.
fs::path temporary_beside(const fs::path& folder, const std::string& name) {
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("." + name + ".") && n.ends_with(".tmp")) return e.path();
    }
    return {};
}

// The process's umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }

private:
    mode_t saved_;
};

}  // namespace

// The file that will replace an existing one is private (0600) from the moment it
// exists until `finish` gives it the replaced file's mode: another user who could
// read the old file cannot open the new one while it is written, and an opening made
// then would outlast the change of mode. A new file is made with the mode the umask
// gives, and a private one stays 0600.
TEST(LocalOutput, TheFileThatReplacesAnotherIsPrivateUntilItIsFinished) {
    struct Case {
        const char* what;
        std::optional<mode_t> existing;  // the file's mode beforehand, when there is one
        mode_t mask;
        bool through_link;
        bool private_file;
        mode_t while_written;
        mode_t after;
    };
    for (const Case& c : std::vector<Case>{
             {"a file others may read", 0644, 022, false, false, 0600, 0644},
             {"a file anyone may write", 0666, 0, false, false, 0600, 0666},
             {"a file behind a link", 0640, 022, true, false, 0600, 0640},
             {"a new file", std::nullopt, 022, false, false, 0644, 0644},
             {"a new file, no umask", std::nullopt, 0, false, false, 0666, 0666},
             {"a private file", 0644, 022, false, true, 0600, 0600},
         }) {
        vorna::test::TempDir tmp;
        const fs::path root(tmp.path());
        const fs::path target = root / "f.bin";
        if (c.existing) {
            write(target, "old");
            ::chmod(target.c_str(), *c.existing);
        }
        if (c.through_link) fs::create_symlink(target, root / "link");
        Umask mask(c.mask);
        auto out = LocalOutput::open(c.through_link ? root / "link" : target,
                                     vorna::util::OutputOptions{false, c.private_file});
        ASSERT_TRUE(out) << c.what << ": " << out.error().message();
        const fs::path temp = temporary_beside(root, "f.bin");
        ASSERT_FALSE(temp.empty()) << c.what;
        EXPECT_EQ(mode_of(temp), c.while_written) << c.what;
        put(*out, "new");
        struct stat st {};
        ASSERT_EQ(::fstat(out->fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.while_written) << c.what;
        ASSERT_TRUE(out->finish()) << c.what;
        EXPECT_EQ(read(target), "new") << c.what;
        EXPECT_EQ(mode_of(target), c.after) << c.what;
    }
}

// Folders made along the way count for nothing against the guard on a path that
// changes under the walk: any depth of new folders is made, and an unfinished
// output takes them all away again.
TEST(LocalOutput, AnyNumberOfNewFoldersIsMade) {
    for (const int depth : {17, 40, 100}) {
        vorna::test::TempDir tmp;
        const fs::path root(tmp.path());
        fs::path path = root;
        for (int i = 1; i <= depth; ++i) path /= "d" + std::to_string(i);
        path /= "x.bin";
        {
            auto out = LocalOutput::open(path, true);
            ASSERT_TRUE(out) << depth << ": " << out.error().message();
        }
        EXPECT_TRUE(fs::is_empty(root)) << depth;
        auto out = LocalOutput::open(path, true);
        ASSERT_TRUE(out) << depth << ": " << out.error().message();
        put(*out, "deep");
        ASSERT_TRUE(out->finish()) << depth;
        EXPECT_EQ(read(path), "deep") << depth;
    }
}

// A descriptor this library opened for itself (a folder or a pipe it holds, a
// temporary file) is never the caller's, whatever its number: naming it writes
// nothing and makes nothing. One the host holds is written through.
TEST(LocalOutput, ADescriptorOfItsOwnIsNoOutput) {
    using vorna::util::UniqueFd;
    vorna::test::TempDir tmp;
    const fs::path root(tmp.path());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd reading(ends[0]), own_pipe(ends[1]);
    UniqueFd own_folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto temp = vorna::util::HeldTempFile::create("vorna-own-", "");
    ASSERT_TRUE(temp && own_folder.valid());
    for (const int n : {own_pipe.get(), own_folder.get(), temp->fd()}) {
        const std::string said = "descriptor " + std::to_string(n) + " is not open";
        for (const std::string& name : {"/dev/fd/" + std::to_string(n), "/proc/self/fd/" + std::to_string(n),
                                        "/dev/fd/" + std::to_string(n) + "/x.bin"}) {
            auto out = LocalOutput::open(name, true);
            ASSERT_FALSE(out) << name;
            EXPECT_EQ(out.error().message(), said) << name;
            const auto seen = LocalOutput::inspect(name);
            ASSERT_FALSE(seen) << name;
            EXPECT_EQ(seen.error().message(), said) << name;
        }
    }
    char byte;
    EXPECT_EQ(::read(reading.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(fs::is_empty(root));
    struct stat st {};
    ASSERT_EQ(::fstat(temp->fd(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // The same pipe through a descriptor of the host's own.
    const int host = ::fcntl(own_pipe.get(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(host, 0);
    auto out = LocalOutput::open("/dev/fd/" + std::to_string(host), true);
    ASSERT_TRUE(out) << out.error().message();
    put(*out, "x");
    ASSERT_TRUE(out->finish());
    ::close(host);
    EXPECT_EQ(::read(reading.get(), &byte, 1), 1);
}

// A path means what it means to the kernel: "01" is no name in a table of
// descriptors, a descriptor followed by more names is walked into, and a fault met
// where a link at the end of the path leads is the output's own, not a folder's
// of the path as given (whose message names that folder).
TEST(LocalOutput, NamesAreReadAsTheKernelReadsThem) {
    vorna::test::TempDir tmp;
    const fs::path root(tmp.path());
    for (const char* name : {"/dev/fd/01", "/proc/self/fd/01", "/dev/fd/+1", "/dev/fd/1x", "/dev/fd/99999999999"}) {
        auto out = LocalOutput::open(name, true);
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error().err, ENOENT) << name;
        EXPECT_EQ(out.error().message(), "No such file or directory") << name;
    }

    fs::create_directory(root / "dir");
    const int folder = ::open((root / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string via = "/dev/fd/" + std::to_string(folder);
    for (const std::string& rest : {"/x.bin", "/sub/y.bin", "/../dir/z.bin"}) {
        auto out = LocalOutput::open(via + rest, true);
        ASSERT_TRUE(out) << rest << ": " << out.error().message();
        put(*out, rest);
        ASSERT_TRUE(out->finish());
    }
    ::close(folder);
    EXPECT_EQ(read(root / "dir" / "x.bin"), "/x.bin");
    EXPECT_EQ(read(root / "dir" / "sub" / "y.bin"), "/sub/y.bin");
    EXPECT_EQ(read(root / "dir" / "z.bin"), "/../dir/z.bin");

    write(root / "file", "f");
    const int file = ::open((root / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    auto into_file = LocalOutput::open("/dev/fd/" + std::to_string(file) + "/x.bin", true);
    ::close(file);
    ASSERT_FALSE(into_file);
    EXPECT_EQ(into_file.error().err, ENOTDIR);
    EXPECT_TRUE(into_file.error().folder);

    fs::create_symlink("nodir/t", root / "lnk");
    auto through = LocalOutput::open(root / "lnk", true);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().err, ENOENT);
    EXPECT_FALSE(through.error().folder);
    auto typed = LocalOutput::open(root / "nodir" / "t", false);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().err, ENOENT);
    EXPECT_TRUE(typed.error().folder);
    EXPECT_EQ(names(root), (std::vector<std::string>{"dir", "file", "lnk"}));
}
