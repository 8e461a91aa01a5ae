// The identity-provider sign-in against the stand-in identity provider and the
// platform's SAML side.
#include "auth/signin.hpp"
#include "vornavdi/saml_login.hpp"

#include <gtest/gtest.h>

#include "idp_standin.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace vorna::auth {
namespace {

using json = nlohmann::ordered_json;

const std::string kTenant = "/5f0c7b2e-8d1a-4c3e-9b6f-2a7d4e1c9b00";
const std::string kUser = "alice@nordel.example";
const std::string kPassword = "Correct-Horse-9";

// The helpers are static and work on the inherited standin_, so its request log and its options
// carry over from one sign-in to the next within a test. A test with several sign-ins calls
// standin_->reset() wherever it needs an empty log or the default behaviour again.
class SignIn : public testing::IdpStandinTest {
protected:

    static ClientConfig config() {
        auto cfg = ClientConfig::make_default();
        // Only the pause between requests is changed; the addresses stay as make_default() gives
        // them.
        cfg.request_delay = std::chrono::nanoseconds(0);
        return cfg;
    }
    // A sign-in on a client whose retry back-off is shortened.
    static Result<IdpSession> sign_in(const std::string& user = kUser, const std::string& password = kPassword) {
        auto cfg = config();
        auto client = http::build_client(cfg);
        // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a
        // function that returns a Result.
        EXPECT_TRUE(client.has_value());
        client->backoff_unit = std::chrono::milliseconds(1);
        return saml_login(*client, cfg, user, password);
    }
    // The options hold for the sign-ins that follow, until reset() puts the defaults back. Call it
    // after reset(), never before.
    static void configure(const json& options) { standin_->idp_control("configure", options); }
    // Used where the response is altered or written by the test.
    // AcsStepOnPagesWithoutActionOrRelayState needs the platform to accept a hand-made response
    // with an empty RelayState.
    static void lenient_platform() { standin_->platform_control("saml_mode", {{"mode", "cookie"}, {"lenient", true}}); }

    // Matches the start of the path, and the logged path includes the query, so
    // "/common/GetCredentialType" also finds "/common/GetCredentialType?mkt=en-US". The copies
    // keep the order of the log, so index 0 is the earliest request.
    static std::vector<json> idp_requests(const std::string& method, const std::string& path_prefix) {
        std::vector<json> out;
        for (auto& r : standin_->idp_log()) {
            if (r["method"] == method && r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
        }
        return out;
    }
    // Compares names exactly, case included, and returns the first match. A missing header gives
    // nullopt, which callers turn into "" with value_or so that a search in it fails as an
    // ordinary expectation.
    static std::optional<std::string> header(const json& request, const std::string& name) {
        for (auto& h : request["headers"]) {
            if (h[0] == name) return h[1].get<std::string>();
        }
        return std::nullopt;
    }
};

TEST_F(SignIn, SignsInAndReadsTheAssertion) {
    // Taken before the sign-in, so the lifetime measured below also contains the time the sign-in
    // took. The expected value is 28800 + 300 + 3 = 29103 s, and the tolerance of 3 s has to cover
    // that time and the cut to whole seconds.
    auto before = types::now_utc();
    // Goes through login(), which is given a configuration and no client, so the shortened
    // back-off of sign_in() does not apply here.
    auto session = login(kUser, kPassword, config());
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result. The same pattern is used throughout.
    ASSERT_TRUE(session.has_value()) << session.error().fmt();
    const auto& u = session->user_info;
    EXPECT_EQ(u.username, kUser);
    EXPECT_EQ(u.display_name, "Alice Serra");
    EXPECT_EQ(u.email, "alice.serra@nordel.example");
    EXPECT_EQ(u.given_name, "Alice");
    EXPECT_EQ(u.family_name, "Serra");
    EXPECT_EQ(u.organization, std::nullopt) << "an empty claim counts as missing";
    EXPECT_EQ(u.role, "Teaching staff");
    // The session ends at the assertion's SessionNotOnOrAfter (8 h 5 min 3 s ahead).
    auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(session->expires_at - before).count();
    EXPECT_NEAR(static_cast<double>(lifetime), 8 * 3600 + 5 * 60 + 3, 3);

    // The login page is fetched twice: at the end of the platform's redirect, and again.
    EXPECT_EQ(idp_requests("GET", kTenant + "/saml2").size(), 2u);

    // The user-name check, byte for byte.
    auto check = idp_requests("POST", "/common/GetCredentialType");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0]["path"], "/common/GetCredentialType?mkt=en-US");
    std::string body = check[0]["body"];
    auto flow = json::parse(body)["flowToken"].get<std::string>();
    EXPECT_EQ(body, R"({"username":"alice@nordel.example","isOtherIdpSupported":true,"checkPhones":false,)"
                    R"("isRemoteNGCSupported":true,"isCookieBannerShown":false,"isFidoSupported":true,)"
                    R"("originalRequest":"","country":"ES","forceotclogin":false,"isExternalFederationDisallowed":false,)"
                    R"("isRemoteConnectSupported":false,"federationFlags":0,"isSignup":false,"flowToken":")" +
                        flow + R"(","isAccessPassSupported":true})");

    // The password form, byte for byte: flow token twice, user name twice.
    auto post = idp_requests("POST", kTenant + "/login");
    ASSERT_EQ(post.size(), 1u);
    std::string form = post[0]["body"];
    // query_pairs takes an address, so the form body is hung behind a dummy one. It returns
    // decoded pairs in the order sent, which lets the checks below go by index: 3 is flowToken, 7
    // is type and 8 is PPFT.
    auto pairs = http::query_pairs("https://x/?" + form);
    ASSERT_EQ(pairs.size(), 9u);
    std::vector<std::string> names;
    for (auto& [n, v] : pairs) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"login", "loginfmt", "passwd", "flowToken", "canary", "ctx",
                                               "hpgrequestid", "type", "PPFT"}));
    EXPECT_TRUE(form.starts_with("login=alice%40nordel.example&loginfmt=alice%40nordel.example&passwd=Correct-Horse-9&flowToken="))
        << form;
    EXPECT_EQ(pairs[3].second, pairs[8].second);
    // The variable flow holds the token sent with the user-name check. The form must carry another
    // one, the token that came back in the answer to that check; posting the first token again
    // would fail here.
    EXPECT_NE(pairs[3].second, flow) << "the flow token of GetCredentialType is used";
    EXPECT_EQ(pairs[7].second, "11");
    EXPECT_EQ(header(post[0], "Content-Type"), "application/x-www-form-urlencoded");
    // The esctx cookie has to come back with the form, which shows that the client keeps cookies
    // between the login page and the post.
    EXPECT_NE(header(post[0], "Cookie").value_or("").find("esctx="), std::string::npos);

    // The stay-signed-in answer.
    auto kmsi = idp_requests("POST", "/kmsi");
    ASSERT_EQ(kmsi.size(), 1u);
    EXPECT_TRUE(kmsi[0]["body"].get<std::string>().starts_with("LoginOptions=3&type=28&ctx=rQ"));

    // The platform got the response and its own cookie back from the same store.
    json acs;
    // Keeps the last matching request. If there is none, acs stays null and the assertion after
    // the loop ends the test; reading a string from it would otherwise throw.
    for (auto& r : standin_->platform_log()) {
        if (r["path"] == "/authentication/saml/acs") acs = r;
    }
    ASSERT_FALSE(acs.is_null());
    EXPECT_TRUE(acs["body"].get<std::string>().starts_with("SAMLResponse=")) << acs["body"];
    EXPECT_NE(acs["body"].get<std::string>().find("&RelayState="), std::string::npos);
    EXPECT_NE(header(acs, "Cookie").value_or("").find("vornavdi_saml="), std::string::npos);
}

TEST_F(SignIn, RefusedSignInsTellWhy) {
    // The code is what the error must carry apart from its text. It is nullopt where the refusal
    // comes without an AADSTS code.
    struct Case {
        json options;
        std::string user;
        std::string message;
        std::optional<std::string> code;
    };
    std::vector<Case> cases = {
        {{{"password_error", "config"}}, kUser,
         "Invalid username or password \u2014 check NORDEL_USERNAME / NORDEL_PASSWORD (AADSTS50126)", "AADSTS50126"},
        {{{"password_error", "trace"}}, kUser, "Azure authentication error AADSTS50126", "AADSTS50126"},
        {{{"password_error", "inline"}}, kUser, "Invalid username or password", std::nullopt},
        {{{"password_error", "config"}, {"error_code", "50053"}}, kUser,
         "Account locked \u2014 too many failed sign-in attempts (AADSTS50053)", "AADSTS50053"},
        {json::object(), "nobody@nordel.example", "User not found (IfExistsResult=1)", std::nullopt},
    };
    for (const auto& k : cases) {
        // The reset has to come first: it also drops options, so after configure() it would wipe
        // those of the case.
        standin_->reset();
        configure(k.options);
        auto s = sign_in(k.user, "wrong password");
        ASSERT_FALSE(s.has_value()) << k.message;
        // Fatal, because auth_failure() is dereferenced below and is meant for errors of this
        // kind.
        ASSERT_TRUE(s.error().is(Error::Kind::Auth)) << s.error().fmt();
        EXPECT_EQ(s.error().fmt(), k.message);
        EXPECT_EQ(s.error().auth_failure()->code, k.code);
        auto corr = s.error().auth_failure()->correlation_id;
        ASSERT_TRUE(corr.has_value());
        EXPECT_EQ(corr->size(), 36u) << "the attempt's correlation id";
        // The text that was tried as the password must not turn up in the message.
        EXPECT_EQ(s.error().fmt().find("wrong password"), std::string::npos);
    }
}

TEST_F(SignIn, PasswordIsNeverPostedOutsideHttps) {
    // The option replaces the address that the login page gives for its password form.
    configure({{"url_post", "http://localhost:9/common/login"}});
    auto s = sign_in();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().is(Error::Kind::LoginFlow));
    EXPECT_EQ(s.error().fmt(), "Refusing to send the password to a non-https address: http://localhost:9/common/login");
    // Also shows that the client does not fall back to the usual form address once it has refused
    // the one from the page.
    EXPECT_TRUE(idp_requests("POST", kTenant + "/login").empty());
}

TEST_F(SignIn, OnlyTheIdentityProvidersOwnOriginCounts) {
    const std::string idp = standin_->idp();  // https://localhost:PORT
    const std::string port = idp.substr(idp.rfind(':') + 1);
    // Pages of the platform whose address names the identity provider's host.
    for (const std::string path : {"/localhost/login", "/login?localhost"}) {
        // Both addresses contain "localhost", one in the path and one in the query. A check that
        // searched the whole address for the host name would take either for the login page; only
        // a comparison of origins turns them down.
        const std::string url = standin_->platform() + path;
        standin_->reset();
        // The first step of the sign-in is answered with a redirect to that page. The header list
        // is built with json::array because nlohmann::json would turn plain nested braces of
        // [name, value] into an object.
        standin_->platform_control("script", {{"method", "GET"},
                                              {"path", "/authentication/saml/login?provider=saml"},
                                              {"answers", json::array({{{"status", 302},
                                                                        {"headers", json::array({json::array({"Location", url})})}}})}});
        // Two answers are set up so that a second fetch, if the client made one, would be served
        // as well and show in the count below.
        standin_->platform_control("script", {{"method", "GET"},
                                              {"path", path},
                                              {"answers", json::array({{{"body", "<html>look-alike</html>"}},
                                                                       {{"body", "<html>look-alike</html>"}}})}});
        auto s = sign_in();
        ASSERT_FALSE(s.has_value()) << url;
        EXPECT_TRUE(s.error().is(Error::Kind::LoginFlow)) << s.error().fmt();
        // The message drops the query. For "/login?localhost" the cut leaves "/login"; for
        // "/localhost/login" find returns npos and substr keeps the whole address.
        EXPECT_EQ(s.error().fmt(), "Expected redirect to Azure login, got: " + url.substr(0, url.find('?')));
        EXPECT_TRUE(standin_->idp_log().empty());
        int fetched = 0;
        // The logged path includes the query, so the comparison with the whole of path counts just
        // the fetches of this page and not the first step of the sign-in.
        for (auto& r : standin_->platform_log()) fetched += r["path"] == path;
        EXPECT_EQ(fetched, 1) << "reached by the redirect, and not asked for as the login page";
    }
    // The password form's address must be the identity provider's origin too; a
    // path given by the page cannot move it elsewhere either.
    const std::pair<std::string, std::string> targets[] = {
        {"https://localhost:1/common/login", "https://localhost:1/common/login"},
        {standin_->platform() + "/localhost/login", standin_->platform() + "/localhost/login"},
        {"@127.0.0.1:1/login", "https://127.0.0.1:1/login"},  // the origin becomes a user name
        {"https://localhost." + port + ".example/login", "https://localhost." + port + ".example/login"},
    };
    for (const auto& [url_post, target] : targets) {
        standin_->reset();
        configure({{"url_post", url_post}});
        auto s = sign_in();
        ASSERT_FALSE(s.has_value()) << url_post;
        EXPECT_TRUE(s.error().is(Error::Kind::LoginFlow)) << s.error().fmt();
        EXPECT_EQ(s.error().fmt(), "Refusing to send the password to an address outside " + idp + ": " + target);
        EXPECT_TRUE(idp_requests("POST", kTenant + "/login").empty());
        // The second target lies on the platform itself, so the platform's log has to be free of
        // posts too. It is also the log where a post of the SAML response would appear.
        for (auto& r : standin_->platform_log()) EXPECT_NE(r["method"], "POST") << "nothing posted";
    }
    // A host name in capitals is the same origin.
    standin_->reset();
    configure({{"url_post", "https://LOCALHOST:" + port + kTenant + "/login"}});
    auto same = sign_in();
    EXPECT_TRUE(same.has_value()) << same.error().fmt();
}

TEST_F(SignIn, SamlResponseIsPostedOverHttpsOnly) {
    lenient_platform();
    // The option replaces the address of the form that carries the SAML response. The sign-in
    // therefore gets past the password and fails at the last step.
    configure({{"acs_action", "http://127.0.0.1:1/authentication/saml/acs"}});
    auto s = sign_in();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().is(Error::Kind::LoginFlow)) << s.error().fmt();
    EXPECT_EQ(s.error().fmt(),
              "Refusing to post the SAML response to a non-https address: http://127.0.0.1:1/authentication/saml/acs");
    // The platform's own sign-in has to refuse the same address with the same words. There is no
    // reset in between, so the option set above still applies to this second run.
    auto platform = vornavdi::saml_login_with(config(), kUser, kPassword, std::nullopt);
    ASSERT_FALSE(platform.has_value());
    EXPECT_EQ(platform.error().fmt(), s.error().fmt());
    for (auto& r : standin_->platform_log()) EXPECT_NE(r["method"], "POST") << "nothing posted";
}

TEST_F(SignIn, LargeHostilePagesAreReadInTimeOrRefused) {
    // 3 MB of tags that never close, nested ever deeper, after every page: read
    // in linear time all the way to the assertion.
    configure({{"padding_bytes", 3 << 20}, {"hops", {"kmsi", "form", "post_params"}}});
    // The padding is 3 << 20 = 3145728 bytes, below the limit of 4194304 that the second half
    // checks. The three hops put further padded pages between the password and the assertion, so
    // the reading of those is covered as well.
    auto padded = sign_in();
    ASSERT_TRUE(padded.has_value()) << padded.error().fmt();
    EXPECT_EQ(padded->user_info.username, kUser);
    // Past 4 MB a page is not read at all.
    standin_->reset();
    configure({{"padding_bytes", 5 << 20}});
    // 5 << 20 = 5242880 bytes of padding is past the limit already on the login page, so the
    // sign-in ends before the password form is posted.
    auto large = sign_in();
    ASSERT_FALSE(large.has_value());
    EXPECT_TRUE(large.error().is(Error::Kind::LoginPage)) << large.error().fmt();
    EXPECT_TRUE(large.error().fmt().starts_with("Sign-in page too large: ")) << large.error().fmt();
    // The size in front of this text is left open, because the page's own markup adds to the
    // padding.
    EXPECT_NE(large.error().fmt().find(" bytes (at most 4194304) from " + standin_->idp() + "/"), std::string::npos)
        << large.error().fmt();
    EXPECT_TRUE(idp_requests("POST", kTenant + "/login").empty());
}

TEST_F(SignIn, InterruptsAndIntermediatePages) {
    // Two interrupts: the second GET re-fetches once, then the login page comes.
    configure({{"bsso", 2}, {"hops", {"post_params", "form", "kmsi"}}, {"encoding", "br"}});
    auto s = sign_in();
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_EQ(idp_requests("GET", kTenant + "/saml2").size(), 3u);
    // A round asks for the page first and for its urlPost only if the page is still an interrupt.
    // Here the third GET already brings the login page, so /reprocess is not reached.
    EXPECT_EQ(idp_requests("GET", kTenant + "/reprocess").size(), 0u);

    auto verify = idp_requests("POST", kTenant + "/appverify");
    // Each of the three hops must be answered exactly once: /appverify, /resume and /kmsi.
    ASSERT_EQ(verify.size(), 1u);
    auto fields = http::query_pairs("https://x/?" + verify[0]["body"].get<std::string>());
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0].first, "ctx");
    // 14 and true go out as bare form text, without JSON quotes.
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"iRemainingDays", "14"}));
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"fSkipRegistration", "true"}));
    auto resume = idp_requests("POST", kTenant + "/resume");
    ASSERT_EQ(resume.size(), 1u);
    // The address of this form has a query of its own. It must stay in the address and not move
    // into the posted fields.
    EXPECT_EQ(resume[0]["path"], kTenant + "/resume?app=vorna&step=2");
    EXPECT_TRUE(resume[0]["body"].get<std::string>().starts_with("code=AQ")) << resume[0]["body"];
    EXPECT_EQ(idp_requests("POST", "/kmsi").size(), 1u);
}

TEST_F(SignIn, PersistentInterruptIsRefetchedThreeTimes) {
    // 100 is far more than the client's GETs in this test, 5 of the page and 3 of /reprocess, so
    // the interrupt never gives way and the limit on rounds ends the sign-in.
    configure({{"bsso", 100}});
    auto s = sign_in();
    ASSERT_FALSE(s.has_value());
    // Two GETs, then three rounds of a GET of the page and a GET of its urlPost.
    EXPECT_EQ(idp_requests("GET", kTenant + "/saml2").size(), 5u);
    EXPECT_EQ(idp_requests("GET", kTenant + "/reprocess").size(), 3u);
}

TEST_F(SignIn, PagesThatNeverEndStopAfterFifteenHops) {
    configure({{"kmsi_forever", true}, {"encoding", "gzip"}});
    auto s = sign_in();
    ASSERT_FALSE(s.has_value());
    ASSERT_TRUE(s.error().is(Error::Kind::Auth));
    // The error names the address of the page it was left with. The same endless loop met through
    // the platform sign-in gives another text, which FailuresNameWhatWasMissing checks.
    EXPECT_EQ(s.error().fmt(), "Unexpected post-login URL: " + standin_->idp() + "/kmsi");
    EXPECT_TRUE(s.error().auth_failure()->correlation_id.has_value());
    // Fifteen posts are made; the page that answers the last one is not answered any more.
    EXPECT_EQ(idp_requests("POST", "/kmsi").size(), 15u);
}

TEST_F(SignIn, TransportTroubleOnTheWay) {
    // Two gateway errors on the user-name check are retried away.
    standin_->idp_control("fault", {{"method", "POST"}, {"path", "/common/GetCredentialType"},
                                    {"answers", {{{"status", 502}}, {{"status", 504}}}}});
    auto ok = sign_in();
    ASSERT_TRUE(ok.has_value()) << ok.error().fmt();
    // The 502, the 504 and the attempt that succeeded. The faults are used up one by one, so the
    // third request meets the normal answer.
    EXPECT_EQ(idp_requests("POST", "/common/GetCredentialType").size(), 3u);

    struct Case {
        std::string method, path;
        json answer;
        std::string message;
        Error::Kind kind;
    };
    // Each fault is queued once. A client that repeated the request after the 429, the 403 or the
    // unreadable body would meet the normal answer and sign in, so these rows also fix that such
    // answers are not retried.
    std::vector<Case> cases = {
        {"GET", kTenant + "/saml2", {{"status", 429}, {"headers", {{"Retry-After", "30"}}}},
         "Rate limited; retry after 30s", Error::Kind::RateLimited},
        {"POST", kTenant + "/login", {{"status", 403}, {"headers", {{"Server", "cloudflare"}}}}, "WAF blocked (HTTP 403)",
         Error::Kind::WafBlocked},
        {"POST", "/common/GetCredentialType", {{"status", 200}, {"body", "<html>busy</html>"}},
         "Failed to parse GetCredentialType response: ", Error::Kind::LoginPage},
        {"POST", kTenant + "/login", {{"status", 302}, {"headers", {{"Location", kTenant + "/login"}}}},
         "too many redirects: ", Error::Kind::TooManyRedirects},
    };
    for (auto& k : cases) {
        standin_->reset();
        // Header lists are arrays of [name, value] pairs.
        if (k.answer.contains("headers")) {
            // nlohmann::json makes an object of a braced list whose elements are pairs starting
            // with a string, so the cases hold {"Retry-After": "30"}. This loop turns that into
            // [["Retry-After", "30"]].
            json list = json::array();
            for (auto& [n, v] : k.answer["headers"].items()) list.push_back(json::array({n, v}));
            k.answer["headers"] = list;
        }
        standin_->idp_control("fault", {{"method", k.method}, {"path", k.path}, {"answers", json::array({k.answer})}});
        // A client follows a 302 after a POST with a GET, which the fault on POST does not match.
        // The GET of the same path is therefore scripted to redirect to itself, or the chain would
        // end after one step.
        if (k.kind == Error::Kind::TooManyRedirects) {
            standin_->idp_control("script", {{"method", "GET"}, {"path", kTenant + "/login"},
                                             {"answers", json::array({k.answer})}});
        }
        auto s = sign_in();
        ASSERT_FALSE(s.has_value()) << k.message;
        EXPECT_EQ(s.error().kind(), k.kind) << s.error().fmt();
        // Only the beginning is compared, since the parser's text and the address that follow in
        // two of the messages are left open.
        EXPECT_TRUE(s.error().fmt().starts_with(k.message)) << s.error().fmt();
    }
}

TEST_F(SignIn, PlatformThatDoesNotLeadToTheIdentityProvider) {
    standin_->platform_control("script", {{"method", "GET"},
                                          {"path", "/authentication/saml/login?provider=saml"},
                                          {"answers", json::array({{{"body", "<html>maintenance</html>"}}})}});
    auto s = sign_in();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().is(Error::Kind::LoginFlow));
    // The request was made with ?provider=saml; the message names the address without its query.
    EXPECT_EQ(s.error().fmt(),
              "Expected redirect to Azure login, got: " + standin_->platform() + "/authentication/saml/login");
    EXPECT_TRUE(standin_->idp_log().empty()) << "nothing reached the identity provider";
}

TEST_F(SignIn, ResponsesTheClientRefusesItself) {
    lenient_platform();
    struct Case {
        json saml;
        std::string message;
        Error::Kind kind;
    };
    // The times are offsets in seconds from now: -400 ends the assertion in the past and 400
    // starts it in the future, and both give the same message. The last row has another kind,
    // because there is no assertion whose content could be rejected.
    std::vector<Case> cases = {
        {{{"destination", "https://elsewhere.example/acs"}},
         "SAML Response destination mismatch: expected '" + standin_->platform() +
             "/authentication/saml/acs', got 'https://elsewhere.example/acs'",
         Error::Kind::SamlRejected},
        {{{"not_on_or_after", -400}}, "SAML Assertion has expired or is not yet valid", Error::Kind::SamlRejected},
        {{{"not_before", 400}}, "SAML Assertion has expired or is not yet valid", Error::Kind::SamlRejected},
        {{{"status", "urn:oasis:names:tc:SAML:2.0:status:Requester"}},
         "SAML authentication failed with status: urn:oasis:names:tc:SAML:2.0:status:Requester",
         Error::Kind::SamlRejected},
        {{{"omit_assertion", true}}, "No assertion in SAML response", Error::Kind::Acs},
    };
    for (const auto& k : cases) {
        // There is no reset between the cases, so they rely on each new saml object replacing the
        // one before. If the destination of the first row stayed in force, the later responses
        // would still carry the wrong address.
        configure({{"saml", k.saml}});
        auto s = sign_in();
        ASSERT_FALSE(s.has_value()) << k.message;
        EXPECT_EQ(s.error().kind(), k.kind) << s.error().fmt();
        EXPECT_EQ(s.error().fmt(), k.message);
    }
    // Without SessionNotOnOrAfter the session ends at NotOnOrAfter; without either, in an hour.
    auto before = types::now_utc();
    configure({{"saml", {{"session_not_on_or_after", nullptr}, {"not_on_or_after", 1800}}}});
    // A null leaves the attribute out, so here only NotOnOrAfter, 1800 s ahead, can set the end.
    auto conditions = sign_in();
    ASSERT_TRUE(conditions.has_value()) << conditions.error().fmt();
    EXPECT_NEAR(std::chrono::duration<double>(conditions->expires_at - before).count(), 1800, 3);
    configure({{"saml", {{"session_not_on_or_after", nullptr}, {"not_on_or_after", nullptr}}}});
    auto neither = sign_in();
    ASSERT_TRUE(neither.has_value()) << neither.error().fmt();
    // The time in before was taken ahead of both sign-ins, so the 3 s here must cover the two of
    // them together.
    EXPECT_NEAR(std::chrono::duration<double>(neither->expires_at - before).count(), 3600, 3);
}

TEST_F(SignIn, AcsStepOnPagesWithoutActionOrRelayState) {
    lenient_platform();
    auto cfg = config();
    auto client = http::build_client(cfg);
    ASSERT_TRUE(client.has_value());
    // Destination has to equal the configured ACS address and the status has to be Success, or the
    // response is refused before it is posted. The assertion has neither attributes nor times, so
    // the user name can come from the NameID alone.
    std::string xml = R"(<Response ID="r" Destination=")" + cfg.acs_url +
                      R"("><Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status>)"
                      R"(<Assertion><Subject><NameID>n@x</NameID></Subject></Assertion></Response>)";
    // The page has no form element and no RelayState. The target must then come from the
    // configuration, and RelayState is still sent, with an empty value.
    std::string page = R"(<html><input type="hidden" name="SAMLResponse" value=")" + util::base64_encode(xml) + R"("></html>)";
    auto s = submit_saml_response(*client, cfg, page);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_EQ(s->user_info.username, "n@x");
    json acs;
    for (auto& r : standin_->platform_log()) {
        if (r["path"] == "/authentication/saml/acs") acs = r;
    }
    ASSERT_FALSE(acs.is_null()) << "posted to the configuration's ACS";
    EXPECT_TRUE(acs["body"].get<std::string>().ends_with("&RelayState=")) << acs["body"];

    // The field is present but empty, which counts the same as a missing one.
    auto missing = submit_saml_response(*client, cfg, "<form action=\"x\"><input name=\"SAMLResponse\" value=\"\"></form>");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(Error::Kind::Acs));
    EXPECT_EQ(missing.error().fmt(), "SAMLResponse field not found in ACS form");
}

TEST_F(SignIn, LogsNameStepsButNoSecrets) {
    log::install(log::Level::Debug);
    log::set_level(log::Level::Debug);
    ::testing::internal::CaptureStderr();
    auto s = sign_in();
    // Ends the capture before any assertion can leave the test; gtest allows only one capture of
    // standard error at a time.
    std::string err = ::testing::internal::GetCapturedStderr();
    // Set back before the fatal assertion below, so that a failed sign-in does not leave the Debug
    // level on for later tests.
    log::set_level(log::Level::Warning);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    for (const char* step : {"INFO vorna.auth: Step 1: Initiating SAML login", "Step 2: Fetching Azure login page",
                             "Step 3: Submitting username", "Step 4: Submitting password",
                             "Step 5: Processing SAML ACS response", "Authentication successful for alice@nordel.example",
                             "DEBUG vorna.auth: Parsed Azure config, correlationId=", "Submitting SAMLResponse to",
                             "DEBUG vorna.http: GET redirect \u2192 "}) {
        EXPECT_NE(err.find(step), std::string::npos) << step << "\n" << err;
    }
    EXPECT_EQ(err.find(kPassword), std::string::npos);
    // This rejects a question mark anywhere in the captured text, so no message logged during a
    // sign-in may contain one for another reason either.
    EXPECT_EQ(err.find('?'), std::string::npos) << "URLs lose their query:\n" << err;
    EXPECT_EQ(err.find("esctx"), std::string::npos);
    // Neither the SAML response nor any flow token the stand-in handed out.
    for (auto& r : standin_->idp_log()) {
        for (auto& [name, value] : http::query_pairs("https://x/?" + r["body"].get<std::string>())) {
            // Short values such as "11" could occur in the log by chance. The user name is exactly
            // 20 characters long and is logged on purpose, so the bound must not go below 20.
            if (value.size() > 20) EXPECT_EQ(err.find(value), std::string::npos) << name;
        }
    }
    for (auto& r : standin_->platform_log()) {
        // The same check for what the platform received, which includes the SAMLResponse and
        // RelayState fields.
        for (auto& [name, value] : http::query_pairs("https://x/?" + r["body"].get<std::string>())) {
            if (value.size() > 20) EXPECT_EQ(err.find(value), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace vorna::auth

namespace vorna::vornavdi {
namespace {

using json = nlohmann::ordered_json;
using Cookies = std::unordered_map<std::string, std::string>;

const std::string kUser = "alice@nordel.example";
const std::string kPassword = "Correct-Horse-9";

std::string jwt_with_exp(std::int64_t exp) {
    return "eyJhbGciOiJIUzI1NiJ9." + util::base64url_encode(fmt::format("{{\"exp\":{}}}", exp)) + ".c2ln";
}

TEST(ExtractJwt, SourcesInOrder) {
    const std::string a = "aaa.bbb.ccc", b = "ddd.eee.fff";
    // Rows that fill two places fix the order: a token in the body wins over a cookie, a blank
    // "token" field gives way to "jwt", a blank token cookie to vornavdi, and in the query token
    // comes before jwt. Values under a known name need not have three parts ("tok", "q"), and
    // quotes around them are removed. A bare body must have the three-part shape, so "aaa.bbb"
    // yields nothing.
    struct Case {
        std::string url, body;
        Cookies cookies;
        std::optional<std::string> want;
    } cases[] = {
        {"https://p/", "\"" + a + "\"\n", {}, a},
        {"https://p/", " \t" + a + "\r\n", {{"authorization", b}}, a},
        {"https://p/", R"({"token":"  ","jwt":"x.y.z"})", {}, "x.y.z"},
        {"https://p/", R"({"access_token":"\"tok\""})", {}, "tok"},
        {"https://p/", "{\"token\":\"" + a + "\"}", {{"authorization", b}}, a},
        {"https://p/", "<html></html>", {{"token", " "}, {"vornavdi", b}}, b},
        {"https://p/?x=1&token=" + a + "&jwt=" + b, "", {}, a},
        {"https://p/?access_token=%22q%22", "", {}, "q"},
        {"https://p/", "aaa.bbb", {}, std::nullopt},
        {"https://p/", "aaa.b b.ccc", {}, std::nullopt},
        {"https://p/", "[\"aaa.bbb.ccc\"]", {}, std::nullopt},
        {"not a url?token=x", "", {}, std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(extract_jwt(k.url, k.body, k.cookies), k.want) << k.url << " " << k.body;
    EXPECT_TRUE(jwt_shape_regex().is_match("a-_.b.c"));
    // The pattern covers the whole text: a fourth part is refused, and so is an empty one in the
    // next line.
    EXPECT_FALSE(jwt_shape_regex().is_match("a.b.c.d"));
    EXPECT_FALSE(jwt_shape_regex().is_match("a..c"));
}

class PlatformSignIn : public testing::IdpStandinTest {
protected:
    // Chooses how the platform hands over its token after the ACS post; "none" makes it hand over
    // none.
    static void mode(const std::string& m) { standin_->platform_control("saml_mode", {{"mode", m}}); }
    // The platform sign-in without the pauses between requests.
    static Result<ApiClient> quick_login(const std::string& base, const std::string& password = kPassword) {
        auto cfg = auth::ClientConfig::make_default().with_base_url(base);
        cfg.request_delay = std::chrono::nanoseconds(0);
        return saml_login_with(cfg, kUser, password, std::nullopt);
    }
    // Unlike idp_requests this does not filter by method, so it counts each request whose path
    // starts with the prefix.
    static std::vector<json> platform_requests(const std::string& path_prefix) {
        std::vector<json> out;
        for (auto& r : standin_->platform_log()) {
            if (r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
        }
        return out;
    }};

TEST_F(PlatformSignIn, TokenFromEachKindOfAnswer) {
    for (std::string m : {"cookie", "json", "raw", "query"}) {
        standin_->reset();
        mode(m);
        // The token runs for 28800 s, while the assertion of the default sign-in runs for 29103 s.
        // The tolerance of 5 s below is small enough to tell the two apart, so an expiry taken
        // from the assertion would fail.
        auto before = types::now_utc();
        // The two slashes at the end are deliberate: base_url() must come back without them.
        auto client = quick_login(standin_->platform() + "//");
        ASSERT_TRUE(client.has_value()) << m << ": " << client.error().fmt();
        const Session& s = client->session();
        EXPECT_TRUE(jwt_shape_regex().is_match(s.token)) << m;
        EXPECT_EQ(s.username, kUser);
        EXPECT_EQ(client->base_url(), standin_->platform());
        // The token's own expiry: 8 hours from when the platform made it.
        EXPECT_NEAR(std::chrono::duration<double>(s.expires_at - before).count(), 8 * 3600, 5) << m;
        auto login = platform_requests("/authentication/saml/login");
        ASSERT_EQ(login.size(), 1u);
        EXPECT_EQ(login[0]["path"], "/authentication/saml/login?provider=saml");
        // The token opens the platform's API.
        auto desktops = client->get_desktops();
        EXPECT_TRUE(desktops.has_value()) << m << ": " << desktops.error().fmt();
    }
}

TEST_F(PlatformSignIn, CategoryAndRelayState) {
    // The page carries another RelayState: the platform's own one is posted back.
    standin_->idp_control("configure", {{"page_relay_state", "from-the-page"}});
    auto session = login(kUser, kPassword, standin_->platform(), "42");
    ASSERT_TRUE(session.has_value()) << session.error().fmt();
    auto login_reqs = platform_requests("/authentication/saml/login");
    ASSERT_EQ(login_reqs.size(), 1u);
    EXPECT_EQ(login_reqs[0]["path"], "/authentication/saml/login?provider=saml&category_id=42");
    auto acs = platform_requests("/authentication/saml/acs");
    ASSERT_EQ(acs.size(), 1u);
    auto fields = http::query_pairs("https://x/?" + acs[0]["body"].get<std::string>());
    // Exactly two fields: the RelayState from the page is replaced and not sent beside the
    // platform's own.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].first, "SAMLResponse");
    EXPECT_EQ(fields[1].first, "RelayState");
    // query_pairs undoes one layer of encoding, so a value that was encoded twice on its way would
    // show %2F or %20 here.
    EXPECT_TRUE(fields[1].second.ends_with("/42 x")) << "slash and space decoded: " << fields[1].second;

    standin_->reset();
    auto cfg = auth::ClientConfig::make_default().with_base_url(standin_->platform());
    cfg.request_delay = std::chrono::nanoseconds(0);
    // An empty category counts as none: the request must not carry category_id at all.
    auto plain = saml_login_with(cfg, kUser, kPassword, std::string());
    ASSERT_TRUE(plain.has_value()) << plain.error().fmt();
    EXPECT_EQ(platform_requests("/authentication/saml/login")[0]["path"], "/authentication/saml/login?provider=saml");
}

TEST_F(PlatformSignIn, FailuresNameWhatWasMissing) {
    mode("none");
    auto none = quick_login(standin_->platform());
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().is(Error::Kind::Auth));
    // The address in the message is the platform's root and not the ACS path that the response was
    // posted to.
    EXPECT_EQ(none.error().fmt(), "VornaVDI SAML login did not return a JWT token. ACS URL=" + standin_->platform() + "/");

    standin_->reset();
    standin_->idp_control("configure", {{"kmsi_forever", true}});
    auto loop = quick_login(standin_->platform());
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().fmt(), "SAMLResponse not found after Azure auth loop; last URL: " + standin_->idp() + "/kmsi");
    EXPECT_TRUE(loop.error().auth_failure()->correlation_id.has_value());

    standin_->reset();
    standin_->idp_control("configure", {{"empty_saml_field", true}});
    auto empty = quick_login(standin_->platform());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().fmt(), "Could not extract SAMLResponse field from page");
    // This failure carries no correlation id, unlike the endless loop above.
    EXPECT_EQ(empty.error().auth_failure()->correlation_id, std::nullopt);

    // The platform refuses a response that is not Success: its HTTP error comes through.
    standin_->reset();
    standin_->idp_control("configure", {{"saml", {{"status", "urn:oasis:names:tc:SAML:2.0:status:Requester"}}}});
    auto refused = quick_login(standin_->platform());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(Error::Kind::Http));
    // This flow leaves the verdict on the status to the platform. The sign-in in vorna::auth
    // refuses the same status itself, as SamlRejected, in ResponsesTheClientRefusesItself.
    EXPECT_EQ(refused.error().fmt(), "HTTP 401: for " + standin_->platform() + "/authentication/saml/acs");

    standin_->reset();
    auto wrong = quick_login(standin_->platform(), "not the password");
    ASSERT_FALSE(wrong.has_value());
    // A refusal by the identity provider comes through the platform sign-in with its own message.
    EXPECT_TRUE(wrong.error().fmt().starts_with("Invalid username or password")) << wrong.error().fmt();
}

}  // namespace
}  // namespace vorna::vornavdi
