/*
 * Checks how a request becomes a URL, headers and body, and how the answer becomes Json or one
 * kind of Error. The ApiClientCore tests script their answers in memory and read the recorded
 * calls from a Book. The ApiClientWire tests go through the real transport to one Standin server
 * shared by the whole suite, and read that server's request log instead. In both groups the
 * answers have to be scripted before the request is made, and the order of the recorded calls is
 * part of what is checked.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "standin.hpp"
#include "util/log.hpp"
#include "vornavdi/client.hpp"

using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::test::answer;
using vorna::test::FakeTransport;
using vorna::vornavdi::ApiClient;
using Kind = Error::Kind;

namespace {

// Must equal the token that fake_client puts into its session, because the header and into_session
// tests compare against it. The wire server is started with the same token, and error texts are
// searched for it to show that it does not leak.
constexpr const char* TOKEN = "tok-SECRET";

// One response header of a scripted answer.
Json header(const std::string& name, const std::string& value) { return Json::array({Json::array({name, value})}); }

// ---- pure logic over the in-memory transport ---------------------------------------

TEST(ApiClientCore, BaseUrlLosesTrailingSlashesAndPathIsAppendedAsGiven) {
    struct Case {
        const char* base;
        const char* stored;
        const char* url;
    } cases[] = {
        {"https://p.test//", "https://p.test", "https://p.test/api/v4/x"},
        {"https://p.test", "https://p.test", "https://p.test/api/v4/x"},
        {"/", "", "/api/v4/x"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book, c.base);
        EXPECT_EQ(client.base_url(), c.stored);
        book->answers.push_back(answer(200, "{}"));
        ASSERT_TRUE(client.request("GET", "/api/v4/x"));
        EXPECT_EQ(book->calls.at(0).url, c.url);
    }
}

// The headers are compared as ordered lists, so a changed order fails too. The body keeps its keys
// in the order they were written, "b" before "a". One answer is scripted for two requests, so the
// test relies on the fake transport still answering after the first.
TEST(ApiClientCore, HeadersInOrderAndContentTypeOnlyWithABody) {
    std::shared_ptr<FakeTransport::Book> book;
    ApiClient client = vorna::test::fake_client(book);
    book->answers.push_back(answer(200, "{}"));
    Json body = {{"b", 1}, {"a", "x"}};
    ASSERT_TRUE(client.request("POST", "/p", &body));
    ASSERT_TRUE(client.request("GET", "/p"));
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(book->calls[0].headers, (H{{"Accept", "application/json"},
                                         {"Authorization", std::string("Bearer ") + TOKEN},
                                         {"Content-Type", "application/json"}}));
    EXPECT_EQ(book->calls[0].body, R"({"b":1,"a":"x"})");
    EXPECT_EQ(book->calls[1].headers,
              (H{{"Accept", "application/json"}, {"Authorization", std::string("Bearer ") + TOKEN}}));
    EXPECT_FALSE(book->calls[1].body);
    EXPECT_FALSE(book->calls[1].timeout) << "requests use the transport's own timeout";
}

// Status 204 gives null even when a body came along, and a blank body gives null under status 200.
// JSON is tried before the content type is looked at, so {"a":1} labelled text/html is still data
// and not a web page. A bare text is valid JSON as well.
TEST(ApiClientCore, SuccessfulAnswers) {
    struct Case {
        std::uint16_t status;
        const char* content_type;
        const char* body;
        Json expected;
    } cases[] = {
        {204, "application/json", R"({"a":1})", nullptr},
        {200, "", " \n\r\n ", nullptr},
        {200, "application/json", "", nullptr},
        {200, "text/html; charset=utf-8", R"({"a":1})", Json{{"a", 1}}},
        {201, "application/json", "  [1, 2]\n", Json::array({1, 2})},
        {200, "application/json", R"("text")", "text"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers.push_back(answer(c.status, c.body, c.content_type));
        auto r = client.request("GET", "/api/v4/x");
        ASSERT_TRUE(r) << c.body << ": " << r.error().fmt();
        EXPECT_EQ(*r, c.expected) << c.body;
    }
}

// The detail is taken from the first known field that holds a non-empty text: an empty description
// gives way to detail, and the number in message gives way to msg. With no such field the whole
// JSON is written compactly, its keys in the order received. A body that is not JSON is used as
// text, and an empty one is replaced by the method and path.
TEST(ApiClientCore, RefusalsCarryStatusAndTheDetailRules) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* message;
    } cases[] = {
        {404, R"({"description":"","detail":"gone"})", "GET /api/v4/x: gone"},
        {403, R"({"message":5,"msg":"nope"})", "GET /api/v4/x: nope"},
        {401, R"({"description":"first","detail":"second"})", "GET /api/v4/x: first"},
        {500, R"({"b":"x", "a": 1})", R"(GET /api/v4/x: {"b":"x","a":1})"},
        {400, R"([1, "two"])", R"(GET /api/v4/x: [1,"two"])"},
        {404, R"("plain")", R"(GET /api/v4/x: "plain")"},
        {409, "null", "GET /api/v4/x: null"},
        {500, "", "GET /api/v4/x: GET /api/v4/x"},
        {502, " \n ", "GET /api/v4/x:  \xEF\xBF\xBD "},  // the detail is one line: no forged lines
        {503, "<html>down</html>", "GET /api/v4/x: <html>down</html>"},
        {400, R"({"a":1} trailing)", R"(GET /api/v4/x: {"a":1} trailing)"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers.push_back(answer(c.status, c.body, "application/json"));
        auto r = client.request("GET", "/api/v4/x");
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind(), Kind::Http) << c.body;
        EXPECT_EQ(r.error().status(), c.status);
        EXPECT_EQ(r.error().text(), c.message);
        // fmt() puts the status before text(), as in "HTTP 404: GET /api/v4/x: gone", so the two
        // must not be mixed up when messages are compared.
        EXPECT_EQ(r.error().fmt(), fmt::format("HTTP {}: {}", c.status, c.message));
    }
}

// 60000 arrays inside each other could use up the stack of a recursive parser, so the depth is
// limited. Under status 200 this is a parse failure of kind Other, while 500 and 401 stay Http
// errors because the status counts first. The size limit shows that the body of 120000 characters
// is not copied whole into the message.
TEST(ApiClientCore, DeeplyNestedAnswersAreClearErrorsNotCrashes) {
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    struct Case {
        std::uint16_t status;
        Kind kind;
    } cases[] = {{200, Kind::Other}, {500, Kind::Http}, {401, Kind::Http}};
    for (const auto& c : cases) {
        std::shared_ptr<FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers.push_back(answer(c.status, deep, "application/json"));
        auto r = client.get_desktops();
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().kind(), c.kind) << c.status;
        EXPECT_LT(r.error().fmt().size(), 2000u) << c.status;
        if (c.status == 200) EXPECT_NE(r.error().fmt().find("nested deeper than"), std::string::npos) << r.error().fmt();
    }
}

// The three bodies reach the message by different ways: plain text, the detail field, and JSON
// without its closing quote and brace, which is used as text. Each holds 5 MiB and must be cut on
// its way. The limit of 1100 bytes leaves room for the "GET /p: " in front and the mark behind.
TEST(ApiClientCore, LongRefusalDetailsAreCutWithAMark) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"text body", std::string(5 * 1024 * 1024, 'x')},
        {"JSON detail", "{\"detail\":\"" + std::string(5 * 1024 * 1024, 'y') + "\"}"},
        {"unreadable JSON", "{\"detail\":\"" + std::string(5 * 1024 * 1024, 'z')},
    };
    for (const auto& c : cases) {
        std::shared_ptr<FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers.push_back(answer(500, c.body, "application/json"));
        auto r = client.request("GET", "/p");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status(), 500) << c.name;
        EXPECT_LT(r.error().text().size(), 1100u) << c.name;
        EXPECT_NE(r.error().text().find("\u2026 (cut from "), std::string::npos) << c.name;
        EXPECT_TRUE(r.error().text().starts_with("GET /p: ")) << c.name;
    }
}

// The unexpected value means that the transport got no answer at all, so there is no status to
// report. fmt() puts "network: " before the text.
TEST(ApiClientCore, NoAnswerIsANetworkError) {
    std::shared_ptr<FakeTransport::Book> book;
    ApiClient client = vorna::test::fake_client(book);
    book->answers.push_back(std::unexpected(std::string("connection refused")));
    auto r = client.request("GET", "/p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_EQ(r.error().fmt(), "network: Request failed: connection refused");
}

// None of these bodies is JSON, and none passes for a web page: "Text/HTML" differs from text/html
// in case, and "<htm" stops short of a full tag. They end as parse errors that name the path.
TEST(ApiClientCore, NonJsonThatIsNoWebPageIsOther) {
    struct Case {
        const char* content_type;
        const char* body;
    } cases[] = {
        {"text/plain", "plain words"},
        {"Text/HTML", "not a page"},  // the media type is compared as sent
        {"", "<htm"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers.push_back(answer(200, c.body, c.content_type));
        auto r = client.request("GET", "/api/v4/items");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Other) << c.body;
        EXPECT_TRUE(r.error().text().starts_with("Failed to parse JSON from /api/v4/items: ")) << r.error().text();
        // The greater length shows that a reason follows the prefix, without tying the test to the
        // parser's wording.
        EXPECT_GT(r.error().text().size(), std::string("Failed to parse JSON from /api/v4/items: ").size());
        EXPECT_EQ(book->calls.size(), 1u) << "no version probe without a web page";
    }
}

// The probes are the answers to the version requests, in the order they are asked. An absent
// version means that none was found, which differs from an empty text that the platform did send.
// The media_type is the value expected in the error, with parameters and blanks around it removed.
struct PageCase {
    const char* name;
    const char* content_type;
    const char* body;
    std::vector<FakeTransport::Answer> probes;
    std::optional<std::string> version;
    const char* media_type;
};

// An answer counts as a page by its media type or by how its body begins, ignoring leading blanks
// and letter case. Probing stops at the first api_version that is a text, even in a 404 answer or
// when the text is empty. A failed request, an HTML answer, a number or an array moves on to the
// next prefix, and after two misses the version stays absent.
TEST(ApiClientCore, WebPageRunsTheVersionProbe) {
    PageCase cases[] = {
        {"doctype, no version", "text/plain", "  \n<!DOCTYPE html><p>", {std::unexpected(std::string("down")),
         answer(200, "<html>", "text/html")}, std::nullopt, "text/plain"},
        {"v5 answers 404 with a version", "text/html; charset=utf-8", "<p>app</p>",
         {answer(404, R"({"api_version":"5.2"})")}, "5.2", "text/html"},
        {"number passes on, empty text counts", "", "<HTML><body>",
         {answer(200, R"({"api_version":5})"), answer(200, R"({"api_version":""})")}, "", ""},
        {"non-object passes on", " text/html ;x", "x", {answer(200, "[]"), answer(200, R"({"api_version":"6"})")},
         "6", "text/html"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<FakeTransport::Book> book;
        ApiClient client = vorna::test::fake_client(book, "https://p.test/");
        // The page has to be queued before the probe answers, since answers are handed out in the
        // order of the calls.
        book->answers.push_back(answer(200, c.body, c.content_type));
        for (const auto& p : c.probes) book->answers.push_back(p);
        auto r = client.request("GET", "/api/v4/items");
        ASSERT_FALSE(r) << c.name;
        ASSERT_EQ(r.error().kind(), Kind::ApiUnavailable) << c.name;
        const auto* info = r.error().api_unavailable_info();
        // The pointer is read in the lines below, so a null has to end the test here.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->api_version, c.version) << c.name;
        EXPECT_EQ(info->content_type, c.media_type) << c.name;
        EXPECT_EQ(info->base_url, "https://p.test");
        EXPECT_EQ(info->path, "/api/v4/items");
        EXPECT_EQ(info->status, 200);
        EXPECT_EQ(r.error().fmt(), info->message);
        // An empty media type is shown as "unknown content type", so the brackets in the message
        // never hold a blank.
        const std::string head = fmt::format("/api/v4/items returned the VornaVDI web page instead of data (HTTP 200, {}).\n",
                                             *c.media_type ? c.media_type : "unknown content type");
        EXPECT_TRUE(info->message.starts_with(head)) << info->message;
        if (c.version) {
            EXPECT_NE(info->message.find(fmt::format("now runs VornaVDI API {},", *c.version)), std::string::npos);
        } else {
            EXPECT_NE(info->message.find("The API is not answering on this host"), std::string::npos);
            EXPECT_NE(info->message.find("Check https://p.test in a browser"), std::string::npos);
        }
        // The probes: v5 then (when needed) v6, Accept only, no token, 5 seconds each.
        ASSERT_EQ(book->calls.size(), 1 + c.probes.size()) << c.name;
        const char* urls[] = {"https://p.test/api/v5/", "https://p.test/api/v6/"};
        // Call 0 is the request that got the page, so the probes start at 1 and use urls[i - 1].
        // The array has two entries, and a case with more than two probes would read past its end.
        for (std::size_t i = 1; i < book->calls.size(); ++i) {
            const auto& call = book->calls[i];
            EXPECT_EQ(call.method, "GET");
            EXPECT_EQ(call.url, urls[i - 1]);
            EXPECT_EQ(call.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
            EXPECT_EQ(call.timeout, std::chrono::milliseconds(5000));
        }
    }
}

// The client is given up and its session comes back with token and user name unchanged. The SAML
// error is of kind Auth but carries neither a code nor a correlation id, so callers have to expect
// both to be absent.
TEST(ApiClientCore, IntoSessionAndSamlResponseMissing) {
    std::shared_ptr<FakeTransport::Book> book;
    Session s = ApiClient::into_session(vorna::test::fake_client(book));
    EXPECT_EQ(s.token, TOKEN);
    EXPECT_EQ(s.username, "user");

    Error e = vorna::vornavdi::saml_response_missing();
    ASSERT_EQ(e.kind(), Kind::Auth);
    EXPECT_EQ(e.fmt(), "Could not extract SAMLResponse field from page");
    EXPECT_FALSE(e.auth_failure()->code);
    EXPECT_FALSE(e.auth_failure()->correlation_id);
}

// ---- against the stand-in platform ---------------------------------------------------

class ApiClientWire : public ::testing::Test {
protected:
    // One server is started for the whole suite. release() hands it to a plain static pointer, so
    // TearDownTestSuite has to delete it. The extra host name lets the redirect test reach the
    // same server under a second origin.
    static void SetUpTestSuite() {
        vorna::test::trust_shared_ca();
        vorna::test::Standin::Options o;
        o.alt_hosts = {"localhost"};
        o.tokens = {TOKEN};
        server = vorna::test::Standin::start(o).release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Clears what earlier tests left behind, so that log sizes and indices count only the requests
    // of the current test.
    void SetUp() override { server->reset(); }

    // ASSERT_TRUE returns without a value and so does not compile in a function that returns a
    // client, which is why EXPECT_TRUE is used here.
    static ApiClient client(const std::string& base) {
        auto c = ApiClient::make(Session{TOKEN, "user", {}}, base);
        EXPECT_TRUE(c) << c.error().fmt();
        return std::move(*c);
    }
    static ApiClient client() { return client(server->origin()); }

    static inline vorna::test::Standin* server = nullptr;
};

// Looks at the request as the server received it. header_values gives every value of a header, so
// comparing with a list of one also catches a header that was sent twice.
TEST_F(ApiClientWire, SendsAcceptBearerAndJsonBodyButNoCookie) {
    server->script("PUT", "/api/v4/w", Json::array({{{"json", {{"ok", true}}}}}));
    server->script("GET", "/api/v4/r", Json::array({{{"status", 204}}}));
    ApiClient c = client();
    Json body = {{"name", "x"}, {"n", 2}};
    auto put = c.request("PUT", "/api/v4/w", &body);
    ASSERT_TRUE(put) << put.error().fmt();
    EXPECT_EQ(*put, (Json{{"ok", true}}));
    auto get = c.request("GET", "/api/v4/r");
    ASSERT_TRUE(get) << get.error().fmt();
    EXPECT_TRUE(get->is_null());

    Json log = server->log();
    ASSERT_EQ(log.size(), 2u);
    using vorna::test::header_values;
    EXPECT_EQ(log[0]["method"], "PUT");
    EXPECT_EQ(log[0]["body"], R"({"name":"x","n":2})");
    EXPECT_EQ(header_values(log[0], "Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(header_values(log[0], "Authorization"), std::vector<std::string>{std::string("Bearer ") + TOKEN});
    EXPECT_EQ(header_values(log[0], "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(header_values(log[1], "Content-Type").empty());
    EXPECT_EQ(log[1]["body"], "");
    for (const auto& entry : log) EXPECT_TRUE(header_values(entry, "Cookie").empty());
}

// The detail rules of the in-memory test hold over a real connection too. Each status has its own
// path, which keeps the scripts apart.
TEST_F(ApiClientWire, RefusalsKeepThePlatformStatusAndDetail) {
    struct Case {
        int status;
        Json body;
        const char* message;
    } cases[] = {
        {401, {{"description", "Token expired"}}, "GET /api/v4/s401: Token expired"},
        {403, {{"msg", "Forbidden here"}}, "GET /api/v4/s403: Forbidden here"},
        {404, {{"detail", "No such desktop"}}, "GET /api/v4/s404: No such desktop"},
        {500, {{"error", "boom"}}, R"(GET /api/v4/s500: {"error":"boom"})"},
    };
    ApiClient c = client();
    for (const auto& x : cases) {
        const std::string path = fmt::format("/api/v4/s{}", x.status);
        server->script("GET", path, Json::array({{{"status", x.status}, {"json", x.body}}}));
        auto r = c.request("GET", path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Http);
        EXPECT_EQ(r.error().status(), x.status);
        EXPECT_EQ(r.error().text(), x.message);
        // Error texts may end up in logs or on a terminal, so the token must not appear in them.
        EXPECT_EQ(r.error().fmt().find(TOKEN), std::string::npos);
    }
}

// The body can only be parsed as JSON once the transport has undone the encoding, so a successful
// request already proves the decoding.
TEST_F(ApiClientWire, CompressedBodiesAreDecoded) {
    ApiClient c = client();
    for (const char* enc : {"gzip", "deflate"}) {
        const std::string path = std::string("/api/v4/enc-") + enc;
        server->script("GET", path, Json::array({{{"json", {{"enc", enc}}}, {"encoding", enc}}}));
        auto r = c.request("GET", path);
        ASSERT_TRUE(r) << enc << ": " << r.error().fmt();
        EXPECT_EQ((*r)["enc"], enc);
    }
}

// The v5 answer is held back for 7 seconds while a probe waits 5, so the client has to give up on
// it and ask v6. The test therefore takes at least 5 seconds. The log still shows three requests,
// because the v5 probe was sent even though its answer came too late.
TEST_F(ApiClientWire, WebPageProbeTimeoutPassesOnToTheNextPrefix) {
    server->script("GET", "/api/v4/desk", Json::array({{{"body", "<!doctype html><title>VornaVDI</title>"},
                                                          {"headers", header("Content-Type", "text/html")}}}));
    server->script("GET", "/api/v5/", Json::array({{{"delay", 7}, {"json", {{"api_version", "5"}}}}}));
    server->script("GET", "/api/v6/", Json::array({{{"json", {{"api_version", "6.0"}}}}}));
    auto r = client().request("GET", "/api/v4/desk");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), Kind::ApiUnavailable);
    EXPECT_EQ(r.error().api_unavailable_info()->api_version, "6.0");
    Json log = server->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["path"], "/api/v5/");
    EXPECT_EQ(log[2]["path"], "/api/v6/");
    EXPECT_TRUE(vorna::test::header_values(log[2], "Authorization").empty()) << "the probe carries no token";
}

// A blank inside the method would break up the request line. The method is refused before anything
// is sent: the error is of kind Network, yet the server's log stays empty.
TEST_F(ApiClientWire, InvalidMethodNeverReachesTheNetwork) {
    auto r = client().request("GE T", "/api/v4/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_EQ(r.error().text(), "Request failed: invalid HTTP method");
    EXPECT_TRUE(server->log().empty());
}

// Calls the transport directly, where an error is a plain string and not yet an Error. The limit
// of 300 ms runs out well before the answer, which is held back for 3 seconds.
TEST_F(ApiClientWire, TransportTimeoutIsAnErrorText) {
    server->script("GET", "/slow", Json::array({{{"delay", 3}, {"json", Json::object()}}}));
    auto t = vorna::vornavdi::BlockingTransport::make();
    ASSERT_TRUE(t) << t.error();
    auto r = (*t)->send("GET", server->origin() + "/slow", {}, nullptr, std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    // The first letter is left out so that both "Timed out" and "timed out" match.
    EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
}

// The delay of 0.2 seconds makes the six requests overlap, so one client really is used by several
// threads at the same time. The threads only count successes in an atomic, and the check is made
// after they have ended.
TEST_F(ApiClientWire, ConcurrentRequestsOnOneClient) {
    server->script("GET", "/api/v4/c", Json::array({{{"delay", 0.2}, {"json", {{"n", 1}}}}}));
    ApiClient c = client();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            if (auto r = c.request("GET", "/api/v4/c"); r && (*r)["n"] == 1) ++ok;
        });
    }
    // The threads hold references to c and ok, so they must all have ended before the count is
    // read and before those two go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
}

TEST_F(ApiClientWire, ClientsOfOneProcessShareOneConnection) {
    // A command makes a new client for every call; all of them go over one connection.
    server->script("GET", "/api/v4/n", Json::array({{{"json", {{"n", 1}}}}}));
    for (int i = 0; i < 4; ++i) {
        ApiClient c = client();
        auto r = c.request("GET", "/api/v4/n");
        ASSERT_TRUE(r) << r.error().fmt();
    }
    // Each client is gone at the end of its pass through the loop. Four requests over a single
    // connection therefore show that the connection outlives the client that opened it.
    EXPECT_EQ(server->log().size(), 4u);
    EXPECT_EQ(server->control("connections").size(), 1u) << server->control("connections").dump();
}

// A blank in the path is not escaped for the caller but refused as a malformed URL. The second
// answer is 1024 bytes repeated 66560 times, which makes 65 MiB, just over the limit. Blanks
// shrink to very little under gzip, so the limit has to count the decoded bytes and not those
// received.
TEST_F(ApiClientWire, MalformedUrlsAndOversizedAnswersAreClearErrors) {
    auto blank = client().request("GET", "/api/v4/category/a b");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), Kind::Network);
    EXPECT_TRUE(blank.error().text().starts_with("Request failed: malformed URL: ")) << blank.error().text();
    server->script("GET", "/api/v4/big",
                   Json::array({{{"body", std::string(1024, ' ')}, {"repeat", 65 * 1024}, {"encoding", "gzip"}}}));
    auto big = client().request("GET", "/api/v4/big");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "Request failed: the answer is larger than 64 MiB");
    EXPECT_EQ(server->log().size(), 1u) << "the malformed URL never reached the server";
}

TEST_F(ApiClientWire, AForkedChildOpensItsOwnConnection) {
    // A child made by fork() inherits the pooled connection; writing to it from both
    // processes would tangle one TLS stream, so the child must connect anew.
    server->script("GET", "/api/v4/n", Json::array({{{"json", {{"n", 1}}}}}));
    ASSERT_TRUE(client().request("GET", "/api/v4/n"));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running test teardown or static destructors, which belong to
    // the parent. A failed check inside the child would not reach the parent's results, so the
    // outcome travels in the exit code.
    if (child == 0) _exit(client().request("GET", "/api/v4/n") ? 0 : 1);
    int status = 0;
    // Waiting here fixes the order of the log: parent, child, parent. The index checks below
    // depend on it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto again = client().request("GET", "/api/v4/n");
    ASSERT_TRUE(again) << again.error().fmt();
    Json log = server->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[1]["connection"], log[0]["connection"]) << "the child used the parent's connection";
    EXPECT_EQ(log[2]["connection"], log[0]["connection"]) << "the parent keeps its own";
}

// Redirects: the token stays with its origin and https never becomes http.
TEST_F(ApiClientWire, RedirectsKeepTheTokenWithItsOriginAndNeverDowngrade) {
    // This is the same server under another host name. That makes it a different origin, although
    // its log shows both requests.
    const std::string other = server->origin_as("localhost");
    // Cuts off the five letters of "https" and puts "http" in their place, keeping host and port.
    const std::string plain = "http" + server->origin().substr(5);
    struct Case {
        const char* name;
        std::string method;
        int status;
        std::string location;
        bool ok;
        std::string target_method;  // empty: the target must not be asked at all
        bool token_at_target;
        bool body_at_target;
    } cases[] = {
        {"same origin keeps the token", "GET", 302, server->origin() + "/api/v4/t1", true, "GET", true, false},
        {"relative location", "GET", 301, "/api/v4/t2", true, "GET", true, false},
        {"other host name drops the token", "GET", 302, other + "/api/v4/t3", true, "GET", false, false},
        {"307 keeps method and body, drops the token", "PUT", 307, other + "/api/v4/t4", true, "PUT", false, true},
        {"303 turns into GET", "PUT", 303, "/api/v4/t5", true, "GET", true, false},
        {"https to http is refused", "GET", 302, plain + "/api/v4/t6", false, "", false, false},
    };
    ApiClient c = client();
    Json body = {{"k", "v"}};
    for (const auto& x : cases) {
        // The cases share the path /api/v4/from and read the log by index, so scripts and log have
        // to start empty each time.
        server->reset();
        // Scripts and log entries use paths without an origin, while a location may be a full URL.
        // Cutting at "/api/v4/" gives "/api/v4/t1" for the first case and leaves the relative
        // "/api/v4/t2" as it is.
        const std::string target = x.location.substr(x.location.find("/api/v4/"));
        server->script(x.method, "/api/v4/from",
                       Json::array({{{"status", x.status}, {"headers", header("Location", x.location)}}}));
        server->script(x.target_method.empty() ? "GET" : x.target_method, target,
                       Json::array({{{"json", {{"at", "target"}}}}}));
        auto r = c.request(x.method, "/api/v4/from", x.method == "GET" ? nullptr : &body);
        Json log = server->log();
        // The first request is still logged here, because the refusal comes only after the
        // redirect has been received. One entry means that it was not followed.
        if (!x.ok) {
            ASSERT_FALSE(r) << x.name;
            EXPECT_EQ(r.error().kind(), Kind::Network) << x.name;
            EXPECT_EQ(r.error().text().find(TOKEN), std::string::npos);
            EXPECT_EQ(log.size(), 1u) << x.name << ": the plain-http URL was asked";
            continue;
        }
        ASSERT_TRUE(r) << x.name << ": " << r.error().fmt();
        EXPECT_EQ((*r)["at"], "target") << x.name;
        ASSERT_EQ(log.size(), 2u) << x.name;
        EXPECT_EQ(log[1]["method"], x.target_method) << x.name;
        EXPECT_EQ(log[1]["path"], target) << x.name;
        // Compares two truth values, so the case fails both when a token is sent to another origin
        // and when it is missing at its own.
        EXPECT_EQ(vorna::test::header_values(log[1], "Authorization").empty(), !x.token_at_target) << x.name;
        EXPECT_EQ(log[1]["body"] == R"({"k":"v"})", x.body_at_target) << x.name;
        // When 303 turns the PUT into a GET, the body is dropped, and the Content-Type that
        // described it has to go as well.
        if (!x.body_at_target) EXPECT_TRUE(vorna::test::header_values(log[1], "Content-Type").empty()) << x.name;
    }
}

// The location points back at itself, so only the limit ends the chain. The log holds the first
// request plus MAX_REDIRECTS followed ones, and the next redirect becomes the error.
TEST_F(ApiClientWire, EndlessRedirectsEndAsNetworkError) {
    server->script("GET", "/api/v4/loop", Json::array({{{"status", 302}, {"headers", header("Location", "/api/v4/loop")}}}));
    auto r = client().request("GET", "/api/v4/loop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_EQ(server->log().size(), 1u + vorna::vornavdi::BlockingTransport::MAX_REDIRECTS);
}

}  // namespace
