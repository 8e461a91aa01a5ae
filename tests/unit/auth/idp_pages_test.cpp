/*
 * Tests the code that takes an identity provider's sign-in pages apart: the $Config JSON, hidden
 * inputs, form actions and methods, the form scraper, the error detector and the code-to-message
 * table. Stored pages go through fixture(), which fills their placeholders, while short literal
 * pages isolate one rule each. The page tests run with a fixed provider origin that is set in the
 * environment and loaded into the settings before each of them. The last two tests use neither
 * pages nor that origin.
 */
#include "auth/pages.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/settings.hpp"

namespace vorna::auth {
namespace {

// A captured page of the stand-in identity provider with its placeholders filled.
std::string fixture(const std::string& name, std::map<std::string, std::string> values = {}) {
    // A file that cannot be opened does not throw here: the stream yields nothing, and the
    // emptiness check below reports it by name.
    std::ifstream in(std::string(VORNA_SOURCE_DIR) + "/tests/standins/idp_pages/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_FALSE(text.empty()) << name;
    // Values are pasted in as they stand, with no escaping for HTML or JSON, so a value bound for
    // an attribute is written escaped already: relay_state_attr holds r&amp;1.
    std::map<std::string, std::string> defaults = {
        {"tenant", "t-1"},          {"ctx", "rQctx"},          {"sFT", "AQflow"},   {"canary", "can/ary+="},
        {"correlation", "corr-1"},  {"session", "sess-1"},     {"api_canary", "ac"}, {"nonce", "n"},
        {"now", "2026-01-01T00:00:00Z"}, {"username_js", "alice@nordel.example"}, {"error_code", "50126"},
        {"error_text", "Your account or password is incorrect."}, {"trace", "trace-1"}, {"proof", "pp"},
        {"code", "AQcode"},         {"state", "s1"},           {"acs", "https://platform.example/authentication/saml/acs"},
        {"saml_response", "PHNhbWw+"}, {"relay_state_attr", "r&amp;1"}};
    // A caller's value replaces the default of the same key; a key the page does not use has no
    // effect.
    for (auto& [k, v] : values) defaults[k] = v;
    for (auto& [k, v] : defaults) {
        std::string key = "{{" + k + "}}";
        // The search goes on behind the inserted value, so a value that contained its own
        // placeholder could not loop for ever. An empty value works too, because the placeholder
        // itself is gone by then.
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + v.size())) {
            text.replace(pos, key.size(), v);
        }
    }
    // This also rules out pages and values with a literal "{{" of their own. The failure is not
    // fatal: the text is still returned.
    EXPECT_EQ(text.find("{{"), std::string::npos) << name << " has an unfilled placeholder";
    return text;
}

// Gives each page test the same provider origin. TearDown removes the variable instead of putting
// an earlier value back, so later tests in the process start without it.
class IdpPages : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VORNA_IDP_ORIGIN", "https://login.idp.example", 1);
        // The reload has to follow the change of the environment, here and in TearDown, so that
        // the settings are read from the new state.
        settings::reload();
    }
    void TearDown() override {
        ::unsetenv("VORNA_IDP_ORIGIN");
        settings::reload();
    }
};

TEST_F(IdpPages, LoginPageConfig) {
    auto cfg = parse_azure_config(fixture("login.html"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().fmt();
    EXPECT_EQ(cfg->url_post, "https://login.idp.example/t-1/login");
    EXPECT_EQ(cfg->flow_token, "AQflow");
    EXPECT_EQ(cfg->canary, "can/ary+=");
    EXPECT_EQ(cfg->correlation_id, "corr-1");
    EXPECT_EQ(cfg->ctx, "rQctx");
    EXPECT_EQ(cfg->session_id, "sess-1");
    // Braces inside strings of the captured page do not end the object.
    auto json = extract_config_json(fixture("login.html"));
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ((*json)["arrExternalTrustedRealmFederatedIdps"][0]["DisplayName"], "Nordel {SSO}");
    // An object type that sorted its keys would put arrExternalTrustedRealmFederatedIdps first,
    // since "a" comes before "f".
    EXPECT_EQ(json->begin().key(), "fShowPersistentCookiesWarning") << "keys keep document order";

    auto kmsi = parse_azure_config(fixture("kmsi.html"));
    ASSERT_TRUE(kmsi.has_value());
    EXPECT_EQ(kmsi->url_post, "https://login.idp.example/kmsi");
    // A result with a value means the page is no error page; a failure to sign in comes back as
    // the error.
    EXPECT_TRUE(detect_error_page(fixture("kmsi.html"), "c").has_value()) << "sErrorCode 0 is no error";
}

TEST_F(IdpPages, ConfigExtractionEdgeCases) {
    struct Case {
        std::string page;
        // Compared as a prefix, so the JSON library's own wording after "Failed to parse $Config
        // JSON: " can change freely.
        std::string error;  // empty: reads
    } cases[] = {
        {R"(x $Config={"a":"}{","b":{"c":1}}; y)", ""},
        {R"($Config={"a":"q\"}","urlPost":"/p"};)", ""},
        {"no config here", "Could not find $Config block in Azure login page"},
        {"$Config=[1,2]", "Could not find opening { in $Config"},
        {"$Config={\"a\":1", "Failed to parse $Config JSON: "},
        {R"($Config={a:1})", "Failed to parse $Config JSON: "},
    };
    for (const auto& k : cases) {
        auto r = extract_config_json(k.page);
        if (k.error.empty()) {
            ASSERT_TRUE(r.has_value()) << k.page << ": " << r.error().fmt();
            EXPECT_TRUE(r->is_object());
        } else {
            ASSERT_FALSE(r.has_value()) << k.page;
            EXPECT_TRUE(r.error().is(Error::Kind::LoginPage));
            EXPECT_TRUE(r.error().fmt().starts_with(k.error)) << r.error().fmt();
        }
    }
    auto nested = extract_config_json(R"($Config={"a":"}{","b":{"c":1}})");
    EXPECT_EQ((*nested)["b"]["c"], 1);
    auto quote = extract_config_json(R"($Config={"a":"q\"}","urlPost":"/p"};)");
    // The escaped quote does not end the string, so the brace behind it is still text. Ending the
    // object there would lose urlPost.
    EXPECT_EQ((*quote)["urlPost"], "/p");
    // An array after the marker: the search for "{" goes on to a later object.
    auto later = parse_azure_config(R"($Config=[1]; var x = {"urlPost":"https://abs.example/post"};)");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->url_post, "https://abs.example/post");

    // An empty urlPost and one that is a number are reported just like a missing one.
    EXPECT_EQ(parse_azure_config(R"($Config={"urlPost":""})").error().fmt(), "Missing urlPost in $Config");
    EXPECT_EQ(parse_azure_config(R"($Config={"urlPost":7})").error().fmt(), "Missing urlPost in $Config");
    // The brace is found behind the string but never closed, so the failure is one of parsing. 29
    // is the length of the expected text up to its colon.
    EXPECT_EQ(extract_config_json("$Config=\"x\" {").error().fmt().substr(0, 29), "Failed to parse $Config JSON:");
    auto api_canary_only = parse_azure_config(R"($Config={"urlPost":"/x","apiCanary":"a","sFT":5})");
    ASSERT_TRUE(api_canary_only.has_value());
    // apiCanary does not stand in for a missing canary.
    EXPECT_EQ(api_canary_only->canary, "");
    EXPECT_EQ(api_canary_only->flow_token, "") << "a value that is not a string reads as empty";
}

TEST_F(IdpPages, HiddenInputsAndFormActions) {
    std::string saml = fixture("saml_post.html", {{"saml_response", "PHNh+bWw="}});
    EXPECT_EQ(hidden_input_value(saml, "SAMLResponse"), "PHNh+bWw=");
    EXPECT_EQ(hidden_input_value(saml, "RelayState"), "r&amp;1") << "character references stay";
    EXPECT_EQ(hidden_input_value(saml, "samlresponse"), "PHNh+bWw=") << "names match in any case";
    EXPECT_EQ(hidden_input_value(saml, "Missing"), std::nullopt);
    // Tag and attribute names match in any case, either quote will do, and value may come before
    // name.
    EXPECT_EQ(hidden_input_value("<INPUT VALUE='v1' TYPE='hidden' NAME='SAMLResponse'>", "SAMLResponse"), "v1");
    EXPECT_EQ(hidden_input_value(R"(<input name="a.b" value="dot">)", "a.b"), "dot");
    // The name is taken literally: as a pattern, the dot in "a.b" would match "axb", and the open
    // bracket in "a(b" below would not compile.
    EXPECT_EQ(hidden_input_value(R"(<input name="axb" value="x">)", "a.b"), std::nullopt);
    EXPECT_EQ(hidden_input_value(R"(<input name="a(b" value="p">)", "a(b"), "p");

    EXPECT_EQ(form_action(saml), "https://platform.example/authentication/saml/acs");
    // Unlike hidden_input_value, which leaves references alone, form_action resolves them.
    EXPECT_EQ(form_action(R"(<form method="post" action="/p?a=1&amp;b=2">)"), "/p?a=1&b=2");
    // Decoding goes two steps deep: &amp;lt; becomes &lt;, which then becomes <.
    EXPECT_EQ(form_action(R"(<form action="/p?a=1&amp;lt;x">)"), "/p?a=1<x");
    EXPECT_EQ(form_action("<p>no form</p>"), std::nullopt);
    // The pattern ignores case but captures the text as the page has it, so callers get "POST" or
    // "get".
    EXPECT_EQ(form_method_regex().capture(fixture("self_post.html")), "POST");
    EXPECT_EQ(form_method_regex().capture(R"(<FORM Method='get' action='x'>)"), "get");
}

TEST_F(IdpPages, ScrapeSelfPostingForm) {
    auto form = scrape_form(fixture("self_post.html"), "https://login.idp.example/t-1/appverify");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->action, "https://login.idp.example/t-1/resume?app=vorna&step=2");
    EXPECT_EQ(form->fields, (http::Pairs{{"code", "AQcode"}, {"state", "s1"}, {"session_state", "sess-1"},
                                         {"correlation_id", "corr-1"}}));

    // Covers which inputs count: hidden ones and those with an empty type do; text, password,
    // submit and nameless ones do not, and neither does anything in a second form.
    auto repeats = scrape_form(R"(<form><input type="hidden" name="a" value="1"><input type="" name="b">
        <input type="text" name="t" value="x"><input type="password" name="p" value="x">
        <input type="submit" name="s" value="x"><input type="hidden" value="noname">
        <input type="hidden" name="a" value="2"></form><form><input name="other"></form>)",
                               "https://h.example/one/two");
    ASSERT_TRUE(repeats.has_value());
    EXPECT_EQ(repeats->action, "https://h.example/one/two") << "no action: the page itself";
    // The repeated "a" takes the later value 2 but keeps its first place, ahead of "b"; an input
    // without a value gives an empty string.
    EXPECT_EQ(repeats->fields, (http::Pairs{{"a", "2"}, {"b", ""}}));

    // A relative action replaces the last path segment of the page's address: /one/two becomes
    // /one/next.srf.
    auto relative = scrape_form(R"(<form action="next.srf"></form>)", "https://h.example/one/two");
    EXPECT_EQ(relative->action, "https://h.example/one/next.srf");
    // With a base that is no address there is nothing to resolve against, so the action stays as
    // written.
    auto no_base = scrape_form(R"(<form action="next.srf"></form>)", "not a url");
    EXPECT_EQ(no_base->action, "next.srf");
    EXPECT_EQ(scrape_form("<div>nothing</div>", "https://h.example/"), std::nullopt);
}

TEST_F(IdpPages, ErrorPages) {
    struct Case {
        std::string page;
        std::optional<std::string> message;  // nothing: not an error page
        std::optional<std::string> code;
    };
    // The error_password.html rows show how the message is chosen. A known code such as 50126 or
    // 50076 gives a fixed text with the code appended, whatever the page says. The unknown 90099
    // gives the page's own text, or a generic line with the code when that text is empty. Code "0"
    // or an empty code is no error, and a code stored as a number instead of a string is not read.
    std::vector<Case> cases = {
        {fixture("error_trace.html"), "Azure authentication error AADSTS50126", "AADSTS50126"},
        {fixture("error_password.html"),
         "Invalid username or password \u2014 check NORDEL_USERNAME / NORDEL_PASSWORD (AADSTS50126)", "AADSTS50126"},
        {fixture("error_password.html", {{"error_code", "50076"}}), "Multi-factor authentication required (AADSTS50076)",
         "AADSTS50076"},
        {fixture("error_password.html", {{"error_code", "90099"}, {"error_text", "Odd failure"}}), "Odd failure",
         "AADSTS90099"},
        {fixture("error_password.html", {{"error_code", "90099"}, {"error_text", ""}}),
         "Azure authentication error AADSTS90099", "AADSTS90099"},
        {fixture("error_inline.html"), "Invalid username or password", std::nullopt},
        {fixture("error_password.html", {{"error_code", "0"}}), std::nullopt, std::nullopt},
        {fixture("error_password.html", {{"error_code", ""}}), std::nullopt, std::nullopt},
        {R"($Config={"sErrorCode":50126})", std::nullopt, std::nullopt},
        {"sErrorCode without a config", std::nullopt, std::nullopt},
        {fixture("login.html"), std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) {
        auto r = detect_error_page(k.page, "corr-9");
        if (!k.message) {
            EXPECT_TRUE(r.has_value()) << r.error().fmt();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << *k.message;
        // Fatal, because the lines below reach through auth_failure(), which belongs to this kind
        // of error.
        ASSERT_TRUE(r.error().is(Error::Kind::Auth));
        EXPECT_EQ(r.error().fmt(), *k.message);
        EXPECT_EQ(r.error().auth_failure()->code, k.code);
        EXPECT_EQ(r.error().auth_failure()->correlation_id, "corr-9");
    }
    auto no_id = detect_error_page(fixture("error_trace.html"), "");
    // An empty id is recorded as no id at all, not as an empty string.
    EXPECT_EQ(no_id.error().auth_failure()->correlation_id, std::nullopt);
}

TEST(AuthFailureTest, CorrelationIdIsSetOrCleared) {
    AuthFailure f{"m", "AADSTS1", "old"};
    EXPECT_EQ(f.with_correlation_id("new").correlation_id, "new");
    EXPECT_EQ(f.with_correlation_id("").correlation_id, std::nullopt);
    std::string owned = "owned";
    EXPECT_EQ(f.with_correlation_id(std::move(owned)).correlation_id, "owned");
}

// The table gives the bare text; the "(AADSTS...)" ending seen in the ErrorPages test is not part
// of it.
TEST(AadstsMessages, Table) {
    EXPECT_EQ(aadsts_message("50173"), "Stale auth token \u2014 try `vorna logout` and retry");
    EXPECT_EQ(aadsts_message("500121"), "Multi-factor authentication required");
    EXPECT_EQ(aadsts_message("50057"), "Account is disabled");
    EXPECT_EQ(aadsts_message("50055"), "Password has expired \u2014 change it in OSKA/KALVI and update your .env");
    EXPECT_EQ(aadsts_message("50053"), "Account locked \u2014 too many failed sign-in attempts");
    EXPECT_EQ(aadsts_message("50058"), "Sign-in required");
    // Codes match as a whole: 5012 is only the start of 50126 and 501260 runs past it, so neither
    // borrows its message.
    EXPECT_EQ(aadsts_message("5012"), std::nullopt);
    EXPECT_EQ(aadsts_message("501260"), std::nullopt);
}

}  // namespace
}  // namespace vorna::auth
