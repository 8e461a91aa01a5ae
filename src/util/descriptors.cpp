#include "util/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include "util/fork.hpp"

namespace vorna::util {

namespace {

// What a descriptor leads to. A descriptor that could not be looked at when it was
// counted is recorded as leading nowhere, which no open descriptor matches.
struct Identity {
    std::uint64_t dev = UINT64_MAX;
    std::uint64_t ino = UINT64_MAX;
    friend auto operator<=>(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// One record per descriptor number: how many times the library counted it, and what
// it led to when last counted. The record's fields are written apart; a reader that
// meets a record half written sees an identity that matches nothing, the same answer
// as a moment before, when the descriptor was open and not yet counted.
struct Record {
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint64_t> dev{UINT64_MAX};
    std::atomic<std::uint64_t> ino{UINT64_MAX};
};

// Records in blocks made on first use and never freed, so that a record is never read
// from memory given back (a forked child, a signal handler). Numbers beyond the blocks
// (4 Mi and up) are never the library's.
constexpr int kBlockBits = 12;
constexpr int kBlockSize = 1 << kBlockBits;
constexpr int kBlocks = 1024;
std::atomic<Record*> g_blocks[kBlocks];

Record* record_of(int fd, bool make) {
    if (fd < 0 || fd >= kBlocks * kBlockSize) return nullptr;
    std::atomic<Record*>& slot = g_blocks[fd >> kBlockBits];
    Record* block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
        if (!make) return nullptr;
        Record* fresh = new (std::nothrow) Record[kBlockSize]();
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
    Record* r = record_of(fd, true);
    if (r == nullptr) return;
    const Identity id = identity_of(fd).value_or(Identity{});
    r->dev.store(id.dev, std::memory_order_relaxed);
    r->ino.store(id.ino, std::memory_order_relaxed);
    r->count.fetch_add(1, std::memory_order_acq_rel);
}

void forget_own_descriptor(int fd) noexcept {
    Record* r = record_of(fd, false);
    if (r == nullptr) return;
    std::uint32_t n = r->count.load(std::memory_order_acquire);
    while (n > 0 && !r->count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}

void forget_own_descriptors(const std::vector<int>& fds) noexcept {
    for (int fd : fds) forget_own_descriptor(fd);
}

bool own_descriptor(int fd) noexcept {
    const Record* r = record_of(fd, false);
    if (r == nullptr || r->count.load(std::memory_order_acquire) == 0) return false;
    const std::optional<Identity> now = identity_of(fd);
    return now && now->dev == r->dev.load(std::memory_order_relaxed) &&
           now->ino == r->ino.load(std::memory_order_relaxed);
}

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // The listing's own descriptor is the library's while it is open.
        const int own = ::dirfd(dir);
        note_own_descriptor(own);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            int fd = -1;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (ec == std::errc() && end == name.data() + name.size() && fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
        forget_own_descriptor(own);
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

namespace {

// Bytes waiting to be read at a socket, and bytes it sent that its peer has not read
// yet (in the kernel's accounting, which is more than the bytes themselves).
struct Queues {
    int in = 0;
    int out = 0;
};

std::optional<Queues> stream_socket_queues(int fd) {
    struct stat st {};
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return std::nullopt;
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return std::nullopt;
    Queues q;
    if (::ioctl(fd, FIONREAD, &q.in) != 0 || ::ioctl(fd, TIOCOUTQ, &q.out) != 0) return std::nullopt;
    return q;
}

// How many times the pair is woken to prove it: a count that a stranger's traffic
// would have to match byte for byte in the same instant.
constexpr int kWakes = 2;

// Among `candidates`, the pair into which `wake` writes: one socket, with nothing
// waiting before, at which exactly kWakes bytes arrive, and one other, with nothing
// sent before, whose sent bytes are now waiting. Nothing when not exactly one of each.
std::optional<std::pair<int, int>> woken_pair(const std::vector<int>& candidates, const std::function<void()>& wake) {
    std::vector<std::pair<int, Queues>> before;
    for (int fd : candidates) {
        if (const auto q = stream_socket_queues(fd)) before.emplace_back(fd, *q);
    }
    if (before.size() < 2) return std::nullopt;
    for (int i = 0; i < kWakes; ++i) wake();
    std::optional<int> reader, writer;
    int readers = 0, writers = 0;
    for (const auto& [fd, was] : before) {
        const auto now = stream_socket_queues(fd);
        if (!now) continue;
        if (was.in == 0 && now->in == kWakes) {
            reader = fd;
            ++readers;
        } else if (was.out == 0 && now->out > 0 && now->in == was.in) {
            writer = fd;
            ++writers;
        }
    }
    if (readers != 1 || writers != 1) return std::nullopt;
    return std::pair{*reader, *writer};
}

// The two lowest free numbers now: the ones a pair of sockets made next would take,
// unless another thread opens or closes a descriptor first.
std::optional<std::pair<int, int>> next_two_numbers() {
    const int a = ::eventfd(0, EFD_CLOEXEC);
    if (a < 0) return std::nullopt;
    const int b = ::eventfd(0, EFD_CLOEXEC);
    ::close(a);
    if (b < 0) return std::nullopt;
    ::close(b);
    return std::pair{a, b};
}

std::vector<std::pair<int, Identity>> identities_now() {
    std::vector<std::pair<int, Identity>> out;
    for (int fd : open_descriptors()) {
        if (const auto id = identity_of(fd)) out.emplace_back(fd, *id);
    }
    return out;
}

std::vector<int> note_all(std::vector<int> fds) {
    for (int fd : fds) note_own_descriptor(fd);
    return fds;
}

// The pair proven libcurl's is made close-on-exec: no child program inherits it.
std::vector<int> note_pair(std::pair<int, int> pair) {
    for (int fd : {pair.first, pair.second}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return note_all({pair.first, pair.second});
}

// Tries before the lists are compared. Each is cheap (a pair made and ended); only
// another thread opening or closing a descriptor in the same few microseconds, every
// time, makes all of them miss.
constexpr int kTries = 8;

}  // namespace

std::vector<int> note_pair_opened_by(const std::function<bool()>& make, const std::function<void()>& wake,
                                     const std::function<void()>& undo) {
    // Pairs made by this library are made one at a time, so that two of ours never take
    // each other's numbers; the section keeps the lock from ever crossing a fork.
    ForkSafeSection section;
    static std::mutex* one_at_a_time = new std::mutex;  // never destroyed: used until the process ends
    std::lock_guard lock(*one_at_a_time);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const auto next = next_two_numbers();
        if (!next) break;
        if (!make()) return {};
        if (const auto pair = woken_pair({next->first, next->second}, wake)) {
            return note_pair(*pair);
        }
        undo();
        std::this_thread::yield();
    }
    // What the process holds before and after, compared by what each descriptor leads
    // to: a number closed by another thread meanwhile and taken by the pair counts as new.
    const auto before = identities_now();
    if (!make()) return {};
    std::vector<int> fresh;
    for (const auto& entry : identities_now()) {
        if (!std::ranges::binary_search(before, entry)) fresh.push_back(entry.first);
    }
    if (const auto pair = woken_pair(fresh, wake)) return note_pair(*pair);
    // The call made its pair in a way not seen here: every descriptor it may have left
    // open is counted, for taking a stranger's for the library's only refuses a path,
    // while the opposite would write into the library's own. Their flags are left as
    // they are: some may be another thread's.
    return note_all(std::move(fresh));
}

namespace {

// A closed standard stream held so that its number stays taken (see take_caller_descriptors).
void hold_if_closed(int fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
    const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held < 0) return;
    if (held != fd) {
        const int placed = ::dup3(held, fd, O_CLOEXEC);
        ::close(held);
        if (placed != fd) return;
    }
    note_own_descriptor(fd);
}

}  // namespace

void take_caller_descriptors() {
    if (g_caller != nullptr) return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) hold_if_closed(fd);
    std::vector<int> caller = open_descriptors();
    std::erase_if(caller, [](int fd) { return own_descriptor(fd); });
    g_caller = new std::vector<int>(std::move(caller));
}

bool caller_descriptor(int fd) noexcept {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0 || own_descriptor(fd)) return false;
    return g_caller == nullptr || std::ranges::binary_search(*g_caller, fd);
}

}  // namespace vorna::util
