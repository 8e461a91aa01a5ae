#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace vorna::util {

std::expected<void, int> random_bytes(void* out, std::size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        // Large requests may be answered in parts; a signal may cut one short.
        const ssize_t n = ::getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (!random_bytes(&seed, sizeof seed)) {
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
}

}  // namespace vorna::util
