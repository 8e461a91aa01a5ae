// The signed-in person as the SAML assertion names them, and the record of one
// identity-provider sign-in (saved as session.json by `vorna login`).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/saml.hpp"
#include "types/types.hpp"

namespace vorna::auth {

struct UserInfo {
    std::string username;
    std::string display_name;
    std::string email;
    std::optional<std::string> given_name;
    std::optional<std::string> family_name;
    std::optional<std::string> organization;
    std::optional<std::string> role;
    SamlAttributes saml_attributes;

    // Each field from the first candidate claim that has a non-empty value.
    static UserInfo from_claims(const SamlAttributes& attributes, const std::string& name_id);
    Json to_json() const;
};

struct IdpSession {
    UserInfo user_info;
    DateTime expires_at{};
    std::string session_id;  // random version-4 UUID, lower case
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::map<std::string, std::string> cookies;
    std::map<std::string, std::string> attributes;
    DateTime created_at{};
    std::optional<DateTime> last_refreshed_at;

    // A new session record with a fresh id, created now.
    static IdpSession make(UserInfo user_info, DateTime expires_at);
    Json to_json() const;
};

// A random version-4 UUID, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace vorna::auth
