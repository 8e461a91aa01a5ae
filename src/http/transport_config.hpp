// Settings of the browser-like transport: the user agents it rotates through, its
// timeouts, the pause between requests and how often a failed request is tried again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::http {

struct TransportConfig {
    std::vector<std::string> user_agents;
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds request_delay = std::chrono::milliseconds(500);
    std::uint32_t max_retries = 3;
};

// The user agent presented when the rotation list is empty.
inline constexpr std::string_view kFallbackUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

}  // namespace vorna::http
