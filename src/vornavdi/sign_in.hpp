// The platform sign-in: user name and password through the identity provider's
// pages, ending in a client that holds the platform's bearer token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types.hpp"
#include "vornavdi/client.hpp"

namespace vorna::vornavdi {

Result<ApiClient> saml_login(std::string_view username, std::string_view password, std::string_view base_url,
                             const std::optional<std::string>& category_id);

}  // namespace vorna::vornavdi
