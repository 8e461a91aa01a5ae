/*
 * Turns the text of a sign-in page into values the login flow can use: the $Config object, form
 * actions and fields, and refusals. Both the config reader and the error detector go through the
 * same brace-matching extractor; the first treats a page without a usable $Config as a failure,
 * the second as a page with no error. Hidden-input and action lookups delegate to the linear
 * scans, while the form scraper parses only a flattened skeleton of the page. No state is kept
 * between calls apart from the compiled patterns.
 */
#include "auth/pages.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/html.hpp"
#include "auth/page_scan.hpp"
#include "util/settings.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace vorna {

// Works on a copy and leaves this failure unchanged. An empty id becomes nullopt, so callers can
// pass a missing id as an empty string.
AuthFailure AuthFailure::with_correlation_id(std::string id) const {
    AuthFailure out = *this;
    out.correlation_id = id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
    return out;
}

namespace auth {

namespace {

// A missing key and a value that is not a string both give an empty string, so callers can't tell
// them apart from a real empty value.
std::string string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The search resumes after the inserted text, so a replacement is not scanned again: "&amp;amp;"
// becomes "&amp;" in one call. `from` must not be empty, since an empty pattern matches at every
// position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

const util::Regex& form_method_regex() {
    static const util::Regex r = util::constant_regex(R"((?i)<form[^>]+method=["'](\w+)["'])");
    return r;
}

const util::Regex& form_action_regex() {
    static const util::Regex r = util::constant_regex(R"((?i)<form[^>]+action=["']([^"']+)["'])");
    return r;
}

const util::Regex& aadsts_regex() {
    static const util::Regex r = util::constant_regex(R"(AADSTS(\d+))");
    return r;
}

std::string idp_url(std::string_view path) { return settings::idp_origin() + std::string(path); }

// Cuts the object out by counting braces, because script text follows it on the page and the JSON
// parser needs the exact range. Whatever stands between the marker and the first '{' is skipped.
Result<Json> extract_config_json(std::string_view page) {
    constexpr std::string_view marker = "$Config=";
    auto at = page.find(marker);
    if (at == std::string_view::npos) return fail(Error::login_page("Could not find $Config block in Azure login page"));
    auto open = page.find('{', at + marker.size());
    if (open == std::string_view::npos) return fail(Error::login_page("Could not find opening { in $Config"));

    // Stays empty when the braces never balance; that empty text is then what the parser receives.
    std::string_view object;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = open; i < page.size(); ++i) {
        char c = page[i];
        // Braces count only outside strings. In {"a":"\"}"} the backslash makes the next quote
        // part of the string, so the '}' after it is ignored and the last one closes the object.
        if (escaped) {
            escaped = false;
        } else if (in_string) {
            if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 1) {
                object = page.substr(open, i - open + 1);
                break;
            }
            --depth;
        }
    }
    auto parsed = util::parse_json(object);
    if (!parsed) {
        return fail(Error::login_page(fmt::format("Failed to parse $Config JSON: {}", util::json_parse_error(object))));
    }
    if (!parsed->is_object()) return fail(Error::login_page("$Config is not a JSON object"));
    return std::move(*parsed);
}

Result<AzureConfig> parse_azure_config(std::string_view page) {
    auto config = extract_config_json(page);
    if (!config) return fail(std::move(config.error()));
    std::string url_post = string_member(*config, "urlPost");
    // Only urlPost is mandatory; the other members are left empty when absent.
    if (url_post.empty()) return fail(Error::login_page("Missing urlPost in $Config"));
    AzureConfig out;
    out.url_post = url_post.starts_with("http") ? url_post : idp_url(url_post);
    out.flow_token = string_member(*config, "sFT");
    out.canary = string_member(*config, "canary");
    out.correlation_id = string_member(*config, "correlationId");
    out.ctx = string_member(*config, "sCtx");
    out.session_id = string_member(*config, "sessionId");
    return out;
}

std::optional<std::string> hidden_input_value(std::string_view page, std::string_view name) {
    return scan::hidden_input(page, name);
}

std::optional<std::string> form_action(std::string_view page) {
    auto action = scan::form_action(page);
    if (!action) return std::nullopt;
    replace_all(*action, "&amp;", "&");
    replace_all(*action, "&lt;", "<");
    replace_all(*action, "&gt;", ">");
    replace_all(*action, "&quot;", "\"");
    return action;
}

std::optional<ScrapedForm> scrape_form(std::string_view page, const std::string& page_url) {
    // The parser reads the first form alone, its inputs side by side: the page's
    // own nesting, however deep, never reaches it.
    std::string skeleton = scan::form_skeleton(page);
    if (skeleton.empty()) return std::nullopt;
    html::Document doc(skeleton);
    const auto* form = doc.select_first("form");
    if (form == nullptr) return std::nullopt;
    ScrapedForm out;
    auto action = html::attribute(form, "action");
    // A form without an action, or with an empty one, submits to the page's own URL.
    if (action && !action->empty()) {
        out.action = http::resolve_location(page_url, *action);
    } else {
        out.action = page_url;
    }
    for (const auto* input : html::select_all(form, "input")) {
        std::string type = html::attribute(input, "type").value_or("");
        for (auto& c : type) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // An input without a type is kept along with the hidden ones; the type is lowercased
        // first, so "HIDDEN" passes too.
        if (!type.empty() && type != "hidden") continue;
        auto name = html::attribute(input, "name");
        if (!name || name->empty()) continue;
        std::string value = html::attribute(input, "value").value_or("");
        // A repeated name keeps its first position but takes the last value: a=1, b=2, a=3 gives
        // a=3, b=2.
        auto it = std::find_if(out.fields.begin(), out.fields.end(), [&](const auto& f) { return f.first == *name; });
        if (it != out.fields.end()) {
            it->second = std::move(value);
        } else {
            out.fields.emplace_back(std::move(*name), std::move(value));
        }
    }
    return out;
}

// Expects the bare digits without the "AADSTS" prefix. Nullopt leaves the wording to the caller.
std::optional<std::string> aadsts_message(std::string_view code) {
    if (code == "50173") return "Stale auth token \u2014 try `vorna logout` and retry";
    if (code == "50126") return "Invalid username or password \u2014 check NORDEL_USERNAME / NORDEL_PASSWORD";
    if (code == "50076" || code == "50079" || code == "50158" || code == "500121") {
        return "Multi-factor authentication required";
    }
    if (code == "50057") return "Account is disabled";
    if (code == "50055") return "Password has expired \u2014 change it in OSKA/KALVI and update your .env";
    if (code == "50053") return "Account locked \u2014 too many failed sign-in attempts";
    if (code == "50058") return "Sign-in required";
    return std::nullopt;
}

// Checks run in a fixed order and the first hit decides: an AADSTS code anywhere in the text, then
// the password error marker, then sErrorCode in $Config.
Status detect_error_page(std::string_view page, std::string_view correlation_id) {
    auto refuse = [&](std::string message, std::optional<std::string> code) {
        AuthFailure f{std::move(message), std::move(code), std::nullopt};
        return fail(Error::auth(f.with_correlation_id(std::string(correlation_id))));
    };
    if (auto digits = aadsts_regex().capture(page)) {
        std::string code = "AADSTS" + *digits;
        return refuse(fmt::format("Azure authentication error {}", code), code);
    }
    if (page.find("idTd_Pwd_Error") != std::string_view::npos) return refuse("Invalid username or password", {});
    auto config = extract_config_json(page);
    if (!config) return {};
    auto it = config->find("sErrorCode");
    if (it == config->end() || !it->is_string()) return {};
    std::string c = it->get<std::string>();
    // An empty code or "0" counts as no error.
    if (c.empty() || c == "0") return {};
    std::string message;
    // A known code wins over the page's own text: "50126" gives the invalid password message
    // followed by "(AADSTS50126)".
    if (auto known = aadsts_message(c)) {
        message = fmt::format("{} (AADSTS{})", *known, c);
    } else if (std::string text = string_member(*config, "sErrTxt"); !text.empty()) {
        // This text comes from the page, so it is cut to the detail limit and made printable
        // before it enters an error message.
        message = util::printable_text(util::cut_text(text, util::kMaxDetailChars));
    } else {
        message = fmt::format("Azure authentication error AADSTS{}", c);
    }
    return refuse(std::move(message), "AADSTS" + c);
}

}  // namespace auth
}  // namespace vorna
