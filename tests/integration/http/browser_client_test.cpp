#include "auth/client_config.hpp"
#include "http/browser_client.hpp"

#include <gtest/gtest.h>

#include "env_override.hpp"
#include "idp_standin.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"

namespace vorna {
namespace {

using json = nlohmann::ordered_json;

// The helpers are static and reach the server through the inherited standin_, so they hold no
// state of their own. Each call to client() gives a new client with its own user agent rotation,
// and a test that needs continuity, as for cookies, must keep one client.
class BrowserClientTest : public testing::IdpStandinTest {
protected:

    // retries counts the tries after the first, so the default of 3 allows four requests. The
    // request delay is zero and the backoff unit one millisecond, which keeps tests that use up
    // their retries fast.
    static http::BrowserClient client(std::uint32_t retries = 3) {
        auto cfg = auth::ClientConfig::make_default();
        cfg.request_delay = std::chrono::nanoseconds(0);
        cfg.max_retries = retries;
        auto c = http::build_client(std::move(cfg));
        EXPECT_TRUE(c.has_value());
        c->backoff_unit = std::chrono::milliseconds(1);
        return std::move(*c);
    }
    // Answers are served in order and the last one repeats: a single 502 is enough to fail four
    // tries in a row. The path includes the query, so "/gw?secret=1" must be scripted and looked
    // up in exactly that form.
    static void script(const std::string& method, const std::string& path, const json& answers) {
        standin_->idp_control("script", {{"method", method}, {"path", path}, {"answers", answers}});
    }
    // A header list as the stand-in wants it: an array of [name, value] arrays.
    static json hdrs(const std::vector<std::pair<std::string, std::string>>& list) {
        // Arrays rather than a JSON object, because an object would merge repeated names and the
        // cookie test sends several Set-Cookie headers in one answer.
        json out = json::array();
        for (auto& [n, v] : list) out.push_back(json::array({n, v}));
        return out;
    }
    static std::string url(const std::string& path) { return standin_->idp() + path; }
    // Requests the identity provider got for a path (query included).
    static std::vector<json> requests_for(const std::string& path) {
        std::vector<json> out;
        for (auto& r : standin_->idp_log()) {
            // The comparison is exact, query included, and log order is kept, so element 0 is the
            // earliest request for that path.
            if (r["path"] == path) out.push_back(r);
        }
        return out;
    }
    // Keeps order, spelling and repeats as logged, which lets a test detect a header that is sent
    // twice or out of place.
    static std::vector<std::string> header_names(const json& request) {
        std::vector<std::string> names;
        for (auto& h : request["headers"]) names.push_back(h[0].get<std::string>());
        return names;
    }
};

TEST_F(BrowserClientTest, SendsBrowserHeadersInInsertionOrderWithOneAcceptEncoding) {
    // The outer array is the list of answers and the object inside it is one answer. Without a
    // status the answer counts as a success.
    script("GET", "/page", json::array({{{"body", "ok"}}}));
    auto c = client();
    auto page = http::get_following_redirects(c, url("/page"));
    ASSERT_TRUE(page.has_value()) << page.error().fmt();
    auto reqs = requests_for("/page");
    ASSERT_EQ(reqs.size(), 1u);
    auto names = header_names(reqs[0]);
    std::vector<std::string> expected = {"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding",
                                         "Cache-Control", "Connection", "Upgrade-Insecure-Requests",
                                         "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User",
                                         "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform"};
    // DNT is optional, but if sent it must come right after the fifteen fixed headers, at index
    // 15. Anywhere else it makes the comparison below fail.
    if (names.size() > expected.size() && names[expected.size()] == "DNT") expected.push_back("DNT");
    EXPECT_EQ(names, expected);
    for (auto& h : reqs[0]["headers"]) {
        if (h[0] == "Accept-Encoding") EXPECT_EQ(h[1], "gzip, deflate, br");
        // A new client starts with its first user agent, which is a Linux one, so the platform
        // hint is predictable here.
        if (h[0] == "sec-ch-ua-platform") EXPECT_EQ(h[1], "\"Linux\"");
    }
}

TEST_F(BrowserClientTest, JsonPostHeadersAndBody) {
    script("POST", "/json", json::array({{{"status", 302}, {"body", "{\"moved\":1}"}}}));
    auto c = client();
    auto body = http::post_json(c, url("/json"), "{\"a\":1}");
    ASSERT_TRUE(body.has_value()) << body.error().fmt();
    EXPECT_EQ(*body, "{\"moved\":1}");  // a redirect's body is returned, not followed
    auto reqs = requests_for("/json");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["body"], "{\"a\":1}");
    // Each entry is a [name, value] array like those in the log, so one vector comparison checks
    // names, values, order and count. Origin is the bare origin of the target, while Referer adds
    // a slash.
    std::vector<json> want = {{"User-Agent", auth::kFallbackUserAgent},
                              {"Content-Type", "application/json"},
                              {"Accept", "application/json, text/javascript, */*; q=0.01"},
                              {"Accept-Language", "ca-ES,ca;q=0.9,es;q=0.8,en;q=0.7"},
                              {"Origin", standin_->idp()},
                              {"Referer", standin_->idp() + "/"},
                              {"Accept-Encoding", "gzip, deflate, br"}};
    std::vector<json> got;
    for (auto& h : reqs[0]["headers"]) {
        // Host and Content-Length are left out, so neither their place nor their value is pinned
        // by this test.
        if (h[0] != "Host" && h[0] != "Content-Length") got.push_back(h);
    }
    EXPECT_EQ(got, want);
}

TEST(BrowserHeaders, UserAgentRotationAndClientHints) {
    auto c = http::build_client(auth::ClientConfig::make_default());
    ASSERT_TRUE(c.has_value());
    std::vector<std::string> platforms;
    for (int i = 0; i < 4; ++i) {
        auto h = http::browser_headers(*c);
        platforms.push_back(*h.find("sec-ch-ua-platform"));
        // With three agents the indexes run 0, 1, 2 and then 0 again, so the fourth call shows the
        // wrap-around. The platform hint has to follow the agent chosen in the same call.
        EXPECT_EQ(*h.find("User-Agent"), c->config.user_agents[static_cast<std::size_t>(i) % 3]);
    }
    EXPECT_EQ(platforms, (std::vector<std::string>{"\"Linux\"", "\"Windows\"", "\"macOS\"", "\"Linux\""}));
    // A copy shares the counter; a new client starts again.
    auto copy = *c;
    // Four calls have been made on the original, so the shared counter picks index 4 % 3 = 1. It
    // also shows that json_headers draws from the same rotation as browser_headers.
    EXPECT_EQ(*http::json_headers(copy).find("User-Agent"), c->config.user_agents[1]);
    auto fresh = http::build_client(auth::ClientConfig::make_default());
    EXPECT_EQ(*http::browser_headers(*fresh).find("User-Agent"), fresh->config.user_agents[0]);

    auto cfg = auth::ClientConfig::make_default();
    // Each browser_headers call below takes the next entry, so the order of the calls matters. The
    // first agent has no "Chrome" and gets no client hints, the second names two systems and Linux
    // wins over Windows, and the third holds a control character and yields an empty User-Agent.
    cfg.user_agents = {"curl-ish/1.0 Linux", "Chrome Linux Windows", "Chrome\x01"};
    auto odd = http::build_client(cfg);
    auto h1 = http::browser_headers(*odd);
    EXPECT_EQ(h1.find("sec-ch-ua"), nullptr);
    EXPECT_EQ(h1.find("sec-ch-ua-platform"), nullptr);
    EXPECT_EQ(*http::browser_headers(*odd).find("sec-ch-ua-platform"), "\"Linux\"");
    EXPECT_EQ(*http::browser_headers(*odd).find("User-Agent"), "");  // not a valid header value
    // An empty list leaves nothing to rotate through, and the fallback agent is used instead.
    cfg.user_agents.clear();
    auto none = http::build_client(cfg);
    EXPECT_EQ(*http::browser_headers(*none).find("User-Agent"), auth::kFallbackUserAgent);
}

TEST_F(BrowserClientTest, PersistentGatewayErrorIsTriedFourTimesWithWarnings) {
    script("GET", "/gw?secret=1", json::array({{{"status", 502}}}));
    auto c = client();
    // Warnings have to be enabled before the request, since the test reads them from the captured
    // stderr.
    log::install(log::Level::Warning);
    log::set_level(log::Level::Warning);
    ::testing::internal::CaptureStderr();
    auto page = http::get_following_redirects(c, url("/gw?secret=1"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().is(Error::Kind::Http));
    EXPECT_EQ(page.error().status(), 502);
    EXPECT_EQ(requests_for("/gw?secret=1").size(), 4u);
    // Four tries give three warnings, as only a failure that leads to another try is logged as
    // retrying. The last failure is returned as the error instead.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(err.find(fmt::format("WARNING vorna.http: HTTP 502 for {}/gw \u2014 retrying (attempt {}/3)",
                                       standin_->idp(), i)),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(err.find("secret"), std::string::npos) << "queries stay out of log lines";
    EXPECT_EQ(page.error().fmt(), fmt::format("HTTP 502: for {}/gw", standin_->idp()));
}

TEST_F(BrowserClientTest, GatewayErrorThatClearsAndDroppedConnections) {
    // Faults are served before the scripted answers and, unlike those, are used up: the first
    // request gets a 504, the second a closed connection, and the third reaches the script. Both
    // kinds of failure are retried, and three requests fit within the four allowed.
    standin_->idp_control("fault", {{"method", "GET"}, {"path", "/flaky"},
                                    {"answers", {{{"status", 504}}, {{"close", true}}}}});
    script("GET", "/flaky", json::array({{{"body", "third time"}}}));
    auto c = client();
    auto page = http::get_following_redirects(c, url("/flaky"));
    ASSERT_TRUE(page.has_value()) << page.error().fmt();
    EXPECT_EQ(page->body, "third time");
    EXPECT_EQ(requests_for("/flaky").size(), 3u);

    // No answer at all, every time: 1 + max_retries tries, then a network error.
    script("GET", "/gone", json::array({{{"close", true}}}));
    auto gone = http::get_following_redirects(client(2), url("/gone"));
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is(Error::Kind::Network));
    EXPECT_TRUE(gone.error().text().starts_with("Request failed: ")) << gone.error().text();
    EXPECT_EQ(requests_for("/gone").size(), 3u);
}

TEST_F(BrowserClientTest, FirewallRateLimitAndErrorStatuses) {
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        Error::Kind kind;
        // Empty when the header is missing or its value is not accepted as a number of seconds.
        std::optional<std::uint64_t> retry_after;
    };
    // The table pins how status and headers combine. Server is matched without regard to case, and
    // such marker headers count for 403 and 503 but not for 404. A 503 without a marker is treated
    // as rate limiting. Retry-After accepts digits with an optional plus, so "+7" gives 7, while a
    // date, a negative number, a lone sign or a unit gives no value but keeps the RateLimited
    // kind.
    std::vector<Case> cases = {
        {"cf", 403, {{"Server", "CloudFlare"}}, Error::Kind::WafBlocked, {}},
        {"csp", 403, {{"Content-Security-Policy", "default-src 'self'"}}, Error::Kind::WafBlocked, {}},
        {"plain403", 403, {}, Error::Kind::Http, {}},
        {"rl120", 429, {{"Retry-After", "120"}}, Error::Kind::RateLimited, 120},
        {"rlplus", 429, {{"Retry-After", "+7"}}, Error::Kind::RateLimited, 7},
        {"rldate", 429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, Error::Kind::RateLimited, {}},
        {"rlneg", 429, {{"Retry-After", "-5"}}, Error::Kind::RateLimited, {}},
        {"rlsign", 429, {{"Retry-After", "+"}}, Error::Kind::RateLimited, {}},
        {"rlunit", 429, {{"Retry-After", "12s"}}, Error::Kind::RateLimited, {}},
        {"busy", 503, {}, Error::Kind::RateLimited, {}},
        {"busywaf", 503, {{"X-Sucuri-ID", "1"}}, Error::Kind::WafBlocked, {}},
        {"e500", 500, {}, Error::Kind::Http, {}},
        {"e404", 404, {{"Server", "cloudflare"}}, Error::Kind::Http, {}},
    };
    auto c = client();
    for (const auto& k : cases) {
        std::string path = std::string("/s/") + k.name;
        script("GET", path, json::array({{{"status", k.status}, {"headers", hdrs(k.headers)}}}));
        auto page = http::get_following_redirects(c, url(path));
        ASSERT_FALSE(page.has_value()) << k.name;
        EXPECT_EQ(page.error().kind(), k.kind) << k.name;
        // The wait is compared only for rate limiting and the status only for the other two kinds,
        // so each case checks the details that belong to its kind.
        if (k.kind == Error::Kind::RateLimited) EXPECT_EQ(page.error().retry_after(), k.retry_after) << k.name;
        if (k.kind == Error::Kind::WafBlocked || k.kind == Error::Kind::Http) {
            EXPECT_EQ(page.error().status(), k.status) << k.name;
        }
        if (k.kind == Error::Kind::Http) EXPECT_EQ(page.error().text(), "for " + url(path)) << k.name;
        // The client would allow three retries, so a single logged request proves that these
        // statuses, 500 included, are final, unlike the 502 and 504 in the tests above.
        EXPECT_EQ(requests_for(path).size(), 1u) << k.name << " is never retried";
    }
}

TEST_F(BrowserClientTest, RedirectLoopStopsAtTwentyRequestsNamingTheFirstUrl) {
    script("GET", "/loop/start", json::array({{{"status", 302}, {"headers", hdrs({{"Location", "/loop/next"}})}}}));
    // The relative "next" resolves against /loop/next to the same address, so the page redirects
    // to itself. One request to /loop/start and 19 to /loop/next make up the limit of 20.
    script("GET", "/loop/next", json::array({{{"status", 307}, {"headers", hdrs({{"Location", "next"}})}}}));
    auto page = http::get_following_redirects(client(), url("/loop/start"));
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().is(Error::Kind::TooManyRedirects));
    EXPECT_EQ(page.error().fmt(), "too many redirects: " + url("/loop/start"));
    EXPECT_EQ(requests_for("/loop/start").size() + requests_for("/loop/next").size(), 20u);
}

TEST_F(BrowserClientTest, FormPostFollowsRedirectsWithGet) {
    // In HTTP a 307 normally keeps the method, so this status shows that the client moves to GET
    // even then, and drops the form body.
    script("POST", "/form", json::array({{{"status", 307}, {"headers", hdrs({{"Location", "/after?x=1"}})}}}));
    script("GET", "/after?x=1", json::array({{{"body", "landed"}}}));
    // The form covers reserved characters, an empty value and a non-ASCII name. Of the extra
    // headers, X-Extra is new, Accept replaces a built-in one, "Bad Name" is not a valid header
    // name and X-Bad has a line break in its value. Bad entries must not make the request fail.
    auto page = http::post_form(client(), url("/form"), {{"name", "a b&c=d"}, {"empty", ""}, {"k\xc3\xa9", "*-._~"}},
                                {{"X-Extra", "1"}, {"Accept", "text/plain"}, {"Bad Name", "x"}, {"X-Bad", "a\nb"}});
    ASSERT_TRUE(page.has_value()) << page.error().fmt();
    EXPECT_EQ(page->url, url("/after?x=1"));
    EXPECT_EQ(page->body, "landed");
    auto post = requests_for("/form");
    auto get = requests_for("/after?x=1");
    ASSERT_EQ(post.size(), 1u);
    ASSERT_EQ(get.size(), 1u);
    // A space becomes a plus, & and = become %26 and %3D, and é is encoded as its two UTF-8 bytes.
    // The characters *-._ stay as they are while ~ becomes %7E. An empty value keeps its equals
    // sign.
    EXPECT_EQ(post[0]["body"], "name=a+b%26c%3Dd&empty=&k%C3%A9=*-._%7E");
    EXPECT_EQ(get[0]["body"], "");
    // Returns nullopt for a missing header, which keeps "not sent" distinct from "sent empty".
    auto find = [](const json& req, const std::string& name) -> std::optional<std::string> {
        for (auto& h : req["headers"]) {
            if (h[0] == name) return h[1].get<std::string>();
        }
        return std::nullopt;
    };
    EXPECT_EQ(find(post[0], "Content-Type"), "application/x-www-form-urlencoded");
    // The GET has no body, so the header describing one must go too, whereas the caller's own
    // headers are carried across the redirect.
    EXPECT_EQ(find(get[0], "Content-Type"), std::nullopt);
    for (auto* r : {&post[0], &get[0]}) {
        EXPECT_EQ(find(*r, "X-Extra"), "1");
        EXPECT_EQ(find(*r, "Accept"), "text/plain");
        EXPECT_EQ(find(*r, "X-Bad"), std::nullopt);
    }
    auto names = header_names(post[0]);
    // Gives the index of the first match, or names.size() if the name is absent.
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("Accept"), pos("Accept-Language")) << "a replaced header keeps its place";
    EXPECT_LT(pos("Content-Type"), pos("X-Extra"));
}

TEST_F(BrowserClientTest, DecodesCompressedAndLatin1Bodies) {
    auto c = client();
    for (std::string enc : {"gzip", "deflate", "br"}) {
        script("GET", "/z/" + enc, json::array({{{"body", "caf\u00e9 " + enc}, {"encoding", enc}}}));
        auto page = http::get_following_redirects(c, url("/z/" + enc));
        ASSERT_TRUE(page.has_value()) << enc << ": " << page.error().fmt();
        EXPECT_EQ(page->body, "caf\u00e9 " + enc);
    }
    // Sent as base64 because the single byte E9 is not valid UTF-8 and could not travel in a JSON
    // string. The charset in Content-Type is what tells the client to turn it into the two-byte
    // UTF-8 form.
    script("GET", "/latin1", json::array({{{"body_b64", "Y2Fm6Q=="},  // "caf\xe9"
                                          {"headers", hdrs({{"Content-Type", "text/html; charset=ISO-8859-1"}})}}}));
    auto page = http::get_following_redirects(c, url("/latin1"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body, "caf\u00e9");
}

TEST_F(BrowserClientTest, CookiesFollowDomainPathAndSecureRules) {
    script("GET", "/set", json::array({{{"headers",
                                         hdrs({{"Set-Cookie", "a=1; Path=/"},
                                               {"Set-Cookie", "empty=; Path=/"},
                                               {"Set-Cookie", "deep=2; Path=/only"},
                                               {"Set-Cookie", "sec=3; Path=/; Secure"}})}}}));
    auto c = client();
    ASSERT_TRUE(http::get_following_redirects(c, url("/set")).has_value());
    auto at_root = http::cookie_header(c, url("/x"));
    // The whole map is compared, so this also checks what is left out: "empty" because it has no
    // value, and "deep" because /x is not under /only.
    EXPECT_EQ(at_root, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"sec", "3"}}));
    // Cookie paths match by whole segments: /only/x lies under /only, but /onlyx merely begins
    // with the same letters.
    EXPECT_EQ(http::cookie_header(c, url("/only/x")).count("deep"), 1u);
    EXPECT_EQ(http::cookie_header(c, url("/onlyx")).count("deep"), 0u);
    EXPECT_TRUE(http::cookie_header(c, standin_->platform() + "/").empty()) << "another host";
    // A URL that cannot be parsed gives no cookies rather than an error.
    EXPECT_TRUE(http::cookie_header(c, "not a url").empty());
    // The cookies go back with the next request.
    script("GET", "/back", json::array({{{"body", ""}}}));
    ASSERT_TRUE(http::get_following_redirects(c, url("/back")).has_value());
    auto back = requests_for("/back");
    ASSERT_EQ(back.size(), 1u);
    std::string cookie;
    for (auto& h : back[0]["headers"]) {
        if (h[0] == "Cookie") cookie = h[1];
    }
    EXPECT_NE(cookie.find("a=1"), std::string::npos);
    EXPECT_EQ(cookie.find("deep"), std::string::npos);
}

TEST_F(BrowserClientTest, AUrlThatCannotBeUsedFailsAtOnce) {
    // Retrying never makes a malformed URL, or one of a scheme that is not served, usable.
    struct Case {
        // The first two hold a space and a line break and must be reported as malformed. The ftp
        // address is well formed, so only the general prefix is required of it.
        std::string url;
        const char* says;
    } cases[] = {
        {url("/a b"), "Request failed: malformed URL: "},
        {url("/a\nb"), "Request failed: malformed URL: "},
        {"ftp://127.0.0.1/x", "Request failed: "},
    };
    for (const auto& c : cases) {
        auto b = client();
        std::vector<std::chrono::milliseconds> pauses;
        // Replaces the real wait with a recorder. An empty list afterwards proves that no retry
        // was even prepared, which the request log alone could not show.
        b.backoff_pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
        auto r = http::send_with_retries(b, "GET", c.url, http::browser_headers(b), nullptr);
        ASSERT_FALSE(r) << c.url;
        EXPECT_TRUE(r.error().is(Error::Kind::Network)) << c.url;
        EXPECT_TRUE(r.error().text().starts_with(c.says)) << r.error().text();
        EXPECT_TRUE(pauses.empty()) << c.url << ": tried again " << pauses.size() << " times";
    }
    // The log covers the whole test, so this holds only if none of the cases reached the server.
    EXPECT_TRUE(standin_->idp_log().empty());
}

TEST_F(BrowserClientTest, AnswersAreCappedAfterDecoding) {
    // 65 MiB of text that travels as about 65 KB of gzip.
    script("GET", "/bomb", json::array({{{"body", std::string(1024, 'a')}, {"repeat", 65 * 1024}, {"encoding", "gzip"}}}));
    script("GET", "/fine", json::array({{{"body", std::string(1024, 'a')}, {"repeat", 1024}, {"encoding", "gzip"}}}));
    // With no retries the large answer is fetched just once.
    auto b = client(0);
    auto bomb = http::get_following_redirects(b, url("/bomb"));
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().text(), "body read failed: the answer is larger than 64 MiB");
    auto fine = http::get_following_redirects(b, url("/fine"));
    ASSERT_TRUE(fine) << fine.error().fmt();
    EXPECT_EQ(fine->body.size(), 1024u * 1024u);
}

TEST_F(BrowserClientTest, TheBodyHasATimeLimitOfItsOwn) {
    // The limit holds once until the head has arrived and once more for the body.
    script("GET", "/late-and-slow", json::array({{{"body", "0123456789"}, {"delay", 1.2}, {"trickle", 1.2}}}));
    script("GET", "/endless", json::array({{{"body", "0123456789"}, {"trickle", 8}}}));
    auto cfg = auth::ClientConfig::make_default();
    cfg.request_delay = std::chrono::nanoseconds(0);
    cfg.max_retries = 0;
    cfg.timeout = std::chrono::seconds(2);
    auto b = http::build_client(cfg);
    ASSERT_TRUE(b);
    auto slow = http::get_following_redirects(*b, url("/late-and-slow"));
    ASSERT_TRUE(slow) << slow.error().fmt();
    EXPECT_EQ(slow->body, "0123456789");
    auto endless = http::get_following_redirects(*b, url("/endless"));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().text(), "body read failed: reading the body timed out after 2000 ms");
}

TEST(BrowserUrls, ResolveLocation) {
    // A bare name replaces the last path segment, a bare query keeps the path, and a leading
    // double slash keeps only the scheme. An empty location gives the current URL without its
    // fragment. If either side cannot be parsed, the location comes back unchanged.
    struct Case {
        const char* current;
        const char* location;
        const char* want;
    } cases[] = {
        {"https://h.example/a/b", "/next?x=1", "https://h.example/next?x=1"},
        {"https://h.example/a/b", "c", "https://h.example/a/c"},
        {"https://h.example/a/b?q=1", "?z=2", "https://h.example/a/b?z=2"},
        {"https://h.example/a/b", "//other.example/p", "https://other.example/p"},
        {"https://h.example/a/b#frag", "", "https://h.example/a/b"},
        {"https://h.example/a/b", "https://x y/not parsed", "https://x y/not parsed"},
        {"not a url", "/rel", "/rel"},
    };
    for (const auto& k : cases) EXPECT_EQ(http::resolve_location(k.current, k.location), k.want) << k.location;
}

TEST(BrowserUrls, FormBodyAndQueryPairs) {
    EXPECT_EQ(http::form_encode({{"a", "a b&c=d"}, {"e", ""}}), "a=a+b%26c%3Dd&e=");
    EXPECT_EQ(http::form_encode({}), "");
    // Pairs keep their order and their duplicates, so callers see both RelayState values. A name
    // without an equals sign gets an empty value, %2F and + are decoded, and the fragment is not
    // part of the last value.
    auto pairs = http::query_pairs("https://h/p?RelayState=a%2Fb+c&x&y=1&RelayState=second#f");
    EXPECT_EQ(pairs, (http::Pairs{{"RelayState", "a/b c"}, {"x", ""}, {"y", "1"}, {"RelayState", "second"}}));
    EXPECT_TRUE(http::query_pairs("::nonsense").empty());
}

TEST(BrowserPauses, BackoffGrowsAndIsCapped) {
    using std::chrono::milliseconds;
    // The pause is the unit times 2 to the power of the attempt, capped at 30 seconds, then varied
    // by up to a quarter either way. Attempt 2 gives 4000 ms, hence 3000 to 5000. Attempt 5 would
    // give 32000, is cut to 30000, and so ranges from 22500 to 37500. Attempt 60 checks that a
    // huge power still ends at the cap.
    struct Case {
        std::uint32_t attempt;
        long lo, hi;
    } cases[] = {{0, 750, 1250}, {1, 1500, 2500}, {2, 3000, 5000}, {5, 22500, 37500}, {60, 22500, 37500}};
    for (const auto& k : cases) {
        // The pause is random within its range, so several draws are taken for each attempt.
        for (int i = 0; i < 20; ++i) {
            auto d = http::backoff_delay(k.attempt, milliseconds(1000)).count();
            EXPECT_GE(d, k.lo) << k.attempt;
            EXPECT_LT(d, k.hi) << k.attempt;
        }
    }
    EXPECT_EQ(http::backoff_delay(3, milliseconds(0)).count(), 0);
}

TEST(BrowserClientBuild, UnreadableExtraRootsFailTheBuild) {
    const char* old = std::getenv("VORNA_CA_BUNDLE");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old only
    // tells whether the variable was set at all.
    std::string saved = old ? old : "";
    ::setenv("VORNA_CA_BUNDLE", "/nonexistent/ca.pem", 1);
    settings::reload();
    auto c = http::build_client(auth::ClientConfig::make_default());
    // The environment is restored before the first ASSERT, because a failing ASSERT leaves the
    // test at once and later tests would inherit the bad path.
    if (old) ::setenv("VORNA_CA_BUNDLE", saved.c_str(), 1); else ::unsetenv("VORNA_CA_BUNDLE");
    settings::reload();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().is(Error::Kind::Network));
    EXPECT_TRUE(c.error().text().starts_with("Failed to build HTTP client: ")) << c.error().text();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(ClientConfigTest, BaseUrlAndDerivedUrls) {
    struct Case {
        const char* given;
        const char* base;
    } cases[] = {
        {"https://p.example", "https://p.example"},   {"https://p.example/", "https://p.example"},
        {"https://p.example///", "https://p.example"}, {"https://p.example/a/b/", "https://p.example/a/b"},
        {"", ""},                                      {"///", ""},
    };
    // Removes the variable for the length of the test, so the 500 ms default checked further down
    // does not depend on the caller's environment.
    test::EnvOverride no_pause_setting("VORNA_SIGNIN_PAUSE_MS", nullptr);
    settings::reload();
    for (const auto& k : cases) {
        // All trailing slashes are removed but a path prefix stays. From "///" the base becomes
        // empty, and the derived URLs are then just their paths.
        auto cfg = auth::ClientConfig::make_default().with_base_url(k.given);
        EXPECT_EQ(cfg.base_url, k.base) << k.given;
        EXPECT_EQ(cfg.acs_url, std::string(k.base) + "/authentication/saml/acs");
        EXPECT_EQ(cfg.sp_metadata_url, std::string(k.base) + "/authentication/saml/metadata");
        EXPECT_EQ(cfg.slo_url, std::string(k.base) + "/authentication/saml/slo");
    }
    auto cfg = auth::ClientConfig::make_default();
    EXPECT_EQ(cfg.base_url, settings::base_url());
    EXPECT_EQ(cfg.user_agents.size(), 3u);
    EXPECT_EQ(cfg.timeout, std::chrono::seconds(30));
    EXPECT_EQ(cfg.request_delay, std::chrono::milliseconds(500));
    EXPECT_EQ(cfg.clock_skew, std::chrono::seconds(300));
    EXPECT_EQ(cfg.max_retries, 3u);
    cfg.max_retries = 7;
    cfg.user_agents = {"x"};
    // Changing the base must keep the other fields, which is why two of them were altered first.
    // The argument is a temporary that ends with this statement, so the result needs its own copy
    // of the text.
    auto rebased = cfg.with_base_url(cfg.base_url + "/");  // the view may point into the record itself
    EXPECT_EQ(rebased.base_url, settings::base_url());
    EXPECT_EQ(rebased.max_retries, 7u);
    EXPECT_EQ(rebased.user_agents, std::vector<std::string>{"x"});
}

// VORNA_SIGNIN_PAUSE_MS sets the pause before each sign-in request; anything but a
// whole number of milliseconds from 0 to a minute is ignored with a warning.
TEST(ClientConfigTest, TheSignInPauseIsASetting) {
    using std::chrono::milliseconds;
    // Both ends of the range are allowed, and leading zeros are fine, so "007" is 7. An empty
    // value counts as unset and gives no warning. Signs, spaces, fractions, units and a number too
    // long for 64 bits fall back to 500 ms with a warning.
    struct Case {
        const char* value;  // nullptr: unset
        milliseconds pause;
        bool warned;
    } cases[] = {
        {nullptr, milliseconds(500), false}, {"", milliseconds(500), false},      {"0", milliseconds(0), false},
        {"1200", milliseconds(1200), false}, {"60000", milliseconds(60000), false}, {"007", milliseconds(7), false},
        {"60001", milliseconds(500), true},  {"-1", milliseconds(500), true},       {"5ms", milliseconds(500), true},
        {" 5", milliseconds(500), true},     {"0.5", milliseconds(500), true},      {"+5", milliseconds(500), true},
        {"99999999999999999999", milliseconds(500), true},
    };
    log::install(log::Level::Warning);
    log::set_level(log::Level::Warning);
    for (const auto& k : cases) {
        test::EnvOverride pause("VORNA_SIGNIN_PAUSE_MS", k.value);
        settings::reload();
        ::testing::internal::CaptureStderr();
        // The reload comes before the capture starts, so the text compared below is what is
        // written while make_default runs. It is compared as a whole, so a second warning would
        // fail the test too.
        const auto cfg = auth::ClientConfig::make_default();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A null pointer must not be streamed as text, so the unset case gets a label for failure
        // messages.
        const char* shown = k.value ? k.value : "<unset>";
        EXPECT_EQ(cfg.request_delay, k.pause) << shown;
        EXPECT_EQ(settings::signin_pause(), k.pause) << shown;
        if (k.warned) {
            EXPECT_EQ(err, "WARNING vorna.settings: VORNA_SIGNIN_PAUSE_MS is not a whole number of milliseconds from "
                           "0 to 60000; the pause before each sign-in request stays 500 ms\n")
                << shown;
        } else {
            EXPECT_EQ(err, "") << shown;
        }
    }
    // The last override has gone out of scope by now, so this drops the value read under it.
    settings::reload();
}

class BrowserTimeouts : public testing::IdpStandinTest {};

TEST_F(BrowserTimeouts, ATimeoutBelowOneSecondCountsAsOneSecond) {
    // The delay of 1.6 seconds lies between the two timeouts tried below: longer than the
    // one-second minimum, shorter than 3.9 seconds.
    standin_->idp_control("script", {{"method", "GET"}, {"path", "/slow"},
                                     {"answers", nlohmann::ordered_json::array({{{"body", "late"}, {"delay", 1.6}}})}});
    auto cfg = auth::ClientConfig::make_default();
    cfg.request_delay = std::chrono::nanoseconds(0);
    cfg.max_retries = 0;
    // A negative timeout is raised to one second, so the request fails while still waiting for the
    // head. That is why the text begins with "Request failed: " and not with the body read
    // message.
    cfg.timeout = std::chrono::milliseconds(-5);
    auto page = http::get_following_redirects(*http::build_client(cfg), standin_->idp() + "/slow");
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().is(Error::Kind::Network));
    EXPECT_TRUE(page.error().text().starts_with("Request failed: ")) << page.error().text();
    cfg.timeout = std::chrono::milliseconds(3900);
    auto waited = http::get_following_redirects(*http::build_client(cfg), standin_->idp() + "/slow");
    ASSERT_TRUE(waited.has_value()) << waited.error().fmt();
    EXPECT_EQ(waited->body, "late");
}

}  // namespace
}  // namespace vorna
