// The configuration folder and the small JSON files kept in it between runs.
// Private files are written whole to a temporary file (mode 0600) and renamed over
// the target, so a crash never leaves a half-written cache; folders are made 0700.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "types/types.hpp"

namespace vorna::auth {
struct IdpSession;
}

namespace vorna::creds_cache {

namespace fs = std::filesystem;

fs::path config_dir();
Result<fs::path> write_private_file(const fs::path& path, std::string_view bytes);
std::string to_pretty_json(const Json& value);
// The bytes of a regular file (a FIFO or device at the path is not opened for
// reading); nothing when it cannot be read.
std::optional<std::string> read_regular_file(const fs::path& path);
// The same for a file that only the user can have written: owned by the user (or
// root) and writable by neither group nor others. Every cache is read this way,
// so a cache that fails the rule counts as absent.
std::optional<std::string> read_private_file(const fs::path& path);
// A private file holding a JSON object; nothing otherwise.
std::optional<Json> read_json_file(const fs::path& path);

// The platform session cache (vornavdi.json) records the base URL the session was
// made for besides its user, and a session is only ever handed out for that same
// base URL (trailing "/" aside) and, when `username` is given, that same user. A
// cache without the record, or made for another platform or user, counts as no
// session.
Result<fs::path> save_session(const Session& session, std::string_view base_url);
std::optional<Session> load_session(std::string_view base_url,
                                    const std::optional<std::string>& username = std::nullopt);
void clear_session();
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
