// Settings of the sign-in's browser-like transport and of the identity-provider
// sign-in. Both sign-ins start from ClientConfig::make_default().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::auth {

struct ClientConfig {
    std::string base_url;         // platform base URL, never ends in "/"
    std::string sp_metadata_url;  // base_url + "/authentication/saml/metadata"
    std::string acs_url;          // base_url + "/authentication/saml/acs": the Destination a response must name
    std::string slo_url;          // base_url + "/authentication/saml/slo"
    std::vector<std::string> user_agents;
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds request_delay = std::chrono::milliseconds(500);
    std::chrono::nanoseconds clock_skew = std::chrono::seconds(300);
    std::uint32_t max_retries = 3;

    // `ClientConfig::default`: the platform's default base URL and the defaults above.
    static ClientConfig make_default();
    // Sets base_url (every trailing "/" removed) and the three SAML URLs together.
    ClientConfig with_base_url(std::string_view base_url) &&;
    ClientConfig with_base_url(std::string_view base_url) const&;
};

// The user agent presented when the rotation list is empty.
inline constexpr std::string_view kFallbackUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

}  // namespace vorna::auth
