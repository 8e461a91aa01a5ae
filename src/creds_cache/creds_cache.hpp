// The caches kept in the configuration folder between runs: the platform and
// identity-provider sessions and the confirmed guest credentials. Each is a
// private JSON file (config/config.hpp): a cache that fails its rules counts as
// absent.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "types/types.hpp"

namespace vorna::auth {
struct IdpSession;
}

namespace vorna::creds_cache {

namespace fs = std::filesystem;

// The platform session cache (vornavdi.json) records the base URL the session was
// made for besides its user, and a session is only ever handed out for that same
// base URL (trailing "/" aside) and, when `username` is given, that same user. A
// cache without the record, or made for another platform or user, counts as no
// session.
Result<fs::path> save_session(const Session& session, std::string_view base_url);
std::optional<Session> load_session(std::string_view base_url,
                                    const std::optional<std::string>& username = std::nullopt);
void clear_session();
// The user of the session in vornavdi.json, whatever its platform or expiry: the
// account a sign-in is about to put out of the cache. Nothing without a readable
// cache that names a user.
std::optional<std::string> cached_account();
// session.json records the platform base URL and the identity provider's origin
// it was made with.
Result<fs::path> save_idp_session(const auth::IdpSession& session, std::string_view base_url);
bool clear_sessions();

std::set<std::string> load_confirmed();
bool is_confirmed(std::string_view desktop_id);
Status confirm(std::string_view desktop_id);
Status forget(std::string_view desktop_id);
Result<fs::path> save_confirmed(const std::set<std::string>& ids);
bool delete_confirmations();

// A stored secret as it may be shown: a fixed mask that reveals nothing of it.
std::string mask_secret(std::string_view text);

}  // namespace vorna::creds_cache
