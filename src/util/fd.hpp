// A file descriptor owned by one holder and closed when the holder goes away. The
// descriptor counts as this library's own while it is held (util/descriptors.hpp).
#pragma once

#include <unistd.h>

#include <utility>

#include "util/descriptors.hpp"

namespace vorna::util {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) { note_own_descriptor(fd_); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1), false);
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // The descriptor, no longer held nor counted as this library's.
    int release() {
        forget_own_descriptor(fd_);
        return std::exchange(fd_, -1);
    }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) { reset(fd, true); }
    // Closes the descriptor held: close's own result (0 when none was held).
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        forget_own_descriptor(std::exchange(fd_, -1));
        return rc;
    }

private:
    void reset(int fd, bool note) {
        close();
        fd_ = fd;
        if (note) note_own_descriptor(fd_);
    }
    int fd_ = -1;
};

}  // namespace vorna::util
