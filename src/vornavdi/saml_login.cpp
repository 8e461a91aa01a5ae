/*
 * Signs a user in through the platform's SAML flow and turns the result into an API client or a
 * bare session. `login` and `saml_login` only settle the configuration; `saml_login_with` does the
 * work, with one HTTP client for all steps so that they share its cookies. It starts at the
 * platform, has the identity provider's pages answered, posts the SAML response back and gives the
 * final URL, body and cookies to `extract_jwt`. Each step needs the result of the one before, and
 * the first failure ends the login.
 */
#include "vornavdi/saml_login.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/signin.hpp"
#include "util/unicode.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"

namespace vorna::vornavdi {

namespace {

constexpr std::string_view kTarget = "vorna::vornavdi";

// White space at both ends first, then double quotes at both ends.
std::string candidate(std::string_view value) {
    std::string_view v = util::trim_unicode_space(value);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // The copy is needed because callers pass temporaries, which a view would outlive. Space
    // inside the quotes stays, since trimming is over before the quotes go.
    return std::string(v);
}

// An absent name and an empty value both give an empty string, and the RelayState fallback treats
// them alike.
std::string first_query_value(const std::string& url, std::string_view name) {
    for (auto& [n, v] : http::query_pairs(url)) {
        if (n == name) return v;
    }
    return {};
}

}  // namespace

// Built once, on first use, then shared by reference. It wants exactly three non-empty parts:
// "a.b.c" matches, "a.b" and "a..c" do not.
const util::Regex& jwt_shape_regex() {
    static const util::Regex r =
        util::constant_regex(R"(^[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+$)");
    return r;
}

std::optional<std::string> extract_jwt(const std::string& url, std::string_view body,
                                       const std::unordered_map<std::string, std::string>& cookies) {
    // The raw body must have the token shape, since it may just as well be a page or a JSON
    // document. The places searched below are picked by name, and there the first non-empty value
    // is taken.
    if (std::string whole = candidate(body); !whole.empty() && jwt_shape_regex().is_match(whole)) {
        log::debug(kTarget, "JWT found as raw response body");
        return whole;
    }
    if (auto json = util::parse_json(body); json && json->is_object()) {
        for (const char* key : {"token", "jwt", "access_token"}) {
            auto it = json->find(key);
            if (it == json->end() || !it->is_string()) continue;
            if (std::string t = candidate(it->get<std::string>()); !t.empty()) {
                log::debug(kTarget, "JWT found in JSON body key {}", key);
                return t;
            }
        }
    }
    // The order of this list is the priority, as the map has no order of its own. In the query
    // below the URL's order decides instead: "token=x&jwt=y" gives x.
    for (const char* name : {"authorization", "vornavdi_session", "vornavdi", "jwt", "access_token", "token"}) {
        auto it = cookies.find(name);
        if (it == cookies.end()) continue;
        if (std::string t = candidate(it->second); !t.empty()) {
            log::debug(kTarget, "JWT found in cookie {}", name);
            return t;
        }
    }
    for (auto& [name, value] : http::query_pairs(url)) {
        if (name != "jwt" && name != "access_token" && name != "token") continue;
        if (std::string t = candidate(value); !t.empty()) {
            log::debug(kTarget, "JWT found in URL query param {}", name);
            return t;
        }
    }
    return std::nullopt;
}

Result<ApiClient> saml_login(std::string_view username, std::string_view password, std::string_view base_url,
                             const std::optional<std::string>& category_id) {
    return saml_login_with(auth::ClientConfig::make_default().with_base_url(base_url), username, password,
                           category_id);
}

Result<ApiClient> saml_login_with(const auth::ClientConfig& config, std::string_view username,
                                  std::string_view password, const std::optional<std::string>& category_id) {
    // The password and the SAML response travel only to servers named by https URLs.
    if (auto problem = settings::https_problem("the platform base URL", config.base_url))
        return fail(Error::other(std::move(*problem)));
    if (auto problem = settings::https_problem("VORNA_IDP_ORIGIN", settings::idp_origin()))
        return fail(Error::other(std::move(*problem)));
    auto client = http::build_client(config);
    if (!client) return fail(std::move(client.error()));
    const std::string& base = config.base_url;

    std::string login_url = base + "/authentication/saml/login?provider=saml";
    if (category_id && !category_id->empty()) login_url += "&category_id=" + *category_id;

    log::info(kTarget, "VornaVDI SAML Step 1: initiating login");
    auto idp_url = auth::start_at_identity_provider(*client, login_url);
    if (!idp_url) return fail(std::move(idp_url.error()));
    // The platform's RelayState goes back with the response, whatever the page says.
    std::string relay_state = first_query_value(*idp_url, "RelayState");
    log::debug(kTarget, "Captured original RelayState: {}", relay_state);

    auto outcome = auth::answer_identity_provider(*client, *idp_url, username, password, base, false);
    if (!outcome) return fail(std::move(outcome.error()));
    // This refers into `outcome`, which must stay alive and unmoved until the form has been read.
    const http::Page& page = outcome->page;
    // If the field name is nowhere in the page, the sign-in ended somewhere else, so the error
    // carries the last URL and the correlation id. A page that has the name but no filled hidden
    // input gets the separate error below.
    if (page.body.find("SAMLResponse") == std::string::npos) {
        AuthFailure f{fmt::format("SAMLResponse not found after Azure auth loop; last URL: {}", log::redact_url(page.url)),
                      std::nullopt, std::nullopt};
        return fail(Error::auth(f.with_correlation_id(outcome->login_config.correlation_id)));
    }
    auto saml = auth::hidden_input_value(page.body, "SAMLResponse");
    if (!saml || saml->empty()) return fail(saml_response_missing());
    std::string target = auth::form_action(page.body).value_or(base + "/authentication/saml/acs");
    // The target may come from the page's own form, so it is checked once the fallback is settled
    // and before the SAML response is posted to it.
    if (auto https = auth::check_saml_target(target); !https) return fail(std::move(https.error()));
    // The page's hidden field counts only when the identity provider's URL carried no RelayState.
    if (relay_state.empty()) relay_state = auth::hidden_input_value(page.body, "RelayState").value_or("");

    log::info(kTarget, "VornaVDI SAML Step 5: posting SAMLResponse to {}", log::redact_url(target));
    auto answer = http::post_form(*client, target, {{"SAMLResponse", *saml}, {"RelayState", relay_state}});
    if (!answer) return fail(std::move(answer.error()));
    // Cookies are taken for the URL that finally answered, which can differ from `target` after
    // redirects.
    auto cookies = http::cookie_header(*client, answer->url);
    log::debug(kTarget, "ACS response URL: {}", log::redact_url(answer->url));

    auto token = extract_jwt(answer->url, answer->body, cookies);
    if (!token) {
        return fail(Error::auth(AuthFailure{
            fmt::format("VornaVDI SAML login did not return a JWT token. ACS URL={}", log::redact_url(answer->url)),
            std::nullopt, std::nullopt}));
    }
    return ApiClient::make(Session::make(std::move(*token), std::string(username)), base);
}

Result<Session> login(std::string_view username, std::string_view password, const std::optional<std::string>& base_url,
                      const std::optional<std::string>& category_id) {
    auto client = saml_login(username, password, base_url ? *base_url : DEFAULT_BASE_URL(), category_id);
    if (!client) return fail(std::move(client.error()));
    // The client served only to sign in: it is given up here and its session is what the caller
    // gets.
    return ApiClient::into_session(std::move(*client));
}

}  // namespace vorna::vornavdi
