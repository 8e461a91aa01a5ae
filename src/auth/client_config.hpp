// Settings of the sign-in's browser-like transport and of the identity-provider
// sign-in. Both sign-ins start from ClientConfig::make_default().
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/transport_config.hpp"

namespace vorna::auth {

// The transport part (user agents, timeout, pause, retries) is the http layer's.
struct ClientConfig : http::TransportConfig {
    std::string base_url;         // platform base URL, never ends in "/"
    std::string sp_metadata_url;  // base_url + "/authentication/saml/metadata"
    std::string acs_url;          // base_url + "/authentication/saml/acs": the Destination a response must name
    std::string slo_url;          // base_url + "/authentication/saml/slo"
    std::chrono::nanoseconds clock_skew = std::chrono::seconds(300);

    // `ClientConfig::default`: the platform's default base URL and the defaults above.
    static ClientConfig make_default();
    // Sets base_url (every trailing "/" removed) and the three SAML URLs together.
    ClientConfig with_base_url(std::string_view base_url) &&;
    ClientConfig with_base_url(std::string_view base_url) const&;
};

using http::kFallbackUserAgent;

}  // namespace vorna::auth
