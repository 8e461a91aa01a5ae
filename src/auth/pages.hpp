// Reading the identity provider's sign-in pages: the "$Config" object of a login
// page, hidden inputs and forms, and error pages. Pure operations on page text;
// none of them sends a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/browser_client.hpp"
#include "types/types.hpp"
#include "util/regex.hpp"

namespace vorna::auth {

// The values of a login page's "$Config" that the sign-in needs.
struct AzureConfig {
    std::string url_post;  // always absolute
    std::string flow_token;
    std::string canary;
    std::string correlation_id;
    std::string ctx;
    std::string session_id;
};

// A form of hidden inputs: its absolute action and its fields in page order.
struct ScrapedForm {
    std::string action;
    http::Pairs fields;
};

// The patterns that define the form lookups. The lookups themselves reach the
// same first match with scans that keep to the page's size (auth/page_scan.hpp).
const util::Regex& form_method_regex();
const util::Regex& form_action_regex();
const util::Regex& aadsts_regex();

Result<Json> extract_config_json(std::string_view page);
Result<AzureConfig> parse_azure_config(std::string_view page);
// The raw value attribute of the first input named `name` (any case); character
// references are left as they are.
std::optional<std::string> hidden_input_value(std::string_view page, std::string_view name);
std::optional<std::string> form_action(std::string_view page);
std::optional<ScrapedForm> scrape_form(std::string_view page, const std::string& page_url);
std::optional<std::string> aadsts_message(std::string_view code);
// Nothing when the page is not an error page; otherwise the refusal as Error::Auth.
Status detect_error_page(std::string_view page, std::string_view correlation_id);

// The identity provider's origin followed by a path that the page gave.
std::string idp_url(std::string_view path);

}  // namespace vorna::auth
