#include "util/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>

namespace vorna::util {

namespace {

// One count per descriptor number, in blocks made on first use and never freed, so
// that a count is never read from memory given back (a forked child, a signal
// handler). Numbers beyond the blocks (4 Mi and up) are never the library's.
constexpr int kBlockBits = 12;
constexpr int kBlockSize = 1 << kBlockBits;
constexpr int kBlocks = 1024;
using Count = std::atomic<std::uint32_t>;
std::atomic<Count*> g_blocks[kBlocks];

Count* count_of(int fd, bool make) {
    if (fd < 0 || fd >= kBlocks * kBlockSize) return nullptr;
    std::atomic<Count*>& slot = g_blocks[fd >> kBlockBits];
    Count* block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
        if (!make) return nullptr;
        Count* fresh = new (std::nothrow) Count[kBlockSize]();
        if (fresh == nullptr) return nullptr;
        if (slot.compare_exchange_strong(block, fresh, std::memory_order_acq_rel)) {
            block = fresh;
        } else {
            delete[] fresh;
        }
    }
    return &block[fd & (kBlockSize - 1)];
}

// The caller's descriptors, once a program has taken them; none in a host process.
// Written once, before any other thread runs; never freed.
const std::vector<int>* g_caller = nullptr;

// Descriptors up to this number are tried one by one where /proc cannot list them.
constexpr int kTriedWithoutProc = 1 << 16;

}  // namespace

void note_own_descriptor(int fd) noexcept {
    if (Count* c = count_of(fd, true)) c->fetch_add(1, std::memory_order_acq_rel);
}

void forget_own_descriptor(int fd) noexcept {
    Count* c = count_of(fd, false);
    if (c == nullptr) return;
    std::uint32_t n = c->load(std::memory_order_acquire);
    while (n > 0 && !c->compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}

void forget_own_descriptors(const std::vector<int>& fds) noexcept {
    for (int fd : fds) forget_own_descriptor(fd);
}

bool own_descriptor(int fd) noexcept {
    const Count* c = count_of(fd, false);
    return c != nullptr && c->load(std::memory_order_acquire) > 0;
}

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            int fd = -1;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (ec == std::errc() && end == name.data() + name.size() && fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
    } else {
        rlimit limit{};
        int last = kTriedWithoutProc;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(last)) {
            last = static_cast<int>(limit.rlim_cur);
        }
        for (int fd = 0; fd < last; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
        }
    }
    std::ranges::sort(fds);
    return fds;
}

std::vector<int> note_sockets_opened_by(const std::function<void()>& call) {
    const std::vector<int> before = open_descriptors();
    call();
    std::vector<int> noted;
    for (int fd : open_descriptors()) {
        if (std::ranges::binary_search(before, fd)) continue;
        struct stat st {};
        int domain = 0;
        socklen_t size = sizeof domain;
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) continue;
        note_own_descriptor(fd);
        noted.push_back(fd);
    }
    return noted;
}

void take_caller_descriptors() {
    if (g_caller == nullptr) g_caller = new std::vector<int>(open_descriptors());
}

bool caller_descriptor(int fd) noexcept {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0 || own_descriptor(fd)) return false;
    return g_caller == nullptr || std::ranges::binary_search(*g_caller, fd);
}

}  // namespace vorna::util
