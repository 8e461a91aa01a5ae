// Files, pushes and jobs in a real guest: RemoteSession with the system runners
// against the sshd stand-in, whose guest is this machine's sh run as a throwaway
// account, so what landed in the guest is checked on the local file system.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "real_guest.hpp"
#include "remote/session.hpp"

namespace fs = std::filesystem;
namespace remote = vorna::remote;
using vorna::test::RealGuest;
using namespace std::string_literals;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, std::string_view data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Every byte value, twice, so that nothing is lost to text handling.
std::string all_bytes() {
    std::string out;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
}

// The capture runner of a session that counts its calls and can refuse scp with
// a text of its choice, while ssh goes to the real guest; `after_scp` runs once
// each scp that did run has ended.
struct CountingRunner {
    std::vector<remote::Argv> calls;
    std::optional<std::string> refuse_scp;
    std::function<void()> after_scp;

    remote::CaptureRunner runner() {
        return [this](const remote::Argv& argv, bool capture, std::optional<double> timeout,
                      const remote::RunWatch& watch) -> std::expected<remote::CapturedOutput, remote::RunError> {
            calls.push_back(argv);
            if (refuse_scp && argv.front() == "scp") return remote::CapturedOutput{"", *refuse_scp, 1, false};
            auto ran = remote::run_captured(argv, capture, timeout, watch);
            if (after_scp && argv.front() == "scp") after_scp();
            return ran;
        };
    }
    std::size_t count(std::string_view program) const {
        return std::count_if(calls.begin(), calls.end(), [&](const auto& a) { return a.front() == program; });
    }
};

class GuestFiles : public RealGuest {
protected:
    void SetUp() override {
        RealGuest::SetUp();
        if (IsSkipped()) return;
        home = guest_home();
        ASSERT_FALSE(home.empty());
        const passwd* entry = ::getpwnam(sshd->field("user").c_str());
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    // A file made in the guest's home as if the guest had made it.
    void guest_file(const std::string& rel, std::string_view data) {
        const fs::path path = fs::path(home) / rel;
        write_all(path, data);
        for (fs::path p = path; p != fs::path(home); p = p.parent_path()) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    }
    remote::RemoteSession counted(CountingRunner& counter) {
        auto s = session();
        s.runner = counter.runner();
        s.log = [this](std::string_view line) { logged.emplace_back(line); };
        s.sleep = [](std::chrono::nanoseconds) {};
        return s;
    }

    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> logged;
};

TEST_F(GuestFiles, PutAndGetAreByteExactBothWaysThroughScp) {
    struct Case {
        std::string name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"bytes.bin", all_bytes()},
        {"empty", ""},
        {"large.bin", random_bytes(700'000, 1)},
        {"d\xc3\xa9j\xc3\xa0 vu \xe2\x9c\x93.txt", "caf\xc3\xa9\r\nline two\n"},
        {"it's here/deep/quote.txt", "in a folder that already exists\n"},
    };
    CountingRunner counter;
    auto s = counted(counter);
    ASSERT_TRUE(s.mkdir("it's here/deep"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto put = s.put(c.data, c.name);
        ASSERT_TRUE(put) << put.error().fmt();
        EXPECT_EQ(read_all(fs::path(home) / c.name), c.data);
        auto size = s.size(c.name);
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, static_cast<std::int64_t>(c.data.size()));
        auto exists = s.exists(c.name);
        ASSERT_TRUE(exists);
        EXPECT_TRUE(*exists);

        // The other way: what the guest holds comes back unchanged.
        const std::string back = c.data + "\x00\xff tail"s;
        guest_file(c.name, back);
        auto got = s.get(c.name);
        ASSERT_TRUE(got) << got.error().fmt();
        EXPECT_EQ(*got, back);
    }
    EXPECT_EQ(counter.count("scp"), 2 * cases.size());  // no second try, no fallback
    EXPECT_TRUE(logged.empty());

    auto missing = s.exists("no such file");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(s.size("no such file"), 0);
    EXPECT_EQ(s.size("it's here"), 0);  // a folder is no regular file
    auto gone = s.get("no such file");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().fmt().find("unit: reading no such file: "), std::string::npos) << gone.error().fmt();
    EXPECT_EQ(s.tail("no such file", 5), "");

    guest_file("log.txt", "one\r\ntwo\nthree\n\n");
    EXPECT_EQ(s.tail("log.txt", 2), "two\nthree");
    EXPECT_EQ(s.tail("log.txt", 10), "one\ntwo\nthree");

    ASSERT_TRUE(s.remove({"log.txt", "it's here"}, false));
    EXPECT_TRUE(fs::exists(fs::path(home) / "it's here"));  // not recursive: the folder stays
    EXPECT_FALSE(fs::exists(fs::path(home) / "log.txt"));
    ASSERT_TRUE(s.remove({"it's here"}, true));
    EXPECT_FALSE(fs::exists(fs::path(home) / "it's here"));

    guest_file("a-file", "x");
    auto blocked = s.mkdir("a-file/sub");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().fmt().find("unit: mkdir a-file/sub failed: mkdir: "), std::string::npos)
        << blocked.error().fmt();
}

TEST_F(GuestFiles, WhenScpIsRefusedTheBase64RoadCarriesTheBytes) {
    CountingRunner counter;
    counter.refuse_scp = "scp: Connection closed";
    auto s = counted(counter);

    // 200 000 bytes are 266 668 characters of base64: three chunks.
    const std::string data = random_bytes(200'000, 2);
    ASSERT_TRUE(s.put(data, "new/folder/blob.bin"));
    EXPECT_EQ(read_all(fs::path(home) / "new/folder/blob.bin"), data);
    EXPECT_FALSE(fs::exists(fs::path(home) / "new/folder/blob.bin.b64"));
    EXPECT_EQ(counter.count("scp"), 2u);
    EXPECT_EQ(logged, (std::vector<std::string>{"scp unavailable (scp: Connection closed); falling back to base64 (slow)",
                                                "  120000/266668 bytes of base64", "  240000/266668 bytes of base64",
                                                "  266668/266668 bytes of base64"}));

    // Nothing to send still makes the file, empty (and replaces what was there).
    guest_file("was-full", "old content");
    logged.clear();
    ASSERT_TRUE(s.put("", "was-full"));
    ASSERT_TRUE(fs::exists(fs::path(home) / "was-full"));
    EXPECT_EQ(fs::file_size(fs::path(home) / "was-full"), 0u);
    EXPECT_FALSE(fs::exists(fs::path(home) / "was-full.b64"));

    // Reading back goes the same road, byte-exact, the empty file included.
    auto got = s.get("new/folder/blob.bin");
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(*got, data);
    auto empty = s.get("was-full");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    // A name scp would read as a pattern is never handed to it.
    guest_file("a[1].txt", "the bracketed one");
    guest_file("a1.txt", "the other one");
    counter.refuse_scp.reset();
    const std::size_t before = counter.count("scp");
    auto bracketed = s.get("a[1].txt");
    ASSERT_TRUE(bracketed);
    EXPECT_EQ(*bracketed, "the bracketed one");
    EXPECT_EQ(counter.count("scp"), before);

    // A refusal of the login is not worked around.
    counter.refuse_scp = "bt-x@host: Permission denied (publickey).";
    auto refused = s.put("data", "denied.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), "unit: scp to denied.txt: bt-x@host: Permission denied (publickey).");
    EXPECT_FALSE(fs::exists(fs::path(home) / "denied.txt"));
}

TEST_F(GuestFiles, PutFileSendsTheUsersFileItselfOnEitherRoad) {
    vorna::test::TempDir scratch;
    const fs::path local = fs::path(scratch.path()) / "model weights.bin";
    const std::string data = random_bytes(700'000, 3);
    write_all(local, data);
    CountingRunner counter;
    auto s = counted(counter);

    ASSERT_TRUE(s.put_file(local, "weights.bin"));
    EXPECT_EQ(read_all(fs::path(home) / "weights.bin"), data);
    // scp read the file where it lies: no copy of it was made first.
    ASSERT_EQ(counter.count("scp"), 1u);
    const auto& scp = *std::find_if(counter.calls.begin(), counter.calls.end(),
                                    [](const auto& a) { return a.front() == "scp"; });
    EXPECT_EQ(scp[scp.size() - 2], local.native());

    // The base64 road reads it a block at a time and still proves every byte.
    counter.refuse_scp = "scp: Connection closed";
    logged.clear();
    ASSERT_TRUE(s.put_file(local, "by-text/weights.bin"));
    EXPECT_EQ(read_all(fs::path(home) / "by-text/weights.bin"), data);
    EXPECT_EQ(logged.back(), "  933336/933336 bytes of base64");

    auto missing = s.put_file(fs::path(scratch.path()) / "gone.bin", "gone.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt(), "I/O error: " + (fs::path(scratch.path()) / "gone.bin").native() + ": No such file or directory");
}

// A guest whose files are written while they are read: every time a command of
// the guest measures a file with wc, the play file "writer" (when there is one)
// runs right after, as a program writing the file would run between two reads.
constexpr const char* kWrittenGuest = R"SH(play=$(dirname "$0")
case "$SSH_ORIGINAL_COMMAND" in
    internal-sftp|sftp) exec /usr/lib/openssh/sftp-server ;;
esac
export play
exec /bin/sh -c 'wc() { command wc "$@"; s=$?; if [ -f "$play/writer" ]; then (. "$play/writer"); fi; return $s; }
eval "$SSH_ORIGINAL_COMMAND"'
)SH";

TEST_F(GuestFiles, AFileWrittenWhileItIsPulledComesBackAsItStoodAtOneMoment) {
    sshd->play("guest", kWrittenGuest);
    std::string start;
    for (int i = 0; start.size() < 123'000; ++i) start += "log line " + std::to_string(i) + "\n";
    const std::string added = "a line written while the file was read\n";
    const std::string live = (fs::path(home) / "live.log").native();
    vorna::test::TempDir here;
    const fs::path local = fs::path(here.path()) / "live.log";
    const std::size_t half = start.size() / 2;

    struct Case {
        bool base64;  // scp refused: the base64 road
        bool grows;   // the writer appends; otherwise it cuts the file to half its length
        std::string error;
    } cases[] = {
        {false, true, ""},
        {true, true, ""},
        {false, false,
         "unit: reading live.log: " + std::to_string(half) + " bytes arrived, but the guest's file is " +
             std::to_string(start.size()) + " bytes"},
        {true, false,
         "unit: reading live.log: " + std::to_string(half / 2) + " of the " + std::to_string(half) +
             " bytes announced arrived"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base64 ? "base64" : "scp") + (c.grows ? ", growing" : ", cut short"));
        guest_file("live.log", start);
        write_all(local, "the local copy from before\n");
        sshd->play("writer", c.grows ? "printf '%s' '" + added + "' >> \"$HOME/live.log\"\n"
                                     : "f=\"$HOME/live.log\"; n=$(command wc -c < \"$f\"); head -c $((n / 2)) \"$f\" > "
                                       "\"$f.cut\" && cat \"$f.cut\" > \"$f\" && rm \"$f.cut\"\n");
        CountingRunner counter;
        if (c.base64) counter.refuse_scp = "scp: Connection closed";
        // The writer goes on after the copy too.
        if (c.grows) counter.after_scp = [&] { std::ofstream(live, std::ios::binary | std::ios::app) << added; };
        auto s = counted(counter);
        auto got = s.get_to("live.log", local);
        const std::string now = read_all(live);
        EXPECT_EQ(counter.count("scp"), c.base64 ? 2u : 1u);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().fmt(), c.error);
            EXPECT_EQ(read_all(local), "the local copy from before\n");
            continue;
        }
        ASSERT_TRUE(got) << got.error().fmt();
        const std::string pulled = read_all(local);
        EXPECT_EQ(pulled.size(), *got);
        // The file as it stood at one moment: all it held at the start, and a
        // beginning of what it holds now, which has grown past it.
        EXPECT_GE(pulled.size(), start.size());
        EXPECT_LT(pulled.size(), now.size());
        EXPECT_TRUE(now.starts_with(pulled)) << pulled.size() << " of " << now.size() << " bytes";
        EXPECT_TRUE(pulled.starts_with(start));
    }
}

// An upload torn after its first chunk leaves its encoded file behind; the retry,
// with other bytes of the same size, has its own first chunk taken by a session
// that exits 0 without running it. The guest still ends up with the retry's bytes.
TEST_F(GuestFiles, ARetriedUploadNeverTakesATornOnesLeftoversForItsOwn) {
    const fs::path play = sshd->field("play");
    // The guest's own shell, except that appended chunks fail while "tear" is
    // there, and the first chunk after "drop" appears is accepted and never run.
    sshd->play("guest", R"(play=$(dirname "$0")
case "$SSH_ORIGINAL_COMMAND" in
    "printf %s "*" >> "*) if [ -e "$play/tear" ]; then exit 1; fi ;;
    "printf %s "*" > "*) if [ -e "$play/drop" ]; then rm -f "$play/drop"; exit 0; fi ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
)");
    CountingRunner counter;
    counter.refuse_scp = "scp: Connection closed";
    auto s = counted(counter);

    sshd->play("tear", "");
    ASSERT_FALSE(s.put(random_bytes(300'000, 4), "model.bin"));
    EXPECT_EQ(fs::file_size(fs::path(home) / "model.bin.b64"), 120'000u);  // its first chunk stays
    fs::remove(play / "tear");

    sshd->play("drop", "");
    const std::string data = random_bytes(300'000, 5);
    auto put = s.put(data, "model.bin");
    ASSERT_TRUE(put) << put.error().fmt();
    EXPECT_FALSE(fs::exists(play / "drop"));  // a first chunk was dropped
    EXPECT_TRUE(read_all(fs::path(home) / "model.bin") == data);
}

// An upload onto a guest folder fails on either road and leaves the folder as it
// was: no file of the upload inside it.
TEST_F(GuestFiles, AnUploadOntoAGuestFolderIsAnError) {
    guest_file("box/kept.txt", "mine");
    vorna::test::TempDir scratch;
    const fs::path empty = fs::path(scratch.path()) / "box";
    write_all(empty, "");
    CountingRunner counter;
    auto s = counted(counter);
    for (const bool by_text : {false, true}) {
        if (by_text) counter.refuse_scp = "scp: Connection closed";
        for (const std::string data : {"", "data"}) {
            SCOPED_TRACE(std::string(by_text ? "base64, " : "scp, ") + std::to_string(data.size()) + " bytes");
            auto put = s.put(data, "box");
            ASSERT_FALSE(put);
            EXPECT_EQ(put.error().fmt(), "unit: cannot write box: it is a folder in the guest");
        }
        // A pushed file whose name is the folder's.
        auto pushed = s.push(empty.native(), ".", false, false, {});
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().fmt(), "unit: cannot write box: it is a folder in the guest");
    }
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(fs::path(home) / "box")) inside.push_back(e.path().filename());
    EXPECT_EQ(inside, std::vector<std::string>{"kept.txt"});
}

class GuestPush : public GuestFiles {
protected:
    void SetUp() override {
        GuestFiles::SetUp();
        if (IsSkipped()) return;
        src = fs::path(scratch.path()) / "proj";
        write_all(src / "main.py", "print('hello')\n");
        write_all(src / "data" / "blob.bin", all_bytes());
        write_all(src / "data" / "empty", "");
        write_all(src / "d\xc3\xa9j\xc3\xa0" / "\xe2\x9c\x93 note.txt", "non-ASCII names\n");
        write_all(src / "node_modules" / "dep" / "index.js", "never sent\n");
        write_all(src / "pkg" / "cache.pyc", "never sent\n");
        write_all(src / "pkg" / "cache.pyc.bak", "sent: the pattern covers whole names only\n");
        fs::create_symlink(src / "main.py", src / "link.py");  // links are left out
    }
    fs::path guest_root() const { return fs::path(home) / "dest" / "proj"; }
    vorna::Result<remote::PushReport> push(remote::RemoteSession& s, bool mirror = false, bool full = false) {
        return s.push(src.native(), "dest", mirror, full, remote::default_push_excludes());
    }

    vorna::test::TempDir scratch;
    fs::path src;
};

std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).native());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(GuestPush, ATreeGoesOnceThenOnlyWhatChanged) {
    CountingRunner counter;
    auto s = counted(counter);
    // In byte order, as the listings compare them.
    const std::vector<std::string> sent_first = {"data/blob.bin", "data/empty", "d\xc3\xa9j\xc3\xa0/\xe2\x9c\x93 note.txt",
                                                 "main.py", "pkg/cache.pyc.bak"};

    auto first = push(s);
    ASSERT_TRUE(first) << first.error().fmt();
    EXPECT_EQ(first->root, "dest/proj");
    EXPECT_FALSE(first->sent.has_value());  // no guest copy: everything, uncompared
    EXPECT_TRUE(first->removed.empty());
    EXPECT_FALSE(first->identical);
    EXPECT_EQ(files_below(guest_root()), sent_first);
    EXPECT_EQ(read_all(guest_root() / "data" / "blob.bin"), all_bytes());
    for (const auto& e : fs::directory_iterator(fs::path(home) / "dest"))
        EXPECT_EQ(e.path().filename().native().find(".push."), std::string::npos) << e.path();  // unpacked and gone

    // Unchanged: the listing is the only guest command.
    counter.calls.clear();
    auto second = push(s);
    ASSERT_TRUE(second) << second.error().fmt();
    EXPECT_TRUE(second->identical);
    ASSERT_TRUE(second->sent.has_value());
    EXPECT_TRUE(second->sent->empty());
    EXPECT_EQ(counter.calls.size(), 1u);

    // A changed file, a new one and a removed one; without mirror the guest keeps the removed one.
    write_all(src / "main.py", "print('changed')\n");
    write_all(src / "data" / "new.txt", "new\n");
    fs::remove(src / "data" / "empty");
    auto third = push(s);
    ASSERT_TRUE(third) << third.error().fmt();
    EXPECT_EQ(*third->sent, (std::vector<std::string>{"data/new.txt", "main.py"}));
    EXPECT_TRUE(third->removed.empty());
    EXPECT_FALSE(third->identical);
    EXPECT_EQ(read_all(guest_root() / "main.py"), "print('changed')\n");
    EXPECT_TRUE(fs::exists(guest_root() / "data" / "empty"));

    // Mirror deletes what is gone locally, excluded names the guest made itself too.
    guest_file("dest/proj/node_modules/made-in-guest.js", "x");
    auto fourth = push(s, true);
    ASSERT_TRUE(fourth) << fourth.error().fmt();
    EXPECT_TRUE(fourth->sent->empty());
    EXPECT_EQ(fourth->removed, (std::vector<std::string>{"data/empty", "node_modules/made-in-guest.js"}));
    EXPECT_FALSE(fs::exists(guest_root() / "data" / "empty"));
    EXPECT_FALSE(fs::exists(guest_root() / "node_modules" / "made-in-guest.js"));

    // A file changed in the guest only is sent again.
    guest_file("dest/proj/main.py", "edited in the guest\n");
    auto fifth = push(s);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(*fifth->sent, std::vector<std::string>{"main.py"});
    EXPECT_EQ(read_all(guest_root() / "main.py"), "print('changed')\n");

    // Full sends everything without asking; full mirror clears the guest copy first.
    guest_file("dest/proj/stray.txt", "x");
    auto full = push(s, false, true);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->sent.has_value());
    EXPECT_TRUE(fs::exists(guest_root() / "stray.txt"));
    auto full_mirror = push(s, true, true);
    ASSERT_TRUE(full_mirror);
    EXPECT_FALSE(fs::exists(guest_root() / "stray.txt"));
    std::vector<std::string> now = {"data/blob.bin", "data/new.txt", "d\xc3\xa9j\xc3\xa0/\xe2\x9c\x93 note.txt",
                                    "main.py", "pkg/cache.pyc.bak"};
    EXPECT_EQ(files_below(guest_root()), now);
}

TEST_F(GuestPush, SingleFilesAndRefusedSources) {
    CountingRunner counter;
    auto s = counted(counter);
    auto one = s.push((src / "pkg" / "cache.pyc").native(), "dest", false, false, remote::default_push_excludes());
    ASSERT_TRUE(one) << one.error().fmt();
    EXPECT_EQ(one->root, "dest/cache.pyc");  // patterns never apply to the source itself
    EXPECT_FALSE(one->sent.has_value());
    EXPECT_FALSE(one->identical);
    EXPECT_EQ(read_all(fs::path(home) / "dest" / "cache.pyc"), "never sent\n");
    // Three sessions: the one that makes the folder and asks whether the file's
    // path is one, the copy, and the size.
    EXPECT_EQ(counter.calls.size(), 3u);

    // No name of its own: refused before any guest command.
    counter.calls.clear();
    s.route.os.clear();
    for (const std::string source : {".", "..", "/", "proj/..", "./"}) {
        auto refused = s.push(source, std::nullopt, true, true, remote::default_push_excludes());
        ASSERT_FALSE(refused) << source;
        EXPECT_NE(refused.error().fmt().find("cannot push"), std::string::npos);
    }
    EXPECT_TRUE(counter.calls.empty());

    s.route.os = "posix";
    auto missing = s.push((src / "nothing here").native(), "dest", false, false, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fmt(), (src / "nothing here").native() + " does not exist");
}

TEST_F(GuestPush, AFailedListingEndsAMirrorPushWithoutDeletingAnything) {
    CountingRunner counter;
    auto s = counted(counter);
    ASSERT_TRUE(push(s));
    // A folder the guest account cannot read makes its listing fail part-way.
    guest_file("dest/proj/locked/secret.txt", "keep me");
    ASSERT_EQ(::chmod((guest_root() / "locked").c_str(), 0), 0);
    fs::remove(src / "main.py");

    counter.calls.clear();
    auto pushed = push(s, true);
    ::chmod((guest_root() / "locked").c_str(), 0755);
    ASSERT_FALSE(pushed);
    EXPECT_NE(pushed.error().fmt().find("unit: listing dest/proj failed: "), std::string::npos)
        << pushed.error().fmt();
    EXPECT_EQ(counter.calls.size(), 1u);
    EXPECT_TRUE(fs::exists(guest_root() / "main.py"));
    EXPECT_TRUE(fs::exists(guest_root() / "locked" / "secret.txt"));
}

// The guest's listing and removal through a bastion that fails one of them: the
// play file named after the step says how ("silent": exit 0 without running it,
// "bastion": the bastion's exit 255, "cut": its answer cut short, "gone": run,
// then data/empty removed behind the push's back).
constexpr const char* kStepGuest = R"SH(play=$(dirname "$0")
case "$SSH_ORIGINAL_COMMAND" in
    internal-sftp|sftp) exec /usr/lib/openssh/sftp-server ;;
    "if [ ! -d "*) step=listing ;;
    "set -- "*) step=removal ;;
    *) step=other ;;
esac
case $(cat "$play/$step" 2>/dev/null) in
    silent) exit 0 ;;
    bastion) echo 'kex_exchange_identification: Connection closed by remote host' >&2; exit 255 ;;
    cut) /bin/sh -c "$SSH_ORIGINAL_COMMAND" | head -c 100; exit 0 ;;
    gone) /bin/sh -c "$SSH_ORIGINAL_COMMAND"; s=$?; rm -f "$HOME/dest/proj/data/empty"; exit $s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
)SH";

TEST_F(GuestPush, AMirrorActsOnlyOnWhatTheGuestConfirmed) {
    CountingRunner counter;
    auto s = counted(counter);
    ASSERT_TRUE(push(s));
    sshd->play("guest", kStepGuest);
    const fs::path play = sshd->field("play");
    fs::remove(src / "main.py");
    fs::remove(src / "data" / "empty");
    const std::string bastion = "kex_exchange_identification: Connection closed by remote host";
    const std::string listing = "unit: listing dest/proj: the guest never confirmed it (";
    const std::string removal = "unit: removing the 2 files gone locally from dest/proj: the guest never confirmed it (";
    struct Case {
        std::string step, how, error;
    } cases[] = {
        {"listing", "silent", listing + "no word came back); nothing was sent or removed, push again"},
        {"listing", "cut", listing + "its answer was cut short); nothing was sent or removed, push again"},
        {"listing", "bastion", "unit: listing dest/proj failed: " + bastion},
        {"removal", "silent", removal + "no word came back); all 2 may stay there, push again"},
        {"removal", "bastion", removal + "exit 255: " + bastion + "); all 2 may stay there, push again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + ": " + c.how);
        sshd->play(c.step, c.how);
        auto pushed = push(s, true);
        fs::remove(play / c.step);
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().fmt(), c.error);
        EXPECT_TRUE(fs::exists(guest_root() / "main.py"));
        EXPECT_TRUE(fs::exists(guest_root() / "data" / "empty"));
    }

    // A file the guest could not remove stays, and the push says so.
    ASSERT_EQ(::chmod((guest_root() / "data").c_str(), 0555), 0);
    auto partly = push(s, true);
    ::chmod((guest_root() / "data").c_str(), 0755);
    ASSERT_FALSE(partly);
    EXPECT_EQ(partly.error().fmt(),
              "unit: 1 of the 2 files gone locally could not be removed from dest/proj and stays there; nothing was sent");
    EXPECT_FALSE(fs::exists(guest_root() / "main.py"));
    EXPECT_TRUE(fs::exists(guest_root() / "data" / "empty"));

    // A file removed by someone else after the listing is gone all the same.
    sshd->play("listing", "gone");
    auto done = push(s, true);
    ASSERT_TRUE(done) << done.error().fmt();
    EXPECT_EQ(done->removed, std::vector<std::string>{"data/empty"});
    EXPECT_FALSE(fs::exists(guest_root() / "data" / "empty"));
}

// A mirror that removes more files than one guest command can name: the removals
// go in parts, each confirmed, and all of them happen.
TEST_F(GuestPush, AMirrorRemovesThousandsOfFilesInParts) {
    const fs::path tree = fs::path(scratch.path()) / "many";
    const fs::path guest_tree = fs::path(home) / "dest" / "many";
    constexpr int kFiles = 30'000;
    constexpr int kKept = 18'000;
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = fmt::format("d{:03}/file-{:05}-of-the-tree.txt", i % 300, i);
        const std::string data = fmt::format("{}\n", i);
        write_all(guest_tree / rel, data);
        if (i < kKept) write_all(tree / rel, data);
    }
    for (const auto& e : fs::recursive_directory_iterator(fs::path(home) / "dest"))
        ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
    ASSERT_EQ(::chown((fs::path(home) / "dest").c_str(), uid, gid), 0);

    CountingRunner counter;
    auto s = counted(counter);
    auto pushed = s.push(tree.native(), "dest", true, false, {});
    ASSERT_TRUE(pushed) << pushed.error().fmt();
    EXPECT_EQ(pushed->removed.size(), std::size_t{kFiles - kKept});
    ASSERT_TRUE(pushed->sent.has_value());
    EXPECT_TRUE(pushed->sent->empty());
    EXPECT_EQ(files_below(guest_tree).size(), std::size_t{kKept});
    EXPECT_GT(counter.count("ssh"), 2u);  // the listing and more than one part
}

class GuestJobs : public GuestFiles {
protected:
    fs::path script(const std::string& name, const std::string& text) {
        const fs::path path = fs::path(scratch.path()) / name;
        write_all(path, text);
        return path;
    }
    vorna::test::TempDir scratch;
};

TEST_F(GuestJobs, JobsThatFinishFailOrOutliveTheirWait) {
    CountingRunner counter;
    auto s = counted(counter);
    std::vector<std::chrono::nanoseconds> pauses;
    s.sleep = [&](std::chrono::nanoseconds d) { pauses.push_back(d); };

    // Finishes: its result file is there at the first check.
    guest_file("out/.keep", "");
    auto ok = s.start_job(script("work.sh", "echo \"args: $1|$2\"\necho 42 > \"$HOME/out/result.txt\"\n"),
                          "out/result.txt", "nightly", {"--epochs", "5 6"}, std::nullopt);
    ASSERT_TRUE(ok) << ok.error().fmt();
    EXPECT_EQ(ok->task, "work.sh");
    EXPECT_EQ(ok->log_path, "jobs/nightly.log");
    EXPECT_EQ(read_all(fs::path(home) / "jobs" / "work.sh"), "echo \"args: $1|$2\"\necho 42 > \"$HOME/out/result.txt\"\n");
    auto done = s.wait_job(ok->task, "out/result.txt", ok->log_path, 600, 30);
    ASSERT_TRUE(done) << done.error().fmt();
    EXPECT_TRUE(done->ok) << done->reason << "\n" << done->log_tail;
    EXPECT_EQ(done->reason, "");
    EXPECT_EQ(done->log_tail, "");
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(30)});
    EXPECT_EQ(read_all(fs::path(home) / "jobs" / "nightly.log"), "args: --epochs|5 6\n");
    EXPECT_EQ(read_all(fs::path(home) / "out" / "result.txt"), "42\n");

    // Fails: it ends without its result, and the log tells why. Its script's name
    // is in the check's own command line, which must not count as the job.
    auto bad = s.start_job(script("fails.sh", "echo 'something broke' >&2\nexit 3\n"), "fails.sh", "bad", {},
                           "custom jobs");
    ASSERT_TRUE(bad) << bad.error().fmt();
    auto failed = s.wait_job(bad->task, "fails-result", bad->log_path, 600, 0);
    ASSERT_TRUE(failed) << failed.error().fmt();
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->reason, "ended without writing fails-result");
    EXPECT_EQ(failed->log_tail, "something broke");
    EXPECT_EQ(failed->log_path, "custom jobs/bad.log");

    // Outlives its wait: still running after the deadline, and left running.
    auto slow = s.start_job(script("slow.sh", "sleep 60\necho late > never\n"), "never", "slow", {}, std::nullopt);
    ASSERT_TRUE(slow) << slow.error().fmt();
    auto waited = s.wait_job(slow->task, "never", slow->log_path, 0, -5);
    ASSERT_TRUE(waited) << waited.error().fmt();
    EXPECT_FALSE(waited->ok);
    EXPECT_EQ(waited->reason, "still running after 0 s");
    EXPECT_EQ(pauses.back(), std::chrono::nanoseconds(0));
    auto state = s.job_state(slow->task, "never", slow->log_path);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "Running");

    // A previous result is deleted at the start, never read as the new one.
    guest_file("old-result", "stale");
    auto again = s.start_job(script("again.sh", "exit 0\n"), "old-result", "again", {}, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_FALSE(fs::exists(fs::path(home) / "old-result"));

    auto unknown = s.start_job(script("x.rb", "puts 1"), "r", "x", {}, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().fmt(), "no runner for x.rb: use .ps1, .py, .sh, .bat or .cmd");
}

}  // namespace
