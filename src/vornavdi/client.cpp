/*
 * Sends the platform's JSON requests and sorts each outcome into a value or a kind of Error. A
 * request goes through the transport with the session's bearer token; a transport failure, a
 * status of 400 or more, an empty body, valid JSON and unparsable text are then told apart in that
 * order. Unparsable text that looks like a web page triggers a probe of newer API prefixes, so the
 * error can say which version answered. The helpers at the top turn a refusal's body into one
 * short line for the message.
 */
#include "vornavdi/client.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The platform's explanation of a refusal.
std::string full_error_detail(std::string_view method, std::string_view path, const std::string& body) {
    // A body that is not JSON is used as it is, and an empty one is replaced by the method and
    // path so that the message is not blank.
    auto parsed = util::parse_json(body);
    if (!parsed) {
        if (body.empty()) return fmt::format("{} {}", method, util::shown_text(path));
        return body;
    }
    if (parsed->is_object()) {
        // The order is the preference, and empty strings are passed over: {"description": "",
        // "detail": "Busy"} gives "Busy". JSON with none of these texts is shown whole in compact
        // form.
        for (const char* key : {"description", "detail", "message", "msg"}) {
            auto it = parsed->find(key);
            if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                return it->get<std::string>();
            }
        }
    }
    return util::dump_compact(*parsed);
}

// The same as one line, cut to a length fit for a message.
std::string error_detail(std::string_view method, std::string_view path, const std::string& body) {
    return util::printable_text(util::cut_text(full_error_detail(method, path, body), util::kMaxDetailChars));
}

bool is_web_page(std::string_view media_type, std::string_view body) {
    if (media_type == "text/html") return true;
    while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
    // Nine characters are just enough for "<!doctype", the longer of the two openings;
    // lower-casing them lets "<!DOCTYPE" match too.
    const std::string head = util::ascii_lower(body.substr(0, 9));
    return head.starts_with("<!doctype") || head.starts_with("<html");
}

}  // namespace

std::string DEFAULT_BASE_URL() { return settings::base_url(); }

Result<ApiClient> ApiClient::make(Session session, std::string_view base_url) {
    // The session's token goes with every request: never over plain http.
    if (auto problem = settings::https_problem("the platform base URL", base_url))
        return fail(Error::other(std::move(*problem)));
    auto transport = BlockingTransport::make();
    if (!transport) return fail(Error::network(fmt::format("Failed to build HTTP client: {}", transport.error())));
    return from_parts(std::move(session), base_url, std::move(*transport));
}

ApiClient ApiClient::from_parts(Session session, std::string_view base_url, std::unique_ptr<HttpTransport> transport) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return ApiClient(std::move(session), std::string(base_url), std::move(transport));
}

Result<Json> ApiClient::request(std::string_view method, std::string_view path, const Json* body) const {
    const std::string url = fmt::format("{}{}", base_url_, path);
    std::vector<Header> headers{{"Accept", "application/json"},
                                {"Authorization", fmt::format("Bearer {}", session_.token)}};
    if (body != nullptr) headers.emplace_back("Content-Type", "application/json");

    auto sent = transport_->send(method, url, headers, body, std::nullopt);
    if (!sent) return fail(Error::network(fmt::format("Request failed: {}", sent.error())));
    const TransportResponse& answer = *sent;

    if (answer.status >= 400) {
        return fail(Error::http(answer.status,
                                fmt::format("{} {}: {}", method, util::shown_text(path),
                                            error_detail(method, path, answer.body))));
    }
    // Blank bodies are caught before parsing, which would fail on them. Endpoint methods can
    // therefore receive JSON null on success and test is_object before looking for a member.
    if (answer.status == 204 || util::trim_ascii_space(answer.body).empty()) return Json(nullptr);
    if (auto value = util::parse_json(answer.body)) return std::move(*value);

    // Parameters after the semicolon are cut off, so "text/html; charset=utf-8" compares as
    // "text/html". Without a semicolon, find gives npos and substr keeps the whole text.
    std::string media_type(util::trim_ascii_space(std::string_view(answer.content_type).substr(0, answer.content_type.find(';'))));
    if (!is_web_page(media_type, answer.body)) {
        return fail(Error::other(
            fmt::format("Failed to parse JSON from {}: {}", util::shown_text(path),
                        util::json_parse_error(answer.body))));
    }
    // The probe runs only on this path, so ordinary requests and refusals cost no extra round
    // trips; here there can be up to two.
    return fail(Error::api_unavailable(ApiUnavailableInfo::make(base_url_, std::string(path), answer.status,
                                                                std::move(media_type), probe_api_version())));
}

// Asks the newer API prefixes for their version, to tell "no API here" from
// "the API moved on". Failures only mean "no version".
std::optional<std::string> ApiClient::probe_api_version() const {
    // The first prefix whose answer is an object with an "api_version" string wins, so v6 is asked
    // only when v5 gave none. The HTTP status is not examined. These requests leave out the
    // Authorization header, and each passes a limit of 5 seconds.
    for (std::string_view suffix : {"/api/v5/", "/api/v6/"}) {
        const std::vector<Header> headers{{"Accept", "application/json"}};
        auto sent = transport_->send("GET", fmt::format("{}{}", base_url_, suffix), headers, nullptr,
                                     std::chrono::seconds(5));
        if (!sent) continue;
        auto value = util::parse_json(sent->body);
        if (!value || !value->is_object()) continue;
        if (auto version = types::json_string(*value, "api_version")) return version;
    }
    return std::nullopt;
}

Error saml_response_missing() {
    return Error::auth(AuthFailure{"Could not extract SAMLResponse field from page", std::nullopt, std::nullopt});
}

}  // namespace vorna::vornavdi
