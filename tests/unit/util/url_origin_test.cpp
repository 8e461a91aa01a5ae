/*
 * Checks that url_origin cuts a URL down to scheme, host and port, lower-cased and with the
 * scheme's default port written out, and gives nothing for text without a scheme.
 */
#include <gtest/gtest.h>

#include "util/url.hpp"

namespace vorna::util {
namespace {

TEST(UrlOrigin, SchemeHostAndPortAlone) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://login.example/common/login?x=1#f", "https://login.example:443"},
        {"https://LOGIN.Example:443/", "https://login.example:443"},
        {"HTTPS://login.example", "https://login.example:443"},
        {"https://login.example:8443/a", "https://login.example:8443"},
        {"http://login.example/a", "http://login.example:80"},
        {"https://login.example@evil.example/a", "https://evil.example:443"},
        {"https://login.example.evil.example/", "https://login.example.evil.example:443"},
        {"https://[::1]:9/", "https://[::1]:9"},
        {"/common/login", std::nullopt},
        {"login.example/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, origin] : cases) {
        auto found = url_origin(url);
        // Comparing optionals also fails a case that finds an origin where none is expected.
        EXPECT_EQ(found ? std::optional(found->serialize()) : std::nullopt, origin) << url;
    }
}

}  // namespace
}  // namespace vorna::util
