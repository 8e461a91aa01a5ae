// URL parsing and resolution as browsers do it: the URL standard's own examples, and
// the references that redirects and form actions of sign-in pages may carry.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/pages.hpp"
#include "http/browser_client.hpp"
#include "util/url.hpp"

namespace http = vorna::http;

namespace {

// The serialised URL, or "failure".
std::string parsed(const char* input, const char* base = nullptr) {
    std::optional<vorna::util::Url> b;
    if (base != nullptr) {
        b = vorna::util::parse_url(base);
        if (!b) return "bad base";
    }
    auto url = vorna::util::parse_url(input, b ? &*b : nullptr);
    return url ? url->serialize() : "failure";
}

TEST(Url, TheStandardsParsingExamples) {
    struct Case {
        const char* input;
        const char* base;
        const char* output;
    } cases[] = {
        {"https:example.org", nullptr, "https://example.org/"},
        {"https://////example.com///", nullptr, "https://example.com///"},
        {"https://example.com/././foo", nullptr, "https://example.com/foo"},
        {"hello:world", "https://example.com/", "hello:world"},
        {"https:example.org", "https://example.com/", "https://example.com/example.org"},
        {"\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/"},
        {"example", "https://example.com/demo", "https://example.com/example"},
        {"file:///C|/demo", nullptr, "file:///C:/demo"},
        {"..", "file:///C:/demo", "file:///C:/"},
        {"file://localhost/", nullptr, "file:///"},
        {"file://loc%61lhost/", nullptr, "file:///"},
        {"https://user:password@example.org/", nullptr, "https://user:password@example.org/"},
        {"https://example.org/foo bar", nullptr, "https://example.org/foo%20bar"},
        {"https://EXAMPLE.com/../x", nullptr, "https://example.com/x"},
        {"https://ex ample.org/", nullptr, "failure"},
        {"example", nullptr, "failure"},
        {"https://example.com:demo", nullptr, "failure"},
        {"http://[www.example.com]/", nullptr, "failure"},
        {"https://example.org//", nullptr, "https://example.org//"},
        {"https://example.com/[]?[]#[]", nullptr, "https://example.com/[]?[]#[]"},
        {"https://example/%?%#%", nullptr, "https://example/%?%#%"},
        {"https://example/%25?%25#%25", nullptr, "https://example/%25?%25#%25"},
        // the component examples
        {"https://localhost:8000/search?q=text#hello", nullptr, "https://localhost:8000/search?q=text#hello"},
        {"urn:isbn:9780307476463", nullptr, "urn:isbn:9780307476463"},
        {"file:///ada/Analytical%20Engine/README.md", nullptr, "file:///ada/Analytical%20Engine/README.md"},
        // validation-error examples whose result is defined
        {"https://exam%70le.org", nullptr, "https://example.org/"},
        {"https://127.0.0.1./", nullptr, "https://127.0.0.1/"},
        {"https://1.2.3/", nullptr, "https://1.2.0.3/"},
        {"https://127.0.0x0.1", nullptr, "https://127.0.0.1/"},
        {"https://[::01]", nullptr, "https://[::1]/"},
        {"https://example.org\\path\\to\\file", nullptr, "https://example.org/path/to/file"},
        {"https:foo.html", "https://example.org/", "https://example.org/foo.html"},
        {"ssh://user@example.org", nullptr, "ssh://user@example.org"},
        {"/c:/path/to/file", "file:///c:/", "file:///c:/path/to/file"},
        {"file://c:", nullptr, "file:///c:"},
        {" https://example.org ", nullptr, "https://example.org/"},
        {"ht\ntps://example.org", nullptr, "https://example.org/"},
        {"https://example.org/>", nullptr, "https://example.org/%3E"},
        // validation errors that are failures
        {"https://exa%23mple.org", nullptr, "failure"},
        {"foo://exa[mple.org", nullptr, "failure"},
        {"https://1.2.3.4.5/", nullptr, "failure"},
        {"https://test.42", nullptr, "failure"},
        {"https://255.255.4000.1", nullptr, "failure"},
        {"https://[::1", nullptr, "failure"},
        {"https://[:1]", nullptr, "failure"},
        {"https://[1:2:3:4:5:6:7:8:9]", nullptr, "failure"},
        {"https://[1::1::1]", nullptr, "failure"},
        {"https://[1:2:3!:4]", nullptr, "failure"},
        {"https://[1:2:3:]", nullptr, "failure"},
        {"https://[1:2:3]", nullptr, "failure"},
        {"https://[1:1:1:1:1:1:1:127.0.0.1]", nullptr, "failure"},
        {"https://[ffff::.0.0.1]", nullptr, "failure"},
        {"https://[ffff::127.0.xyz.1]", nullptr, "failure"},
        {"https://[ffff::127.0xyz]", nullptr, "failure"},
        {"https://[ffff::127.00.0.1]", nullptr, "failure"},
        {"https://[ffff::127.0.0.1.2]", nullptr, "failure"},
        {"https://[ffff::127.0.0.4000]", nullptr, "failure"},
        {"https://[ffff::127.0.0]", nullptr, "failure"},
        {"https://#fragment", nullptr, "failure"},
        {"https://:443", nullptr, "failure"},
        {"https://user:pass@", nullptr, "failure"},
        {"https://example.org:70000", nullptr, "failure"},
        {"https://example.org:7z", nullptr, "failure"},
        {"x", "mailto:user@example.org", "failure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.input, c.base), c.output) << c.input << " against " << (c.base ? c.base : "no base");
    }
}

TEST(Url, TheStandardsHostExamples) {
    // Special URLs read the host as a domain or an IP address; other schemes keep it opaque.
    struct Case {
        const char* host;
        const char* domain;
        const char* opaque;
    } cases[] = {
        {"EXAMPLE.COM", "example.com", "EXAMPLE.COM"},
        {"example%2Ecom", "example.com", "example%2Ecom"},
        {"0", "0.0.0.0", "0"},
        {"%30", "0.0.0.0", "%30"},
        {"0x", "0.0.0.0", "0x"},
        {"0xffffffff", "255.255.255.255", "0xffffffff"},
        {"[0:0::1]", "[::1]", "[::1]"},
        {"[0:0::1%5D", nullptr, nullptr},
        {"[0:0::%31]", nullptr, nullptr},
        {"09", nullptr, "09"},
        {"example.255", nullptr, "example.255"},
        {"example^example", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto special = vorna::util::parse_url(std::string("https://") + c.host + "/");
        auto other = vorna::util::parse_url(std::string("foo://") + c.host + "/");
        EXPECT_EQ(special ? special->host : std::nullopt, c.domain ? std::optional<std::string>(c.domain) : std::nullopt)
            << c.host;
        EXPECT_EQ(other ? other->host : std::nullopt, c.opaque ? std::optional<std::string>(c.opaque) : std::nullopt)
            << c.host;
    }
    EXPECT_EQ(parsed("https://[0:f:0:0:f:f:0:0]/"), "https://[0:f::f:f:0:0]/") << "the longest run of zeros";
    EXPECT_EQ(parsed("https://faß.example/"), "failure") << "no IDNA mapping here";
}

TEST(Url, ReferencesInRedirectsAndFormActions) {
    // Against one page URL, as a browser resolves them.
    const char* base = "https://h.example/a/b?x=1#f";
    struct Case {
        const char* reference;
        const char* want;
    } cases[] = {
        {"#g", "https://h.example/a/b?x=1#g"},
        {"#", "https://h.example/a/b?x=1#"},
        {"?y=2", "https://h.example/a/b?y=2"},
        {"", "https://h.example/a/b?x=1"},
        {"c", "https://h.example/a/c"},
        {"../c", "https://h.example/c"},
        {"./", "https://h.example/a/"},
        {"/p", "https://h.example/p"},
        {"//other.example/p", "https://other.example/p"},
        {"\\\\evil\\path", "https://evil/path"},
        {"/\\evil/path", "https://evil/path"},
        {"https:rel", "https://h.example/a/rel"},
        {"http:rel", "http://rel/"},
        {"  /p  ", "https://h.example/p"},
        {"\t/p\n", "https://h.example/p"},
        {"/a\tb\nc\rd", "https://h.example/abcd"},
        {"/%2e%2E/x", "https://h.example/x"},
        {"/p q\"<>`{}", "https://h.example/p%20q%22%3C%3E%60%7B%7D"},
        {"?q=a b'c", "https://h.example/a/b?q=a%20b%27c"},
        {"/\xC3\xA9", "https://h.example/%C3%A9"},
        {"https://h.example:443/x", "https://h.example/x"},
        {"https://idp.example\\@evil.example/x", "https://idp.example/@evil.example/x"},
        {"HTTPS://h.example:443/x", "https://h.example/x"},
        {"javascript:alert(1)", "javascript:alert(1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::resolve_location(base, c.reference), c.want) << c.reference;
    // A reference that is no URL at all, or a page URL that is none, stays as it was.
    EXPECT_EQ(http::resolve_location(base, "https://x y/"), "https://x y/");
    EXPECT_EQ(http::resolve_location(base, "//[::1/p"), "//[::1/p");
    EXPECT_EQ(http::resolve_location("not a url", "/rel"), "/rel");
}

TEST(Url, AFormWhoseActionIsAFragmentPostsToThePageItself) {
    auto form = vorna::auth::scrape_form(R"(<form method="post" action="#"><input type="hidden" name="a" value="1"></form>)",
                                         "https://h.example/a/b?x=1");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->action, "https://h.example/a/b?x=1#");
}

}  // namespace
