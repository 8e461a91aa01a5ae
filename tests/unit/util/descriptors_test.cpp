// Which descriptors a host process (this test, as Python would be) holds of its own
// and which this library opened for itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "util/console.hpp"
#include "util/descriptors.hpp"
#include "util/fd.hpp"

using vorna::util::caller_descriptor;
using vorna::util::own_descriptor;
using vorna::util::UniqueFd;

namespace {

int dev_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

}  // namespace

// A descriptor held by the library is its own while it is held, and the host's
// again once the library let it go: a number the library closed and the host
// opened next is the host's.
TEST(Descriptors, HeldOnesAreTheLibrarysAndTheRestTheHosts) {
    UniqueFd held(dev_null());
    ASSERT_TRUE(held.valid());
    const int n = held.get();
    EXPECT_TRUE(own_descriptor(n));
    EXPECT_FALSE(caller_descriptor(n));

    UniqueFd moved(std::move(held));
    EXPECT_TRUE(own_descriptor(n));
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(own_descriptor(n));
    EXPECT_FALSE(caller_descriptor(n));  // not open at all

    const int host = dev_null();
    ASSERT_EQ(host, n);  // the lowest free number, the one just closed
    EXPECT_TRUE(caller_descriptor(host));

    UniqueFd again(::fcntl(host, F_DUPFD_CLOEXEC, 0));
    const int released = again.release();
    EXPECT_FALSE(own_descriptor(released));
    EXPECT_TRUE(caller_descriptor(released));
    ::close(released);
    ::close(host);

    UniqueFd reset;
    reset.reset(dev_null());
    const int first = reset.get();
    reset.reset(::fcntl(first, F_DUPFD_CLOEXEC, first + 1));
    EXPECT_FALSE(own_descriptor(first));
    EXPECT_TRUE(own_descriptor(reset.get()));
    EXPECT_FALSE(caller_descriptor(-1));
}

// What the library counted is known by what it leads to: a number it closed and has
// not yet forgotten, opened again by the host or taken over with dup2, is the host's.
TEST(Descriptors, ANumberTheHostOpensAgainIsTheHostsEvenBeforeTheLibraryForgetsIt) {
    const int n = dev_null();
    ASSERT_GE(n, 0);
    vorna::util::note_own_descriptor(n);
    ASSERT_TRUE(own_descriptor(n));
    ::close(n);  // the library's close, its count not yet taken back

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(pipe_ends[0], n);  // the host's pipe took the number
    EXPECT_FALSE(own_descriptor(n));
    EXPECT_TRUE(caller_descriptor(n));

    // Counted again for the pipe, then replaced under that number by the host.
    vorna::util::note_own_descriptor(n);
    EXPECT_TRUE(own_descriptor(n));
    const int file = dev_null();
    ASSERT_EQ(::dup2(file, n), n);
    EXPECT_FALSE(own_descriptor(n));
    EXPECT_TRUE(caller_descriptor(n));
    vorna::util::forget_own_descriptor(n);
    vorna::util::forget_own_descriptor(n);
    for (const int fd : {pipe_ends[0], pipe_ends[1], file}) ::close(fd);
}

namespace {

// A library that keeps a pair of sockets to wake itself, as libcurl's multi handle
// does, and what other threads of the host do while it makes one: `meanwhile` runs
// inside each try, just before the pair is made.
struct PairMaker {
    int pair[2] = {-1, -1};
    int tries = 0;
    std::function<void(int try_number)> meanwhile = [](int) {};

    bool make() {
        meanwhile(++tries);
        return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0;
    }
    void wake() const {
        const char b = 1;
        ASSERT_EQ(::send(pair[1], &b, 1, MSG_NOSIGNAL), 1);
    }
    void undo() {
        for (int& fd : pair) ::close(std::exchange(fd, -1));
    }
    std::vector<int> note() {
        return vorna::util::note_pair_opened_by([this] { return make(); }, [this] { wake(); }, [this] { undo(); });
    }
    std::vector<int> sorted_pair() const {
        std::vector<int> out(pair, pair + 2);
        std::ranges::sort(out);
        return out;
    }
};

std::vector<int> sorted(std::vector<int> fds) {
    std::ranges::sort(fds);
    return fds;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace

// The library's pair is found and counted, close-on-exec, whatever the host's threads
// open and close while it is made; the host's own descriptors made meanwhile are not.
TEST(Descriptors, AWakeUpPairIsFoundByWhatItDoes) {
    struct Case {
        const char* what;
        std::function<void(PairMaker&, std::vector<int>& host)> set_up;
        bool takes_a_number_open_before = false;
    };
    const std::vector<Case> cases = {
        {"nothing else happens", [](PairMaker&, std::vector<int>&) {}},
        {"the host opens a file meanwhile",
         [](PairMaker& m, std::vector<int>& host) {
             m.meanwhile = [&host](int t) {
                 if (t == 1) host.push_back(dev_null());
             };
         }},
        {"the host closes a descriptor meanwhile, whose number the pair takes",
         [](PairMaker& m, std::vector<int>& host) {
             const int open_before = dev_null();
             m.meanwhile = [open_before](int t) {
                 if (t == 1) ::close(open_before);
             };
         },
         true},
        {"the host makes a pair of sockets of its own meanwhile",
         [](PairMaker& m, std::vector<int>& host) {
             m.meanwhile = [&host](int t) {
                 int sv[2];
                 if (t == 1 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) host.insert(host.end(), sv, sv + 2);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PairMaker maker;
        std::vector<int> host;
        const int lowest_free = dev_null();
        ::close(lowest_free);
        c.set_up(maker, host);
        const std::vector<int> noted = maker.note();
        ASSERT_EQ(sorted(noted), maker.sorted_pair());
        for (const int fd : noted) {
            EXPECT_TRUE(own_descriptor(fd));
            EXPECT_FALSE(caller_descriptor(fd));
            EXPECT_TRUE(close_on_exec(fd));
        }
        for (const int fd : host) EXPECT_TRUE(caller_descriptor(fd)) << fd;
        if (c.takes_a_number_open_before) EXPECT_EQ(maker.sorted_pair().front(), lowest_free);
        maker.undo();
        vorna::util::forget_own_descriptors(noted);
        for (const int fd : host) ::close(fd);
    }
}

// A call that fails counts nothing; one that keeps something other than a pair of
// sockets (a library built another way) has all it left open counted, since taking a
// stranger's descriptor for the library's only refuses a path, and its flags left as
// they were (it may be another thread's).
TEST(Descriptors, ACallThatMakesNoPairCountsWhatItLeftOpen) {
    EXPECT_TRUE(vorna::util::note_pair_opened_by([] { return false; }, [] { FAIL(); }, [] { FAIL(); }).empty());

    int made = -1;
    int tries = 0;
    const std::vector<int> noted = vorna::util::note_pair_opened_by(
        [&] {
            ++tries;
            return (made = ::eventfd(0, 0)) >= 0;
        },
        [&] { ASSERT_EQ(::eventfd_write(made, 1), 0); }, [&] { ::close(std::exchange(made, -1)); });
    EXPECT_GT(tries, 1);
    ASSERT_EQ(noted, std::vector<int>{made});
    EXPECT_TRUE(own_descriptor(made));
    EXPECT_FALSE(close_on_exec(made));
    ::close(made);
    vorna::util::forget_own_descriptors(noted);
}

namespace {

// Standard input closed for one test, and given back after it.
class ClosedStdin : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(saved_, 0);
        ::close(STDIN_FILENO);
    }
    void TearDown() override {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    static bool closed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }
    static std::pair<dev_t, ino_t> identity(int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return {st.st_dev, st.st_ino};
    }
    int saved_ = -1;
};

}  // namespace

// While a command runs in a host, a closed standard stream is held: nothing the library
// opens takes its number, nothing read or written through it gets anywhere, and a name
// that leads to it cannot be opened (where /dev/null in its place read as empty). The
// last hold to end closes it again.
TEST_F(ClosedStdin, AClosedStreamIsHeldForTheCommandAndClosedAgainAfter) {
    {
        vorna::util::StandardStreamHold outer;
        ASSERT_FALSE(closed(STDIN_FILENO));
        EXPECT_TRUE(own_descriptor(STDIN_FILENO));
        EXPECT_FALSE(caller_descriptor(STDIN_FILENO));
        char byte;
        EXPECT_EQ(::read(STDIN_FILENO, &byte, 1), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(vorna::util::write_stream(STDIN_FILENO, "x").error(), EBADF);
        for (const char* name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
            EXPECT_EQ(::open(name, O_RDONLY | O_CLOEXEC), -1) << name;
            EXPECT_EQ(vorna::util::standard_stream_not_callers(name), std::optional<int>(0)) << name;
        }
        UniqueFd mine(dev_null());
        EXPECT_NE(mine.get(), STDIN_FILENO);
        {
            vorna::util::StandardStreamHold inner;  // a second command at the same time
        }
        EXPECT_FALSE(closed(STDIN_FILENO));
    }
    EXPECT_TRUE(closed(STDIN_FILENO));
    EXPECT_EQ(vorna::util::standard_stream_not_callers("/dev/null"), std::nullopt);
}

// A descriptor the host puts on the number while the command runs is the host's, and
// stays when the command ends; so does a stream that was open from the start.
TEST_F(ClosedStdin, WhatTheHostPutsThereStaysTheHosts) {
    const int opened = dev_null();  // on 0, the lowest free number: moved above the standard streams
    const int host = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
    ::close(opened);
    ASSERT_GE(host, 3);
    {
        vorna::util::StandardStreamHold hold;
        ASSERT_EQ(::dup2(host, STDIN_FILENO), STDIN_FILENO);
        EXPECT_TRUE(caller_descriptor(STDIN_FILENO));
    }
    ASSERT_FALSE(closed(STDIN_FILENO));
    EXPECT_EQ(identity(STDIN_FILENO), identity(host));
    {
        vorna::util::StandardStreamHold hold;
        EXPECT_EQ(identity(STDIN_FILENO), identity(host));
    }
    EXPECT_EQ(identity(STDIN_FILENO), identity(host));
    ::close(host);
}
