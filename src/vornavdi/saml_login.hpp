// The platform's sign-in: the identity provider's pages as in the identity-provider
// sign-in, then the SAML response carried over to the platform's assertion
// consumer, whose answer holds the bearer token of the REST API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/client_config.hpp"
#include "types/types.hpp"
#include "util/regex.hpp"
#include "vornavdi/client.hpp"

namespace vorna::vornavdi {

// A text made only of a token of the JSON Web Token shape.
const util::Regex& jwt_shape_regex();

Result<ApiClient> saml_login(std::string_view username, std::string_view password, std::string_view base_url,
                             const std::optional<std::string>& category_id = std::nullopt);
// The same on given sign-in settings (their base_url is the platform's); the pause
// between requests and the retries come from them. Tests shorten the pauses.
Result<ApiClient> saml_login_with(const auth::ClientConfig& config, std::string_view username,
                                  std::string_view password, const std::optional<std::string>& category_id);
Result<Session> login(std::string_view username, std::string_view password,
                      const std::optional<std::string>& base_url = std::nullopt,
                      const std::optional<std::string>& category_id = std::nullopt);

// The token in the assertion consumer's answer: the whole body, a member of a JSON
// body, a cookie held for the answer's URL, or a query parameter of that URL.
std::optional<std::string> extract_jwt(const std::string& url, std::string_view body,
                                       const std::unordered_map<std::string, std::string>& cookies);

}  // namespace vorna::vornavdi
