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
#include <cstdio>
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

// What a held standard stream is: an O_PATH descriptor of a socket that was never
// bound. It keeps the number taken, every read and write through it fails with
// EBADF as on a closed descriptor, and a name that leads to it (/dev/stdin,
// /dev/fd/1, /proc/self/fd/2, a link to one of them) cannot be opened again: the
// kernel answers ENXIO, where /dev/null held in its place would read as empty.
// Where /proc cannot give the O_PATH descriptor, /dev/null opened the other way
// round stands in: without /proc those names lead nowhere anyway.
int open_hold(int fd) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", sock);
        const int held = ::open(path, O_PATH | O_CLOEXEC);
        ::close(sock);
        if (held >= 0) return held;
    }
    return ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}

// Puts a hold on `fd` when it is closed, and returns whether it did. No number but
// `fd` is ever written over, and `fd` only while nothing holds it: a descriptor that
// another thread opened there meanwhile keeps the number, and no hold is placed.
bool hold_if_closed(int fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return false;
    const int made = open_hold(fd);
    if (made < 0) return false;
    int placed = made;
    if (made != fd) {
        placed = ::fcntl(made, F_DUPFD_CLOEXEC, fd);
        ::close(made);
    }
    if (placed != fd) {
        if (placed >= 0) ::close(placed);
        return false;
    }
    note_own_descriptor(fd);
    return true;
}

// The standard streams held while a command runs in a host process: how many
// commands run, and whether this library placed the hold now on the number.
struct HostHolds {
    std::mutex m;
    int users[3] = {0, 0, 0};
    bool placed[3] = {false, false, false};
};

HostHolds& host_holds() {
    static HostHolds* holds = new HostHolds;  // never destroyed: a daemon thread may still run a command
    return *holds;
}

}  // namespace

void take_caller_descriptors() {
    if (g_caller != nullptr) return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) hold_if_closed(fd);
    std::vector<int> caller = open_descriptors();
    std::erase_if(caller, [](int fd) { return own_descriptor(fd); });
    g_caller = new std::vector<int>(std::move(caller));
}

StandardStreamHold::StandardStreamHold() {
    if (g_caller != nullptr) return;  // a program of this project holds them for its whole run
    active_ = true;
    ForkSafeSection section;
    HostHolds& h = host_holds();
    std::lock_guard lock(h.m);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        ++h.users[fd];
        if (!h.placed[fd]) h.placed[fd] = hold_if_closed(fd);
    }
}

StandardStreamHold::~StandardStreamHold() {
    if (!active_) return;
    ForkSafeSection section;
    HostHolds& h = host_holds();
    std::lock_guard lock(h.m);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (--h.users[fd] > 0 || !h.placed[fd]) continue;
        h.placed[fd] = false;
        // Only a hold that is still ours goes (the count of it notes what it leads to): a
        // descriptor the host put on the number meanwhile (dup2 over the hold) is the
        // host's and stays.
        if (own_descriptor(fd)) {
            ::close(fd);
            forget_own_descriptor(fd);
        }
    }
}

std::optional<int> standard_stream_not_callers(const char* path) noexcept {
    // Only a socket can be such a stream (a hold, or one of the library's sockets):
    // a file that a stand-in hold of /dev/null shares its identity with is no stream.
    struct stat named {};
    if (::stat(path, &named) != 0 || !S_ISSOCK(named.st_mode)) return std::nullopt;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino &&
            !caller_descriptor(fd)) {
            return fd;
        }
    }
    return std::nullopt;
}

bool caller_descriptor(int fd) noexcept {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0 || own_descriptor(fd)) return false;
    return g_caller == nullptr || std::ranges::binary_search(*g_caller, fd);
}

}  // namespace vorna::util
