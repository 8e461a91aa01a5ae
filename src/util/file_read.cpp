/*
 * Reads whole files into strings by two routes that share the loop in read_all. read_to_end waits
 * for whatever the path names and turns away folders, while read_file opens without blocking and
 * checks the status before it reads a byte. The first reports failures as errno numbers, the
 * second as short reasons.
 */
#include "util/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace vorna::util {

std::optional<std::string> private_file_problem(const struct stat& st, uid_t euid) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != euid && st.st_uid != 0) return "owned by another user";
    // Only the write bits count: mode 0644 passes, 0664 does not.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return std::nullopt;
}

std::expected<std::string, int> read_all(int fd, std::size_t limit) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            // A signal came before any bytes did; what was read so far is kept.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // The text never outgrows the limit, so the subtraction cannot wrap, as a sum could with
        // the default SIZE_MAX. With a limit of 10 and 8 bytes held, 2 more pass and 3 fail.
        if (static_cast<std::size_t>(n) > limit - text.size()) return std::unexpected(EFBIG);
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, int> read_to_end(const std::filesystem::path& path) {
    // Blocking: a FIFO named here is the caller's to feed, and is waited for.
    const UniqueFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!held.valid()) return std::unexpected(errno);
    struct stat st {};
    // A folder can be opened read-only, so it is caught here. If fstat fails, the read still goes
    // ahead.
    if (::fstat(held.get(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    return read_all(held.get());
}

std::optional<std::string> closed_stream_at(const std::filesystem::path& path) {
    if (const auto fd = standard_stream_not_callers(path.c_str())) return fmt::format("descriptor {} is not open", *fd);
    return std::nullopt;
}

std::string read_failure(const std::filesystem::path& path, int err) {
    return closed_stream_at(path).value_or(std::generic_category().message(err));
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, FileRule rule) {
    // Non-blocking, so that a FIFO at the path cannot stall the reader.
    const UniqueFd held(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    const int fd = held.get();
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(std::string());
        return std::unexpected(std::string("cannot open"));
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the file checked is the one read even if the path is
    // replaced meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string("cannot read"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (rule == FileRule::Private) {
        if (auto problem = private_file_problem(st, ::geteuid())) return std::unexpected(std::move(*problem));
    }
    // Counts bytes as they arrive, so a file that grows after fstat is still held to the limit.
    auto text = read_all(fd, kSmallFileLimit);
    if (!text) return std::unexpected(std::string(text.error() == EFBIG ? "larger than 4 MiB" : "cannot read"));
    return std::move(*text);
}

}  // namespace vorna::util
