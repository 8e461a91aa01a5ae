#include "util/temp_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "util/fork.hpp"
#include "util/random.hpp"

namespace vorna::util {

namespace {

std::string random_suffix() {
    unsigned char bytes[8];
    if (!random_bytes(bytes, sizeof bytes)) {
        // O_EXCL keeps a predictable name safe; it only risks a retry.
        static std::atomic<unsigned> counter{0};
        return fmt::format("{}-{}", ::getpid(), ++counter);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

struct Held {
    std::mutex m;
    pid_t owner = 0;
    std::set<std::filesystem::path> paths;

    // The files of this process. A child made by fork() inherits the list, but
    // the files on it belong to the parent, which goes on using them: the child
    // forgets them rather than remove them. Called with `m` held.
    std::set<std::filesystem::path>& own() {
        if (const pid_t self = ::getpid(); owner != self) {
            paths.clear();
            owner = self;
        }
        return paths;
    }
};

Held& held() {
    static Held* h = new Held;  // never destroyed: Ctrl-C may use it while the process ends
    return *h;
}

// A fork waits until no thread is changing the list.
const bool g_fork_hooks = (on_fork(ForkStep::TempFiles, {[] { held().m.lock(); }, [] { held().m.unlock(); },
                                                         [] { new (&held().m) std::mutex; }}),
                           true);

}  // namespace

void hold_temporary(const std::filesystem::path& path) {
    Held& h = held();
    std::lock_guard lock(h.m);
    h.own().insert(path);
}

void release_temporary(const std::filesystem::path& path) {
    Held& h = held();
    std::lock_guard lock(h.m);
    h.own().erase(path);
}

void remove_held_temporaries() {
    Held& h = held();
    std::lock_guard lock(h.m);
    for (const auto& p : h.own()) ::unlink(p.c_str());
    h.paths.clear();
}

std::expected<TempFile, int> create_temp_beside(const std::filesystem::path& target, mode_t mode) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    return create_temp_in(AT_FDCWD, folder, target.filename().native(), mode);
}

std::expected<TempFile, int> create_temp_in(int folder_fd, const std::filesystem::path& folder,
                                            std::string_view target_name, mode_t mode) {
    // The temporary name stays within the usual name-length limit.
    const std::string_view base = target_name.substr(0, 128);
    for (int attempt = 0;; ++attempt) {
        const std::string name = fmt::format(".{}.{}.tmp", base, random_suffix());
        std::filesystem::path temp = folder / name;
        const char* at = folder_fd == AT_FDCWD ? temp.c_str() : name.c_str();
        UniqueFd fd(::openat(folder_fd, at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.valid()) return TempFile{std::move(temp), std::move(fd)};
        if (errno != EEXIST || attempt >= 16) return std::unexpected(errno);
    }
}

std::filesystem::path temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

std::expected<TempFile, int> create_private_temp(std::string_view prefix, std::string_view suffix) {
    std::string name = (temp_folder() / fmt::format("{}XXXXXX{}", prefix, suffix)).native();
    UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));  // mode 0600, O_EXCL
    if (!fd.valid()) return std::unexpected(errno);
    return TempFile{std::filesystem::path(std::move(name)), std::move(fd)};
}

HeldTempFile::HeldTempFile(TempFile file, UniqueFd folder_fd)
    : path_(std::move(file.path)), fd_(std::move(file.fd)), folder_fd_(std::move(folder_fd)) {
    name_ = folder_fd_.valid() ? path_.filename().native() : path_.native();
    hold_temporary(path_);
}

std::expected<HeldTempFile, int> HeldTempFile::create(std::string_view prefix, std::string_view suffix) {
    auto made = create_private_temp(prefix, suffix);
    if (!made) return std::unexpected(made.error());
    return HeldTempFile(std::move(*made), UniqueFd());
}

std::expected<HeldTempFile, int> HeldTempFile::create_in(int folder_fd, const std::filesystem::path& folder,
                                                          std::string_view target_name, mode_t mode) {
    UniqueFd own(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return std::unexpected(errno);
    auto made = create_temp_in(own.get(), folder, target_name, mode);
    if (!made) return std::unexpected(made.error());
    return HeldTempFile(std::move(*made), std::move(own));
}

HeldTempFile::HeldTempFile(HeldTempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      folder_fd_(std::move(other.folder_fd_)),
      name_(std::exchange(other.name_, {})) {}

HeldTempFile::~HeldTempFile() {
    fd_.reset();
    if (!path_.empty()) {
        ::unlinkat(folder_fd_.valid() ? folder_fd_.get() : AT_FDCWD, name_.c_str(), 0);
        release_temporary(path_);
    }
}

std::expected<void, int> HeldTempFile::close() {
    if (fd_.close() != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
}

std::expected<void, int> HeldTempFile::replace(std::string_view target_name) {
    const int at = folder_fd_.valid() ? folder_fd_.get() : AT_FDCWD;
    if (::renameat(at, name_.c_str(), at, std::string(target_name).c_str()) != 0) return std::unexpected(errno);
    release_temporary(path_);
    path_.clear();
    return close();
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor shared in non-blocking mode (a pipe whose reader is
                // slower than this writer): wait until it takes more.
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(errno);
                continue;
            }
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vorna::util
