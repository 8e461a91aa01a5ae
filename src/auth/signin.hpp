// The identity-provider sign-in, the way a browser goes through it: the platform's
// login URL leads to the identity provider's login page; the user name is checked,
// the password form posted, intermediate pages answered, and the page that carries
// the SAML response is reached. `auth::login` then posts the response to the
// platform's assertion consumer and reads the assertion itself.
//
// The page answers run on one BrowserClient, in this order: refetch_on_bsso_interrupt,
// parse_azure_config, submit_username, submit_password, follow_to_saml_response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/client_config.hpp"
#include "auth/idp_session.hpp"
#include "auth/pages.hpp"
#include "http/browser_client.hpp"
#include "types/types.hpp"

namespace vorna::auth {

// ---- page answers -----------------------------------------------------------------

Result<std::string> refetch_on_bsso_interrupt(const http::BrowserClient& client, const std::string& page_url,
                                              std::string page);
// The flow token for the password step.
Result<std::string> submit_username(const http::BrowserClient& client, std::string_view username,
                                    const AzureConfig& config);
// Posts the password form; only ever to the identity provider's origin over https.
Result<http::Page> submit_password(const http::BrowserClient& client, std::string_view username,
                                   std::string_view password, const std::string& flow_token,
                                   const AzureConfig& config);
Result<http::Page> follow_post_params(const http::BrowserClient& client, std::string_view page,
                                      std::string_view correlation_id);
// Answers intermediate pages (at most 15) until a page holds "SAMLResponse" or is
// not understood; returns where it stopped.
Result<http::Page> follow_to_saml_response(const http::BrowserClient& client, http::Page page,
                                           const AzureConfig& config, std::string_view platform_base_url);

// ---- the shared run of both sign-ins -----------------------------------------------

// Whether the URL has the identity provider's origin: scheme, host and port alike.
bool is_idp_origin(const std::string& url);
// The SAML response carries the user's identity: it is posted over https only.
Status check_saml_target(const std::string& target);

// GETs the platform's login URL, which must lead to the identity provider's own
// origin; returns the URL of its login page.
Result<std::string> start_at_identity_provider(const http::BrowserClient& client, const std::string& login_url);

struct IdpPagesOutcome {
    AzureConfig login_config;  // of the login page
    http::Page page;           // where the hops stopped
};
// From the login page's URL through the hops after the password; `log_steps`
// announces the steps of the identity-provider sign-in.
Result<IdpPagesOutcome> answer_identity_provider(const http::BrowserClient& client, const std::string& login_page_url,
                                                 std::string_view username, std::string_view password,
                                                 std::string_view platform_base_url, bool log_steps);

// ---- the identity-provider sign-in ----------------------------------------------------

Result<IdpSession> login(std::string_view username, std::string_view password,
                         std::optional<ClientConfig> config = std::nullopt);
Result<IdpSession> saml_login(const http::BrowserClient& client, const ClientConfig& config,
                              std::string_view username, std::string_view password);
Result<IdpSession> submit_saml_response(const http::BrowserClient& client, const ClientConfig& config,
                                        std::string_view page);

}  // namespace vorna::auth
