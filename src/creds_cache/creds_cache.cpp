#include "creds_cache/creds_cache.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/temp_file.hpp"

namespace vorna::creds_cache {

namespace {

constexpr const char* kSessionFile = "vornavdi.json";
constexpr const char* kIdpSessionFile = "session.json";
constexpr const char* kConfirmedFile = "desktop-creds.json";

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

bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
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
    auto filled = fill_temporary(temp->fd, bytes);
    if (filled && ::rename(temporary.c_str(), path.c_str()) != 0) filled = fail(errno_error(errno));
    if (!filled) {
        ::unlink(temporary.c_str());
        return fail(filled.error());
    }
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
    // Non-blocking open, so that a FIFO planted at the path cannot stall the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.emplace();
        char buffer[8192];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                text.reset();
                break;
            }
            text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

std::optional<Json> read_json_file(const fs::path& path) {
    auto text = read_regular_file(path);
    if (!text || !is_utf8(*text)) return std::nullopt;
    auto value = util::parse_json(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

Result<fs::path> save_session(const Session& session) { return write_json(kSessionFile, session.to_json()); }

std::optional<Session> load_session() {
    auto value = read_json_file(config_dir() / kSessionFile);
    if (!value) return std::nullopt;
    auto session = Session::from_json(*value);
    if (!session || !session->is_valid()) return std::nullopt;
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
