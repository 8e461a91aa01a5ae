#include "remote/key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "remote/text.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The line of ssh's error output that says it could not load the key at `path`.
std::optional<std::string> load_failure_line(std::string_view path, std::string_view ssh_err) {
    for (const auto& raw : split_lines(ssh_err)) {
        const std::string_view line = util::trim_unicode_space(raw);
        if (line.find(path) == std::string_view::npos) continue;
        const bool load = line.starts_with("Load key \"");
        const bool missing =
            line.starts_with("Warning: Identity file ") && line.find(" not accessible") != std::string_view::npos;
        if (load || missing) return std::string(line);
    }
    return std::nullopt;
}

}  // namespace

std::optional<KeyProblem> key_problem(std::string_view path_text, std::string_view ssh_err) {
    const std::string path(path_text);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return KeyProblem{fmt::format("ssh cannot read the key {}: {}", path, errno_text(errno))};
    }
    if (!S_ISREG(st.st_mode)) {
        return KeyProblem{fmt::format("ssh cannot read the key {}: it is not a regular file", path)};
    }
    // ssh's own rule: a key of the user's that others may read is not used.
    if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
        return KeyProblem{fmt::format("ssh ignores the key {} because others can read it (mode {:04o})", path,
                                      st.st_mode & 07777),
                          true};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return KeyProblem{fmt::format("ssh cannot read the key {}: {}", path, errno_text(errno))};
    ::close(fd);
    if (auto line = load_failure_line(path, ssh_err)) {
        return KeyProblem{fmt::format("ssh could not load the key {} ({})", path, *line)};
    }
    return std::nullopt;
}

}  // namespace vorna::remote
