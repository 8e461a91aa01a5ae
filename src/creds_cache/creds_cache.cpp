#include "creds_cache/creds_cache.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "util/file_read.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/settings.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::creds_cache {

namespace {

constexpr const char* kSessionFile = "vornavdi.json";
constexpr const char* kIdpSessionFile = "session.json";
constexpr const char* kConfirmedFile = "desktop-creds.json";
// The member of the session files naming the platform the session was made for.
constexpr std::string_view kBaseUrlMember = "base_url";

Error errno_error(int err) { return Error::from_io_error(std::error_code(err, std::generic_category())); }

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// Fills a freshly made temporary file, leaving it closed with mode 0600.
Status fill_temporary(int fd, std::string_view bytes) {
    Status written;
    if (auto w = util::write_all(fd, bytes); !w) written = fail(errno_error(w.error()));
    // The creation mode was filtered by the umask; set the bits exactly.
    if (written) {
        while (::fchmod(fd, 0600) != 0) {
            if (errno != EINTR) {
                written = fail(errno_error(errno));
                break;
            }
        }
    }
    if (written && ::fsync(fd) != 0) written = fail(errno_error(errno));
    if (::close(fd) != 0 && written) written = fail(errno_error(errno));
    return written;
}

// Removes a file (never a folder); whether it was removed.
bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

Result<fs::path> write_json(const char* name, const Json& value) {
    return write_private_file(config_dir() / name, to_pretty_json(value));
}

}  // namespace

fs::path config_dir() {
    if (auto xdg = env_value("XDG_CONFIG_HOME"); !xdg.empty()) return fs::path(xdg) / "vorna";
    const std::string home = util::home_dir();
    if (home.empty()) return fs::path(".") / ".config" / "vorna";
    return fs::path(home) / ".config" / "vorna";
}

Result<fs::path> write_private_file(const fs::path& path, std::string_view bytes) {
    if (path.native().find('\0') != std::string::npos) return fail(errno_error(EINVAL));
    const fs::path dir = path.parent_path();
    if (auto made = util::make_private_folders(dir); !made) return fail(errno_error(made.error()));

    auto temp = util::create_temp_beside(path, 0600);
    if (!temp) return fail(errno_error(temp.error()));
    const fs::path& temporary = temp->path;
    util::hold_temporary(temporary);  // Ctrl-C leaves no temporary file behind
    auto filled = fill_temporary(temp->fd, bytes);
    if (filled && ::rename(temporary.c_str(), path.c_str()) != 0) filled = fail(errno_error(errno));
    if (!filled) ::unlink(temporary.c_str());
    util::release_temporary(temporary);
    if (!filled) return fail(filled.error());
    return path;
}

std::string to_pretty_json(const Json& value) {
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    auto text = util::read_file(path, util::FileRule::Regular);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> read_private_file(const fs::path& path) {
    auto text = util::read_file(path, util::FileRule::Private);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<Json> read_json_file(const fs::path& path) {
    auto text = read_private_file(path);
    if (!text || !util::valid_utf8(*text)) return std::nullopt;
    auto value = util::parse_json(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

Result<fs::path> save_session(const Session& session, std::string_view base_url) {
    Json value = session.to_json();
    value[std::string(kBaseUrlMember)] = settings::without_trailing_slashes(base_url);
    return write_json(kSessionFile, value);
}

std::optional<Session> load_session(std::string_view base_url, const std::optional<std::string>& username) {
    auto value = read_json_file(config_dir() / kSessionFile);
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

void clear_session() { remove_file(config_dir() / kSessionFile); }

bool clear_sessions() {
    const fs::path dir = config_dir();
    const bool idp = remove_file(dir / kIdpSessionFile);
    const bool platform = remove_file(dir / kSessionFile);
    return idp || platform;
}

std::set<std::string> load_confirmed() {
    std::set<std::string> ids;
    auto value = read_json_file(config_dir() / kConfirmedFile);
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

bool delete_confirmations() { return remove_file(config_dir() / kConfirmedFile); }

std::string mask_secret(std::string_view) {
    // A fixed mask: even a few characters of a short password narrow it down a lot.
    return "****";
}

}  // namespace vorna::creds_cache
