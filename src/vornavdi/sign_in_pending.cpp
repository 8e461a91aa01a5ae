#include "vornavdi/sign_in.hpp"

namespace vorna::vornavdi {

// Signing in through the identity provider's pages is not part of this build yet;
// an API key (VORNA_API_KEY) works meanwhile.
Result<ApiClient> saml_login(std::string_view, std::string_view, std::string_view, const std::optional<std::string>&) {
    return fail(Error::other(
        "signing in with a user name and password is not available in this build yet; set VORNA_API_KEY to use an "
        "API key"));
}

}  // namespace vorna::vornavdi
