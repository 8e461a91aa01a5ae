// Answering the identity provider's pages between the login page and the page
// that carries the SAML response.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/page_scan.hpp"
#include "auth/signin.hpp"
#include "http/web_codec.hpp"
#include "util/settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace vorna::auth {

namespace {

// Names the log target of every message in these steps.
constexpr std::string_view kTarget = "vorna::auth";
// Each round makes one or two fetches, so at most six happen here. A page still interrupted after
// the third round is handed back as it is, not reported as an error.
constexpr int kMaxBssoRefetches = 3;
// The most pages follow_to_saml_response answers. Running out is not an error either: the last
// page is returned and the caller has to look at what it got.
constexpr int kMaxHops = 15;

bool contains(std::string_view page, std::string_view what) { return page.find(what) != std::string_view::npos; }

// Sign-in pages are read by text search and a form scraper; a page larger than
// any real one is refused rather than read.
constexpr std::size_t kMaxPageBytes = std::size_t{4} << 20;

// An error passes through unchanged. The size is measured on a body already received, so this
// bounds what the text searches read, not what is transferred. A body of exactly 4194304 bytes
// still passes.
Result<http::Page> sized(Result<http::Page> page) {
    if (page && page->body.size() > kMaxPageBytes) {
        return fail(Error::login_page(fmt::format("Sign-in page too large: {} bytes (at most {}) from {}",
                                                  page->body.size(), kMaxPageBytes, log::redact_url(page->url))));
    }
    return page;
}

Result<http::Page> get_page(const http::BrowserClient& client, const std::string& url) {
    return sized(http::get_following_redirects(client, url));
}

Result<http::Page> post_page(const http::BrowserClient& client, const std::string& url, const http::Pairs& fields) {
    return sized(http::post_form(client, url, fields));
}

// The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte of the
// page can be.
bool contains_nocase(std::string_view page, std::string_view what) {
    return std::search(page.begin(), page.end(), what.begin(), what.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != page.end();
}

}  // namespace

// A page without the marker comes back untouched and costs no request. Otherwise each round
// fetches page_url again and, if the marker is still there, fetches the urlPost of the page that
// began the round. Whatever came last is the page the next round tests.
Result<std::string> refetch_on_bsso_interrupt(const http::BrowserClient& client, const std::string& page_url,
                                              std::string page) {
    for (int i = 0; i < kMaxBssoRefetches; ++i) {
        if (!contains(page, "BssoInterrupt")) break;
        log::debug(kTarget, "BssoInterrupt detected, re-fetching Azure login page");
        auto again = get_page(client, page_url);
        if (!again) return fail(std::move(again.error()));
        std::string next = std::move(again->body);
        if (contains(next, "BssoInterrupt")) {
            auto config = parse_azure_config(page);
            // Not an error at this point: the caller parses the returned page itself and reports
            // the failure there.
            if (!config) return next;
            auto posted = get_page(client, config->url_post);
            if (!posted) return fail(std::move(posted.error()));
            next = std::move(posted->body);
        }
        page = std::move(next);
    }
    return page;
}

// Returns the flow token that the password step has to send: the one in the answer if it is a
// non-empty string, otherwise the one from the login page. An answer that is not JSON is an error,
// while JSON that is not an object just keeps the old token.
Result<std::string> submit_username(const http::BrowserClient& client, std::string_view username,
                                    const AzureConfig& config) {
    Json body = Json::object();
    body["username"] = std::string(username);
    body["isOtherIdpSupported"] = true;
    body["checkPhones"] = false;
    body["isRemoteNGCSupported"] = true;
    body["isCookieBannerShown"] = false;
    body["isFidoSupported"] = true;
    body["originalRequest"] = "";
    body["country"] = "ES";
    body["forceotclogin"] = false;
    body["isExternalFederationDisallowed"] = false;
    body["isRemoteConnectSupported"] = false;
    body["federationFlags"] = 0;
    body["isSignup"] = false;
    body["flowToken"] = config.flow_token;
    body["isAccessPassSupported"] = true;
    auto answer = http::post_json(client, idp_url("/common/GetCredentialType?mkt=en-US"), util::dump_compact(body));
    if (!answer) return fail(std::move(answer.error()));
    auto parsed = util::parse_json(*answer);
    if (!parsed) {
        return fail(Error::login_page(
            fmt::format("Failed to parse GetCredentialType response: {}", util::json_parse_error(*answer))));
    }
    if (parsed->is_object()) {
        auto exists = parsed->find("IfExistsResult");
        // Only an integer other than 0 stops the sign-in. With 1 the message reads "User not found
        // (IfExistsResult=1)"; a missing field, a 0 or a value of another type lets it go on.
        if (exists != parsed->end() && exists->is_number_integer() && *exists != 0) {
            std::string n = exists->dump();
            AuthFailure f{fmt::format("User not found (IfExistsResult={})", n), std::nullopt, std::nullopt};
            return fail(Error::auth(f.with_correlation_id(config.correlation_id)));
        }
        auto token = parsed->find("FlowToken");
        if (token != parsed->end() && token->is_string() && !token->get<std::string>().empty()) {
            return token->get<std::string>();
        }
    }
    return config.flow_token;
}

// Both address checks come before the form is built, so a refused address receives no request at
// all. `config` must be the one whose token went through submit_username, because the form mixes
// its fields with that token.
Result<http::Page> submit_password(const http::BrowserClient& client, std::string_view username,
                                   std::string_view password, const std::string& flow_token,
                                   const AzureConfig& config) {
    // The password goes only to the identity provider itself, over https, whatever
    // the page asked for.
    auto target = http::split_url(config.url_post);
    // This check is needed beside the next one: if the configured provider origin were itself
    // plain http, comparing origins alone would let the password through.
    if (!target || target->scheme != "https") {
        return fail(Error::login_flow(fmt::format("Refusing to send the password to a non-https address: {}",
                                                  log::redact_url(config.url_post))));
    }
    if (!is_idp_origin(config.url_post)) {
        return fail(Error::login_flow(fmt::format("Refusing to send the password to an address outside {}: {}",
                                                  settings::idp_origin(), log::redact_url(config.url_post))));
    }
    const std::string user(username);
    // The same token goes out under two names, flowToken and PPFT. It is the token returned by
    // submit_username, which may be newer than config.flow_token.
    http::Pairs form = {
        {"login", user},
        {"loginfmt", user},
        {"passwd", std::string(password)},
        {"flowToken", flow_token},
        {"canary", config.canary},
        {"ctx", config.ctx},
        {"hpgrequestid", config.session_id},
        {"type", "11"},
        {"PPFT", flow_token},
    };
    auto page = post_page(client, config.url_post, form);
    if (!page) return fail(std::move(page.error()));
    // The two markers only decide whether to look closer. detect_error_page gives the verdict, and
    // a page that holds a marker but no recognised refusal is returned as a normal answer.
    if (contains(page->body, "sErrorCode") || contains(page->body, "AADSTS")) {
        if (auto refused = detect_error_page(page->body, config.correlation_id); !refused) {
            return fail(std::move(refused.error()));
        }
    }
    return page;
}

// Reads the target and the fields from the page's $Config and posts them on. A missing urlPost or
// an oPostParams that is not an object is an error, so no half-filled form is sent. The
// correlation id is used only to report a refusal.
Result<http::Page> follow_post_params(const http::BrowserClient& client, std::string_view page,
                                      std::string_view correlation_id) {
    auto config = extract_config_json(page);
    if (!config) return fail(std::move(config.error()));
    auto url_post = config->find("urlPost");
    if (url_post == config->end() || !url_post->is_string() || url_post->get<std::string>().empty()) {
        return fail(Error::login_page("oPostParams page: missing urlPost in $Config"));
    }
    std::string target = url_post->get<std::string>();
    // A path such as "/common/login" is completed by idp_url, while an address that already starts
    // with "http" is used as it stands.
    if (!target.starts_with("http")) target = idp_url(target);
    auto params = config->find("oPostParams");
    if (params == config->end() || !params->is_object()) {
        return fail(Error::login_page("oPostParams page: missing or non-dict oPostParams in $Config"));
    }
    http::Pairs fields;
    for (const auto& [name, value] : params->items()) {
        // Strings are taken raw because dumping them would add quotes. Other values are sent as
        // their JSON text, so 3 becomes "3" and true becomes "true".
        fields.emplace_back(name, value.is_string() ? value.get<std::string>() : util::dump_compact(value));
    }
    log::info(kTarget, "Following oPostParams to {}", log::redact_url(target));
    auto answer = post_page(client, target, fields);
    if (!answer) return fail(std::move(answer.error()));
    if (contains(answer->body, "AADSTS") || contains(answer->body, "sErrorCode")) {
        if (auto refused = detect_error_page(answer->body, correlation_id); !refused) {
            return fail(std::move(refused.error()));
        }
    }
    return answer;
}

// Answers one page per hop until it meets one it should not or cannot answer. A returned page is
// therefore no proof of success: the caller must check that it carries the SAML response. `config`
// supplies only the correlation id; tokens come from each page in turn.
Result<http::Page> follow_to_saml_response(const http::BrowserClient& client, http::Page page,
                                           const AzureConfig& config, std::string_view platform_base_url) {
    for (int hop = 0; hop < kMaxHops; ++hop) {
        // Tested first because the response sits in a form too, and the form branch below could
        // post it onward before the caller had read it.
        if (contains(page.body, "SAMLResponse")) break;
        // Has to come before the $Config= branch: these parameters are stored in $Config as well,
        // and that branch would answer with its fixed fields instead.
        if (contains(page.body, "oPostParams")) {
            log::info(kTarget, "Hop {}: following oPostParams (BssoInterrupt)", hop);
            auto next = follow_post_params(client, page.body, config.correlation_id);
            if (!next) return fail(std::move(next.error()));
            page = std::move(*next);
            continue;
        }
        if (contains_nocase(page.body, "<form")) {
            // When no form tag names a method, GET is assumed and the form is not posted. The
            // upper-casing makes "post" and "POST" the same.
            std::string method = scan::form_method(page.body).value_or("GET");
            std::transform(method.begin(), method.end(), method.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (method == "POST") {
                // A form that cannot be scraped is not an error; the page still gets its chance as
                // a $Config page below.
                if (auto form = scrape_form(page.body, page.url)) {
                    // The base URL is looked for anywhere in the action. It must not be empty,
                    // since empty text is found in every action and would end the walk at the
                    // first POST form.
                    if (contains(form->action, platform_base_url)) break;  // the platform's own form: the caller's
                    log::info(kTarget, "Hop {}: following hidden form to {}", hop, log::redact_url(form->action));
                    auto next = post_page(client, form->action, form->fields);
                    if (!next) return fail(std::move(next.error()));
                    page = std::move(*next);
                    continue;
                }
            }
        }
        // Without $Config there is nothing left that this loop knows how to answer, so the page
        // goes back to the caller.
        if (!contains(page.body, "$Config=")) break;
        auto kmsi = parse_azure_config(page.body);
        if (!kmsi) break;
        log::info(kTarget, "Hop {}: KmsiInterrupt / $Config page, posting to {}", hop, log::redact_url(kmsi->url_post));
        // ctx, flowToken and canary are those of the page just received, not of the login page, as
        // each page brings its own set.
        http::Pairs fields = {{"LoginOptions", "3"},        {"type", "28"},
                              {"ctx", kmsi->ctx},           {"flowToken", kmsi->flow_token},
                              {"canary", kmsi->canary},     {"hpgrequestid", kmsi->session_id}};
        auto next = post_page(client, kmsi->url_post, fields);
        if (!next) return fail(std::move(next.error()));
        page = std::move(*next);
    }
    return page;
}

// Follows the platform's redirects and keeps only the final address. The body is dropped unread,
// which is why the size limit is not applied; answer_identity_provider fetches the page again.
Result<std::string> start_at_identity_provider(const http::BrowserClient& client, const std::string& login_url) {
    auto first = http::get_following_redirects(client, login_url);
    if (!first) return fail(std::move(first.error()));
    if (!is_idp_origin(first->url)) {
        return fail(Error::login_flow(
            fmt::format("Expected redirect to Azure login, got: {}", log::redact_url(first->url))));
    }
    return std::move(first->url);
}

// An address without a readable origin is never the provider's. The first test is needed because
// two missing origins could otherwise compare equal.
bool is_idp_origin(const std::string& url) {
    auto origin = util::url_origin(url);
    return origin && origin == util::url_origin(settings::idp_origin());
}

// Only the scheme is looked at here. An address that cannot be split is refused as well.
Status check_saml_target(const std::string& target) {
    auto parts = http::split_url(target);
    if (!parts || parts->scheme != "https") {
        return fail(Error::login_flow(fmt::format("Refusing to post the SAML response to a non-https address: {}",
                                                  log::redact_url(target))));
    }
    return {};
}

// The steps depend on each other in this order: the username step needs the page's config, the
// password step needs the token from the username step, and the walk starts from the password's
// answer. The first failure ends the sequence. `log_steps` changes only the numbered log lines.
Result<IdpPagesOutcome> answer_identity_provider(const http::BrowserClient& client, const std::string& login_page_url,
                                                 std::string_view username, std::string_view password,
                                                 std::string_view platform_base_url, bool log_steps) {
    if (log_steps) log::info(kTarget, "Step 2: Fetching Azure login page");
    auto login_page = get_page(client, login_page_url);
    if (!login_page) return fail(std::move(login_page.error()));
    auto page = refetch_on_bsso_interrupt(client, login_page_url, std::move(login_page->body));
    if (!page) return fail(std::move(page.error()));
    // Parsed after the re-fetching, because the interrupt page and its replacement can carry
    // different tokens.
    auto config = parse_azure_config(*page);
    if (!config) return fail(std::move(config.error()));
    log::debug(kTarget, "Parsed Azure config, correlationId={}", config->correlation_id);

    if (log_steps) log::info(kTarget, "Step 3: Submitting username");
    auto flow_token = submit_username(client, username, *config);
    if (!flow_token) return fail(std::move(flow_token.error()));

    if (log_steps) log::info(kTarget, "Step 4: Submitting password");
    auto answered = submit_password(client, username, password, *flow_token, *config);
    if (!answered) return fail(std::move(answered.error()));
    auto stopped = follow_to_saml_response(client, std::move(*answered), *config, platform_base_url);
    if (!stopped) return fail(std::move(stopped.error()));
    // The config is moved out only now, since the earlier steps borrow it. Callers use its
    // correlation id in their own errors.
    return IdpPagesOutcome{std::move(*config), std::move(*stopped)};
}

}  // namespace vorna::auth
