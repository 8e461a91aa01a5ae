#include "config/config.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include "util/file_read.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::config {

namespace {

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// Fills a freshly made temporary file, leaving it closed with mode 0600.
Status fill_temporary(util::UniqueFd& file, std::string_view bytes) {
    const int fd = file.get();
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
    if (file.close() != 0 && written) written = fail(errno_error(errno));
    return written;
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

}  // namespace vorna::config
