#include "creds_cache/creds_cache.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include "util/settings.hpp"

namespace vorna::creds_cache {

namespace {

constexpr const char* kSessionFile = "vornavdi.json";
constexpr const char* kIdpSessionFile = "session.json";
constexpr const char* kConfirmedFile = "desktop-creds.json";
// The member of the session files naming the platform the session was made for.
constexpr std::string_view kBaseUrlMember = "base_url";

// Removes a file (never a folder); whether it was removed.
bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

Result<fs::path> write_json(const char* name, const Json& value) {
    return config::write_private_file(config::config_dir() / name, config::to_pretty_json(value));
}

}  // namespace

Result<fs::path> save_session(const Session& session, std::string_view base_url) {
    Json value = session.to_json();
    value[std::string(kBaseUrlMember)] = settings::without_trailing_slashes(base_url);
    return write_json(kSessionFile, value);
}

std::optional<Session> load_session(std::string_view base_url, const std::optional<std::string>& username) {
    auto value = config::read_json_file(config::config_dir() / kSessionFile);
    if (!value) return std::nullopt;
    // A session is only ever presented to the platform that issued it.
    auto made_for = types::json_string(*value, kBaseUrlMember);
    if (!made_for ||
        settings::without_trailing_slashes(*made_for) != settings::without_trailing_slashes(base_url))
        return std::nullopt;
    auto session = Session::from_json(*value);
    if (!session || !session->is_valid()) return std::nullopt;
    if (username && session->username != *username) return std::nullopt;
    return std::move(*session);
}

void clear_session() { remove_file(config::config_dir() / kSessionFile); }

std::optional<std::string> cached_account() {
    auto value = config::read_json_file(config::config_dir() / kSessionFile);
    if (!value) return std::nullopt;
    auto user = types::json_string(*value, "username");
    if (!user || user->empty()) return std::nullopt;
    return user;
}

bool clear_sessions() {
    const fs::path dir = config::config_dir();
    const bool idp = remove_file(dir / kIdpSessionFile);
    const bool platform = remove_file(dir / kSessionFile);
    return idp || platform;
}

std::set<std::string> load_confirmed() {
    std::set<std::string> ids;
    auto value = config::read_json_file(config::config_dir() / kConfirmedFile);
    if (!value) return ids;
    auto confirmed = value->find("confirmed");
    if (confirmed == value->end() || !confirmed->is_array()) return ids;
    for (const auto& element : *confirmed)
        if (element.is_string()) ids.insert(element.get<std::string>());
    return ids;
}

bool is_confirmed(std::string_view desktop_id) { return load_confirmed().contains(std::string(desktop_id)); }

Status confirm(std::string_view desktop_id) {
    auto ids = load_confirmed();
    if (!ids.insert(std::string(desktop_id)).second) return {};
    if (auto saved = save_confirmed(ids); !saved) return fail(saved.error());
    return {};
}

Status forget(std::string_view desktop_id) {
    auto ids = load_confirmed();
    if (ids.erase(std::string(desktop_id)) == 0) return {};
    if (auto saved = save_confirmed(ids); !saved) return fail(saved.error());
    return {};
}

Result<fs::path> save_confirmed(const std::set<std::string>& ids) {
    // std::set<std::string> already orders by bytes and holds no duplicates.
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(id);
    Json doc = Json::object();
    doc["confirmed"] = std::move(list);
    return write_json(kConfirmedFile, doc);
}

bool delete_confirmations() { return remove_file(config::config_dir() / kConfirmedFile); }

std::string mask_secret(std::string_view) {
    // A fixed mask: even a few characters of a short password narrow it down a lot.
    return "****";
}

}  // namespace vorna::creds_cache
