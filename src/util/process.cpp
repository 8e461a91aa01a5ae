#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/descriptors.hpp"
#include "util/fd.hpp"
#include "util/settings.hpp"

extern char** environ;

namespace vorna::util {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

struct Pipe {
    Fd read, write;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return {};
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write into a pipe whose reader is gone must fail with EPIPE, not end this
// process: SIGPIPE is blocked on this thread for the write, and one that the write
// itself raised is taken off the pending set again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

// Spawn attributes and file actions, destroyed with the object.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false, attr_ok = false;
    SpawnSetup() {
        actions_ok = posix_spawn_file_actions_init(&actions) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

int route_output(posix_spawn_file_actions_t* actions, ChildStream mode, const Pipe& pipe, int target) {
    switch (mode) {
        case ChildStream::Inherit: return 0;
        case ChildStream::Null: return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
        case ChildStream::Pipe: return posix_spawn_file_actions_adddup2(actions, pipe.write.get(), target);
        case ChildStream::Stderr:
            // A standard error the caller left closed stays closed in the child too,
            // never one of this process's own descriptors in its place.
            return caller_descriptor(STDERR_FILENO) ? posix_spawn_file_actions_adddup2(actions, STDERR_FILENO, target)
                                                    : posix_spawn_file_actions_addclose(actions, target);
    }
    return 0;
}

Clock::time_point deadline_after(Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout) {
    // Far enough to mean "never", near enough not to overflow the clock.
    constexpr auto kNever = std::chrono::hours(24 * 365 * 100);
    if (!timeout) return start + kNever;
    auto t = std::max(*timeout, std::chrono::nanoseconds(0));
    return start + std::min<std::chrono::nanoseconds>(t, kNever);
}

// One output pipe being drained.
struct Reader {
    Fd* fd;
    std::string* keep;
    const std::function<void(std::string_view)>* sink;

    void read_some() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd->get(), buf, sizeof buf);
            if (n > 0) {
                std::string_view chunk(buf, static_cast<std::size_t>(n));
                if (*sink) {
                    (*sink)(chunk);
                } else {
                    keep->append(chunk);
                }
                if (static_cast<std::size_t>(n) < sizeof buf) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd->reset();  // end of file, or a read error: what was read is kept
            return;
        }
    }
};

}  // namespace

std::optional<int> ChildOutcome::exit_code() const {
    if (timed_out || !WIFEXITED(wait_status)) return std::nullopt;
    return WEXITSTATUS(wait_status);
}

int ChildOutcome::status_or_signal() const {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return -1;
}

namespace {

// This process's environment without the secrets that stay in it
// (settings::held_from_children), with the child's own variables (`overrides`) in
// place of this process's; the entries point into `environ` and into `own`.
std::vector<char*> child_environment(const ChildSpec& spec, std::vector<std::string>& own) {
    const auto overridden = [&spec](std::string_view name) {
        return std::ranges::any_of(spec.env, [name](const auto& entry) { return entry.first == name; });
    };
    std::vector<char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (settings::held_from_children(name) || overridden(name)) continue;
        entries.push_back(*entry);
    }
    own.reserve(spec.env.size());
    for (const auto& [name, value] : spec.env) {
        if (value) own.push_back(name + "=" + *value);
    }
    for (auto& text : own) entries.push_back(text.data());
    entries.push_back(nullptr);
    return entries;
}

// Starts the child with its streams wired as its ChildSpec says (pipes only where the
// caller made them); the child's ends are closed here once it has started.
std::expected<pid_t, std::error_code> spawn(const ChildSpec& spec, Pipe& in, Pipe& out, Pipe& err) {
    if (spec.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    SpawnSetup setup;
    if (!setup.actions_ok || !setup.attr_ok) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    int rc = 0;
    if (in.read.valid()) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
    } else if (spec.in != ChildStream::Inherit) {
        rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = route_output(&setup.actions, spec.out, out, 1);
    if (rc == 0) rc = route_output(&setup.actions, spec.err, err, 2);
    // A copy above the standard streams and apart from the pipes, so that the
    // duplication onto 3 clears its close-on-exec flag whatever number it had.
    UniqueFd passed;
    if (rc == 0 && spec.pass_fd >= 0) {
        passed.reset(::fcntl(spec.pass_fd, F_DUPFD_CLOEXEC, 10));
        rc = passed.valid() ? posix_spawn_file_actions_adddup2(&setup.actions, passed.get(), 3) : errno;
    }
    // The command line ignores SIGPIPE and may have signals blocked on this thread;
    // the child starts with neither.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

    std::vector<char*> args;
    args.reserve(spec.argv.size() + 1);
    for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> own_env;
    std::vector<char*> env = child_environment(spec, own_env);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data());
    // The child's ends belong to the child alone.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    return pid;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::expected<pid_t, std::error_code> start_child(const ChildSpec& spec) {
    Pipe none_in, none_out, none_err;
    ChildSpec plain = spec;
    for (ChildStream* s : {&plain.in, &plain.out, &plain.err}) {
        if (*s == ChildStream::Pipe) *s = ChildStream::Null;
    }
    return spawn(plain, none_in, none_out, none_err);
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::expected<ChildOutcome, std::error_code> run_child(const ChildSpec& spec) {
    if (spec.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

    Pipe in, out, err;
    if (spec.input) {
        if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
    }
    if (spec.out == ChildStream::Pipe) {
        if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
    }
    if (spec.err == ChildStream::Pipe) {
        if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
    }

    const auto asked_to_stop = [&] { return spec.should_stop && spec.should_stop(); };
    if (asked_to_stop()) {
        ChildOutcome never;
        never.stopped = true;
        return never;
    }
    const auto start = Clock::now();
    const auto deadline = deadline_after(start, spec.timeout);
    auto started = spawn(spec, in, out, err);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;

    // Where the platform has process descriptors, the wait below also wakes the
    // moment the child ends; the poll interval stays the upper bound either way.
    Fd pidfd;
#ifdef SYS_pidfd_open
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    for (Fd* fd : {&in.write, &out.read, &err.read}) {
        if (fd->valid()) set_nonblocking(fd->get());
    }
    std::string_view pending_input = spec.input ? std::string_view(*spec.input) : std::string_view();
    if (in.write.valid() && pending_input.empty()) in.write.reset();

    ChildOutcome outcome;
    Reader readers[2] = {{&out.read, &outcome.out, &spec.out_sink}, {&err.read, &outcome.err, &spec.err_sink}};
    bool ended = false;
    Clock::time_point stop_draining{};

    for (;;) {
        if (!ended) {
            int status = 0;
            pid_t w;
            do {
                w = ::waitpid(pid, &status, WNOHANG);
            } while (w < 0 && errno == EINTR);
            if (w < 0) return std::unexpected(last_error());
            if (w == pid) {
                ended = true;
                outcome.wait_status = status;
                stop_draining = std::min(deadline, Clock::now() + spec.drain_grace);
                // A child that has ended reads nothing more.
                in.write.reset();
            }
        }
        const auto now = Clock::now();
        // The caller's stop check (Ctrl-C) ends the run whatever its state; the
        // keep-running check only a child still within its deadline.
        const bool stop = asked_to_stop();
        const bool let_go = !stop && !ended && now < deadline && spec.keep_running && !spec.keep_running(pid);
        if (stop || let_go || (!ended && now >= deadline)) {
            if (!ended) {
                ::kill(pid, SIGKILL);
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                outcome.wait_status = status;
                outcome.timed_out = !stop && !let_go;
            }
            outcome.stopped = stop;
            outcome.let_go = let_go;
            outcome.drained = !out.read.valid() && !err.read.valid();
            return outcome;
        }
        if (ended) {
            if (!out.read.valid() && !err.read.valid()) return outcome;
            if (now >= stop_draining) {
                outcome.drained = false;
                return outcome;
            }
        }

        // Wait for the pipes, at most one poll interval and never past the next limit.
        const auto limit = ended ? stop_draining : deadline;
        auto wait = std::min<Clock::duration>(spec.poll_interval, limit - now);
        int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        pollfd fds[4];
        nfds_t count = 0;
        Fd* owners[4];
        if (!ended && pidfd.valid()) {
            fds[count] = {pidfd.get(), POLLIN, 0};
            owners[count++] = &pidfd;
        }
        if (in.write.valid()) {
            fds[count] = {in.write.get(), POLLOUT, 0};
            owners[count++] = &in.write;
        }
        for (auto& r : readers) {
            if (r.fd->valid()) {
                fds[count] = {r.fd->get(), POLLIN, 0};
                owners[count++] = r.fd;
            }
        }
        int ready = ::poll(fds, count, std::max(wait_ms, 0));
        if (ready <= 0) continue;  // time passed (or a signal): ask the child again
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0 || owners[i] == &pidfd) continue;
            if (owners[i] == &in.write) {
                ssize_t n = write_without_sigpipe(in.write.get(), pending_input.data(), pending_input.size());
                if (n > 0) {
                    pending_input.remove_prefix(static_cast<std::size_t>(n));
                    if (pending_input.empty()) in.write.reset();  // end of file for the child
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    in.write.reset();  // the child does not read: stop feeding it, silently
                }
            } else {
                for (auto& r : readers) {
                    if (r.fd == owners[i]) r.read_some();
                }
            }
        }
    }
}

}  // namespace vorna::util
