// Standard streams under a test's control: a descriptor pointed elsewhere for a
// scope, output captured in a file, standard input from a pipe, and a
// pseudo-terminal whose slave side stands in for a standard descriptor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorna::test {

// Points one standard descriptor at another file for the life of the object.
class FdSwap {
public:
    FdSwap(int target, int replacement) : target_(target) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = ::dup(target);
        ::dup2(replacement, target);
    }
    ~FdSwap() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_, target_);
        ::close(saved_);
    }

private:
    int target_;
    int saved_;
};

// A temporary file that collects what is written to one standard descriptor.
class Capture {
public:
    explicit Capture(int target) : file_(std::tmpfile()), swap_(target, ::fileno(file_)) {}
    ~Capture() { std::fclose(file_); }
    std::string text() {
        std::fflush(stdout);
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        ::lseek(::fileno(file_), 0, SEEK_SET);
        ssize_t n;
        while ((n = ::read(::fileno(file_), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    FILE* file_;
    FdSwap swap_;
};

// A pseudo-terminal pair; the slave side can stand in for a standard descriptor.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        ::close(slave_);
        ::close(master_);
    }
    int slave() const { return slave_; }
    void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // What the slave side has written so far, waiting up to `wait_ms` for more
    // (at most half a second in all: a running spinner never falls silent).
    std::string drain(int wait_ms = 50) {
        std::string out;
        pollfd p{master_, POLLIN, 0};
        char buf[4096];
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
            auto n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

// Standard input from a pipe that holds `input` and then ends.
class PipeStdin {
public:
    explicit PipeStdin(std::string_view input) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), (ssize_t)input.size());
        ::close(fds[1]);
        read_end_ = fds[0];
        swap_.emplace(STDIN_FILENO, read_end_);
    }
    ~PipeStdin() {
        swap_.reset();
        ::close(read_end_);
    }

private:
    int read_end_;
    std::optional<FdSwap> swap_;
};

}  // namespace vorna::test
