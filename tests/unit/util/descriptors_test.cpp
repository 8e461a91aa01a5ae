// Which descriptors a host process (this test, as Python would be) holds of its own
// and which this library opened for itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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

// The sockets a library call leaves open and names to no one are counted as the
// library's; a file it opens is not taken for a socket of its own.
TEST(Descriptors, SocketsALibraryCallLeavesOpenAreItsOwn) {
    int pair[2] = {-1, -1};
    int file = -1;
    const std::vector<int> noted = vorna::util::note_sockets_opened_by([&] {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        file = dev_null();
    });
    std::vector<int> expected = {pair[0], pair[1]};
    std::ranges::sort(expected);
    EXPECT_EQ(noted, expected);
    for (const int fd : pair) EXPECT_FALSE(caller_descriptor(fd));
    EXPECT_TRUE(caller_descriptor(file));
    for (const int fd : pair) ::close(fd);
    vorna::util::forget_own_descriptors(noted);
    for (const int fd : pair) EXPECT_FALSE(own_descriptor(fd));
    ::close(file);
}
