// Helper threads for work spread over the machine's cores.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vorna::util {

// The machine's cores, at least one.
inline std::size_t core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// Starts up to `count` threads running `work` into `pool`; fewer when the system
// refuses more, so callers must get their work done with any number, none
// included (the calling thread taking part or doing it alone).
template <class Work>
void start_helpers(std::vector<std::jthread>& pool, std::size_t count, const Work& work) {
    try {
        for (std::size_t t = 0; t < count; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers than wished.
    }
}

}  // namespace vorna::util
