/*
 * Turns the attributes of a SAML assertion into a user record, wraps that in a session record with
 * a random id, and writes both as JSON. Each user field has a list of attribute names tried in
 * order of preference. The expiry is stored as given and is not checked here.
 */
#include "auth/idp_session.hpp"

#include <array>
#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "util/fork.hpp"
#include "util/settings.hpp"

namespace vorna::auth {

namespace {

// The first non-empty value of the first candidate attribute that has one.
std::optional<std::string> first_claim(const SamlAttributes& attributes, std::initializer_list<std::string> names) {
    // An attribute that holds only empty values counts as missing, so the next name is tried.
    // Values {"", "a"} give "a".
    for (const auto& name : names) {
        auto it = attributes.find(name);
        if (it == attributes.end()) continue;
        for (const auto& v : it->second) {
            if (!v.empty()) return v;
        }
    }
    return std::nullopt;
}

// An absent value becomes null, so the key is still present in the output; an empty string stays
// an empty string.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json text_map(const std::map<std::string, std::string>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

}  // namespace

UserInfo UserInfo::from_claims(const SamlAttributes& attributes, const std::string& name_id) {
    const std::string p = settings::claims_prefix();
    UserInfo u;
    // Must be set first: the display name and the email fall back to it, and it falls back to
    // name_id. The optional fields below have no fallback and stay empty.
    u.username = first_claim(attributes, {p + "userPrincipalName", p + "upn", "upn"}).value_or(name_id);
    u.display_name =
        first_claim(attributes, {p + "DisplayName", p + "name", "displayName", "cn"}).value_or(u.username);
    u.email = first_claim(attributes, {p + "emailaddress", p + "EmailAddress", "mail", "emailAddress"})
                  .value_or(u.username);
    u.given_name = first_claim(attributes, {p + "givenname", "givenName"});
    u.family_name = first_claim(attributes, {p + "surname", "sn", "surname"});
    u.organization = first_claim(attributes, {p + "CompanyName", "o", "organization"});
    u.role = first_claim(attributes, {p + "Department", "title", "role"});
    u.saml_attributes = attributes;
    return u;
}

Json UserInfo::to_json() const {
    Json attrs = Json::object();
    for (const auto& [name, values] : saml_attributes) attrs[name] = values;
    Json out = Json::object();
    out["username"] = username;
    out["display_name"] = display_name;
    out["email"] = email;
    out["given_name"] = optional_text(given_name);
    out["family_name"] = optional_text(family_name);
    out["organization"] = optional_text(organization);
    out["role"] = optional_text(role);
    out["saml_attributes"] = std::move(attrs);
    return out;
}

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    const int drawn = [&] {
        // The lambda limits the section to this one call, so it has ended before the result is
        // tested.
        util::ForkSafeSection section;  // the generator takes OpenSSL's locks
        return RAND_bytes(b.data(), static_cast<int>(b.size()));
    }();
    if (drawn != 1) {
        // The generator has failed only when the system has no entropy source at all.
        std::abort();
    }
    // The high half of this byte is the UUID's version, 4, and the low half stays random: 0xAB
    // becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits are the variant, binary 10, so this byte's first digit is 8, 9, a or b:
    // 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

// Tokens, cookies, attributes and the refresh time are left empty for the caller to fill.
IdpSession IdpSession::make(UserInfo user_info, DateTime expires_at) {
    IdpSession s;
    s.session_id = new_uuid_v4();
    s.created_at = types::now_utc();
    s.user_info = std::move(user_info);
    s.expires_at = expires_at;
    return s;
}

Json IdpSession::to_json() const {
    Json out = Json::object();
    out["user_info"] = user_info.to_json();
    out["expires_at"] = types::format_datetime(expires_at);
    out["session_id"] = session_id;
    out["access_token"] = optional_text(access_token);
    out["refresh_token"] = optional_text(refresh_token);
    out["cookies"] = text_map(cookies);
    out["attributes"] = text_map(attributes);
    out["created_at"] = types::format_datetime(created_at);
    out["last_refreshed_at"] = last_refreshed_at ? Json(types::format_datetime(*last_refreshed_at)) : Json(nullptr);
    return out;
}

}  // namespace vorna::auth
