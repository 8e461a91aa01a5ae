/*
 * Builds the sign-in settings so that the base URL and the three SAML addresses derived from it
 * always change together.
 */
#include "auth/client_config.hpp"

#include <fmt/format.h>

#include "util/settings.hpp"

namespace vorna::auth {

ClientConfig ClientConfig::make_default() {
    ClientConfig c;
    c.user_agents = {
        std::string(kFallbackUserAgent),
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
        "Safari/537.36",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36",
    };
    c.request_delay = settings::signin_pause();
    return std::move(c).with_base_url(settings::base_url());
}

ClientConfig ClientConfig::with_base_url(std::string_view base_url) && {
    std::string base(base_url);  // the view may point into this record
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A base of "x//" has become "x" by now, giving "x/authentication/saml/acs" for acs_url.
    sp_metadata_url = fmt::format("{}/authentication/saml/metadata", base);
    acs_url = fmt::format("{}/authentication/saml/acs", base);
    slo_url = fmt::format("{}/authentication/saml/slo", base);
    this->base_url = std::move(base);
    return std::move(*this);
}

// Leaves this record unchanged. The std::move selects the && overload; a plain call on `copy`
// would choose this one again and never end.
ClientConfig ClientConfig::with_base_url(std::string_view base_url) const& {
    ClientConfig copy = *this;
    return std::move(copy).with_base_url(base_url);
}

}  // namespace vorna::auth
