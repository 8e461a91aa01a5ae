// URLs and the texts around them in the sign-in transport: resolving a
// "Location" header or a form action against the page's URL, splitting URLs,
// query pairs and their form encoding, cookie lines of the store, and body
// decoding by the charset a Content-Type names.
//
// Input lines: base URL, reference, cookie line (Netscape format, tabs), Content-Type;
// the body after them.
#include <chrono>
#include <string>

#include "fuzz.hpp"
#include "http/browser_client.hpp"
#include "http/web_codec.hpp"
#include "util/strings.hpp"

namespace {

using namespace vorna;

bool is_absolute_http(const std::string& url) {
    auto parts = http::split_url(url);
    return parts && (parts->scheme == "https" || parts->scheme == "http") && !parts->host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string base(in.line());
    const std::string_view reference = in.line();
    const std::string_view cookie_line = in.line();
    const std::string_view content_type = in.line();
    const std::string_view body = in.rest();

    const std::string resolved = http::resolve_location(base, reference);
    if (is_absolute_http(base) && is_absolute_http(resolved)) {
        // An absolute URL names itself, whatever page it is found on.
        FUZZ_CHECK(http::resolve_location(base, resolved) == resolved);
    }

    const auto pairs = http::query_pairs(resolved);
    if (!pairs.empty()) {
        // Pairs written as a form body read back as the same pairs.
        const std::string encoded = http::form_encode(pairs);
        FUZZ_CHECK(http::query_pairs("https://h.example/p?" + encoded) == pairs);
    }

    if (auto cookie = http::parse_cookie_line(cookie_line)) {
        if (auto target = http::split_url(resolved)) (void)cookie->matches(*target, 1767189900);
    }
    if (auto text = http::decode_charset(body, content_type)) {
        // The text is UTF-8 whatever the body was: decoding it as UTF-8 keeps it.
        auto again = http::decode_charset(*text, "text/html; charset=utf-8");
        FUZZ_CHECK(again && *again == *text);
    }
    (void)util::trim_ascii_space(body);
    return 0;
}
