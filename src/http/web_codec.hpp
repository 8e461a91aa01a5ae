// Body bytes to UTF-8 text, and the URL pieces the sign-in transport needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::http {

// The body decoded by the charset parameter of a Content-Type value; UTF-8 when
// none is named or the name is unknown. Malformed sequences become U+FFFD.
std::expected<std::string, std::string> decode_charset(std::string_view body, std::string_view content_type);

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::string path;    // "/" when empty
};
std::optional<UrlParts> split_url(const std::string& url);

// One cookie of the store, as libcurl lists it (Netscape format).
struct StoredCookie {
    std::string domain;  // lower case, without a leading "."
    bool include_subdomains = false;
    std::string path;
    bool secure = false;
    std::int64_t expires = 0;  // 0: ends with the session
    std::string name;
    std::string value;

    bool matches(const UrlParts& url, std::int64_t now_seconds) const;
};
std::optional<StoredCookie> parse_cookie_line(std::string_view line);

}  // namespace vorna::http
