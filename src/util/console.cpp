#include "util/console.hpp"

#include <cstdio>

namespace vorna::util {

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

void write_stderr(std::string_view bytes) {
    std::lock_guard lock(console_mutex());
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vorna::util
