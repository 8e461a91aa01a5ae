// The identity-provider sign-in: the platform's login URL, the identity
// provider's pages, and the assertion-consumer step that reads the SAML assertion.
#include <fmt/format.h>

#include "auth/signin.hpp"
#include "util/log.hpp"

namespace vorna::auth {

namespace {
constexpr std::string_view kTarget = "vorna::auth";
}

// Without a config the defaults are used. The client is built from the same record that saml_login
// then reads its addresses from, so the two agree.
Result<IdpSession> login(std::string_view username, std::string_view password, std::optional<ClientConfig> config) {
    ClientConfig cfg = config ? std::move(*config) : ClientConfig::make_default();
    auto client = http::build_client(cfg);
    if (!client) return fail(std::move(client.error()));
    return saml_login(*client, cfg, username, password);
}

// Runs the whole sign-in on one client and returns the first failure as it came. The password goes
// only to answer_identity_provider.
Result<IdpSession> saml_login(const http::BrowserClient& client, const ClientConfig& config,
                              std::string_view username, std::string_view password) {
    log::info(kTarget, "Step 1: Initiating SAML login");
    auto login_page_url =
        start_at_identity_provider(client, config.base_url + "/authentication/saml/login?provider=saml");
    if (!login_page_url) return fail(std::move(login_page_url.error()));

    auto outcome = answer_identity_provider(client, *login_page_url, username, password, config.base_url, true);
    if (!outcome) return fail(std::move(outcome.error()));

    log::info(kTarget, "Step 5: Processing SAML ACS response");
    const http::Page& page = outcome->page;
    // The walk through the provider's pages can stop for other reasons than success, so its result
    // is tested here. A page that only has the consumer address but no response field passes this
    // test and is reported by submit_saml_response.
    if (page.body.find("SAMLResponse") != std::string::npos ||
        page.url.find("/authentication/saml/acs") != std::string::npos) {
        return submit_saml_response(client, config, page.body);
    }
    AuthFailure f{fmt::format("Unexpected post-login URL: {}", log::redact_url(page.url)), std::nullopt, std::nullopt};
    return fail(Error::auth(f.with_correlation_id(outcome->login_config.correlation_id)));
}

// Posts the response to the platform first and reads the assertion afterwards. A session is
// returned only if both succeed.
Result<IdpSession> submit_saml_response(const http::BrowserClient& client, const ClientConfig& config,
                                        std::string_view page) {
    auto saml = hidden_input_value(page, "SAMLResponse");
    if (!saml || saml->empty()) return fail(Error::acs("SAMLResponse field not found in ACS form"));
    // A page without RelayState still gets the field posted, with an empty value.
    std::string relay_state = hidden_input_value(page, "RelayState").value_or("");
    std::string target = form_action(page).value_or(config.base_url + "/authentication/saml/acs");
    // The target may come from the page itself, so it is checked before the response is sent.
    if (auto https = check_saml_target(target); !https) return fail(std::move(https.error()));

    log::debug(kTarget, "Submitting SAMLResponse to {}", log::redact_url(target));
    auto posted = http::post_form(client, target, {{"SAMLResponse", *saml}, {"RelayState", relay_state}});
    if (!posted) return fail(std::move(posted.error()));
    log::debug(kTarget, "ACS response URL: {}", log::redact_url(posted->url));

    // The assertion is read from what this sign-in posted, never from the platform's answer.
    auto response = decode_saml_response(*saml);
    if (!response) return fail(std::move(response.error()));
    // The skew is held in nanoseconds and validated in whole seconds: the default gives 300, and
    // 1.5 seconds would be cut to 1.
    auto skew = std::chrono::duration_cast<std::chrono::seconds>(config.clock_skew).count();
    // The expected destination is the configured acs_url, even when the form's action named
    // another target.
    if (auto valid = response->validate(config.acs_url, skew); !valid) return fail(std::move(valid.error()));
    if (!response->assertion) return fail(Error::acs("No assertion in SAML response"));

    const SamlAssertion& a = *response->assertion;
    // The session's own limit wins, then the assertion's, and with neither the session lasts one
    // hour: a sign-in at 10:00 expires at 11:00.
    DateTime expires = a.session_not_on_or_after   ? *a.session_not_on_or_after
                       : a.not_on_or_after          ? *a.not_on_or_after
                                                    : types::now_utc() + std::chrono::seconds(3600);
    IdpSession session = IdpSession::make(UserInfo::from_claims(a.attributes, a.name_id), expires);
    log::info(kTarget, "Authentication successful for {}", session.user_info.username);
    return session;
}

}  // namespace vorna::auth
