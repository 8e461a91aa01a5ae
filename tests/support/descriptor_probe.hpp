// Looking at the descriptors of the test process as a host (the Python interpreter)
// would: which ones lead to a file, and whether one the library let go of is the
// host's again.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "util/descriptors.hpp"

namespace vorna::test {

// The descriptors of this process open on the file at `path` (as /proc/self/fd
// names it: a canonical path), but `except`.
inline std::vector<int> descriptors_on(const std::filesystem::path& path, int except = -1) {
    std::vector<int> out;
    for (const int fd : util::open_descriptors()) {
        if (fd == except) continue;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(std::filesystem::path("/proc/self/fd") / std::to_string(fd), ec);
        if (!ec && target == path) out.push_back(fd);
    }
    return out;
}

// Whether the library, done with the file at `path` that it held as `n`, has
// stopped counting `n`: the host opens that same file again under that very number,
// and it must be the host's. A count left behind would refuse the host its own
// descriptor, or let a later one of the library's pass as the host's.
inline ::testing::AssertionResult let_go(int n, const std::filesystem::path& path) {
    if (::fcntl(n, F_GETFD) != -1) return ::testing::AssertionFailure() << n << " is still open";
    // Read and write, so that a FIFO opens without waiting for a partner.
    const int again = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (again < 0) return ::testing::AssertionFailure() << "cannot open " << path << " again";
    if (again != n && ::dup3(again, n, O_CLOEXEC) != n) {
        ::close(again);
        return ::testing::AssertionFailure() << "cannot take " << n << " over";
    }
    const bool own = util::own_descriptor(n);
    const bool callers = util::caller_descriptor(n);
    ::close(n);
    if (again != n) ::close(again);
    if (own || !callers)
        return ::testing::AssertionFailure() << path << " opened again as " << n << " is still counted as the library's";
    return ::testing::AssertionSuccess();
}

}  // namespace vorna::test
