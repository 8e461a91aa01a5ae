#include "ssh_client/known_hosts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "util/fd.hpp"
#include "util/paths.hpp"
#include "util/temp_file.hpp"

namespace vorna::ssh_client {

namespace {

// The SHA-256 fingerprint of the server's key as OpenSSH shows it, or empty.
std::string server_fingerprint(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK) return {};
    unsigned char* hash = nullptr;
    size_t length = 0;
    std::string text;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        if (char* shown = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length); shown != nullptr) {
            text = shown;
            ssh_string_free_char(shown);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return text;
}

}  // namespace

Status ClientHandler::check_host_key(ssh_session session) const {
    const std::string label = port_ == 22 ? host_ : fmt::format("[{}]:{}", host_, port_);
    auto refuse_changed = [&] {
        const std::string fingerprint = server_fingerprint(session);
        return fail(Error::other(fmt::format(
            "the host key of {}{} differs from the one recorded in {}; refusing to connect", label,
            fingerprint.empty() ? std::string() : fmt::format(" ({})", fingerprint), known_hosts_.string())));
    };
    auto unreadable = [&] {
        return fail(Error::other(
            fmt::format("cannot check the host key of {} against {}: {}", label, known_hosts_.string(),
                        ssh_get_error(session))));
    };

    // The verdict of the file as it stands; nothing when the host is not listed yet.
    auto judge = [&]() -> std::optional<Status> {
        switch (ssh_session_is_known_server(session)) {
            case SSH_KNOWN_HOSTS_OK:
                return Status{};
            case SSH_KNOWN_HOSTS_CHANGED:
            case SSH_KNOWN_HOSTS_OTHER:
                return refuse_changed();
            case SSH_KNOWN_HOSTS_UNKNOWN:
            case SSH_KNOWN_HOSTS_NOT_FOUND:
                return std::nullopt;
            default:
                return unreadable();
        }
    };
    if (auto verdict = judge()) return std::move(*verdict);

    // First use: record the key. Two sessions starting at once must not both
    // append, so the check is repeated under a lock on the file.
    auto cannot_record = [&](int err) {
        return fail(Error::other(fmt::format("cannot record the host key of {} in {}: {}", label,
                                             known_hosts_.string(), std::strerror(err))));
    };
    if (auto made = util::make_private_folders(known_hosts_.parent_path()); !made) return cannot_record(made.error());
    // Closing the file, on every way out, drops the lock.
    const util::UniqueFd file(::open(known_hosts_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file.valid()) return cannot_record(errno);
    const int fd = file.get();
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return cannot_record(errno);
    }
    if (auto verdict = judge()) return std::move(*verdict);
    char* entry = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr)
        return fail(Error::other(fmt::format("cannot record the host key of {}: {}", label, ssh_get_error(session))));
    std::string line = entry;
    ssh_string_free_char(entry);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // A file whose last line has no line break would glue the new entry to it.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        line.insert(line.begin(), '\n');
    if (auto written = util::write_all(fd, line); !written) return cannot_record(written.error());
    return {};
}

}  // namespace vorna::ssh_client
