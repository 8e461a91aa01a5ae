#include "util/local_output.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace vorna::util {

namespace {

// As many links as the kernel follows on one path before it says ELOOP.
constexpr int kMaxLinks = 40;
// As many changes by others to the folders being made as one walk puts up with
// before it takes the path for one under attack.
constexpr int kMaxChanges = 16;

OutputFault system_fault(int err, bool folder = false) { return OutputFault{err, {}, folder}; }

// A name that no longer holds what it held a moment before: someone changed the
// path while it was being opened, and what it names now is not trusted.
OutputFault changed_fault() { return OutputFault{EAGAIN, "the output was replaced while it was being opened", false}; }
// Another process swapped the output or its temporary file by name while it was
// being written: nothing is renamed over anything.
OutputFault replaced_fault() { return OutputFault{EAGAIN, "the output was replaced while it was being written", false}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What descriptor 1 is, when the caller handed it in: a closed standard output whose
// number this process took for something of its own is none.
std::optional<struct stat> standard_output() {
    struct stat out {};
    if (!caller_descriptor(STDOUT_FILENO) || ::fstat(STDOUT_FILENO, &out) != 0) return std::nullopt;
    return out;
}

std::string owner_name(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') return fmt::format("uid {}", uid);
    return fmt::format("{} (uid {})", shown_text(found->pw_name), uid);
}

// The path as walked up to and with `name`, for messages.
std::string joined(const std::string& shown, const std::string& name) {
    if (shown.empty()) return name;
    if (shown.back() == '/') return shown + name;
    return shown + "/" + name;
}

std::vector<std::string> names_of(std::string_view text) {
    std::vector<std::string> names;
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t slash = text.find('/', from);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > from) names.emplace_back(text.substr(from, slash - from));
        from = slash + 1;
    }
    return names;
}

// A number as the kernel names an entry of a table of descriptors or of processes:
// decimal digits with no leading zero ("01" names nothing there).
std::optional<int> number(std::string_view text) {
    int n = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Whether the folder open as `fd`, whose absolute path is `real`, is this
// process's own table of descriptors in /proc (/proc/PID/fd or, for one of its
// threads, /proc/PID/task/TID/fd): a link there is a descriptor, not a path. The
// process's folder is known by being the one that "self" leads to in the same
// /proc, not by its number: in a PID namespace that has no /proc of its own, the
// number there is not the one getpid() gives.
bool own_descriptor_folder(int fd, const std::vector<std::string>& real) {
    const bool shape = (real.size() == 3 && real[0] == "proc" && number(real[1]) && real[2] == "fd") ||
                       (real.size() == 5 && real[0] == "proc" && number(real[1]) && real[2] == "task" &&
                        number(real[3]) && real[4] == "fd");
    struct statfs fs {};
    if (!shape || ::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
    UniqueFd process(::openat(fd, real.size() == 3 ? ".." : "../../..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd self(process.valid() ? ::openat(process.get(), "../self", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    struct stat a {}, b {};
    return self.valid() && ::fstat(process.get(), &a) == 0 && ::fstat(self.get(), &b) == 0 && same_file(a, b);
}

// The text of the link `name` in the folder open as `at` (none: the link open as `at`).
std::expected<std::string, int> link_text(int at, const char* name = "") {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at, name, target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        if (target.size() >= (1u << 16)) return std::unexpected(ENAMETOOLONG);
        target.resize(target.size() * 2);
    }
}

}  // namespace

// The walk of one output path, a name at a time, from the root or the working
// folder: every link is read and walked here (the kernel follows none), each
// under `refused_link`. It ends at a descriptor of this process, at a name that
// holds nothing yet, or at an existing entry, each in the folder that holds it.
struct OutputWalk {
    struct End {
        enum class What { Descriptor, Missing, Entry } what = What::Missing;
        int descriptor = -1;
        UniqueFd folder;           // none for a name in a folder that is still to be made
        std::string name;          // its name there
        std::string shown;         // its path as walked, for messages
        std::string folder_path;   // the folder's path, for the temporary file's name
        struct stat st {};         // Entry: what it is (a link, for a private file's own link)
        struct stat folder_st {};  // Entry: the folder's status
    };

    struct Pending {
        std::string name;
        bool typed;         // a name of the path as given (not of a link's target): made when missing
        bool made = false;  // a folder just made for it: missing again, someone removed it
    };

    LocalOutput::Options options;
    bool look;  // nothing made
    std::vector<LocalOutput::Made>* made;
    std::optional<struct stat> standard;

    static OutputFault not_open(int n) {
        return OutputFault{EBADF, fmt::format("descriptor {} is not open", n), false};
    }

    // A descriptor named as the output: one the caller handed in, open for writing.
    // One this process opened for itself is none of the caller's, whatever its number.
    static std::expected<End, OutputFault> descriptor_end(int n) {
        const int flags = caller_descriptor(n) ? ::fcntl(n, F_GETFL) : -1;
        if (flags < 0) return std::unexpected(not_open(n));
        const int mode = flags & O_ACCMODE;
        if (mode != O_WRONLY && mode != O_RDWR) {
            return std::unexpected(OutputFault{EBADF, fmt::format("descriptor {} is not open for writing", n), false});
        }
        End end;
        end.what = End::What::Descriptor;
        end.descriptor = n;
        return end;
    }

    // An entry that is standard output's very file or pipe is written as descriptor 1.
    End settled(End end) const {
        if (end.what == End::What::Entry && standard && same_file(end.st, *standard)) {
            End out;
            out.what = End::What::Descriptor;
            out.descriptor = STDOUT_FILENO;
            return out;
        }
        return end;
    }

    std::expected<End, OutputFault> run(const std::string& text) {
        if (text.empty()) return std::unexpected(system_fault(ENOENT));
        std::deque<Pending> pending;
        for (auto& name : names_of(text)) pending.push_back(Pending{std::move(name), true});
        // "/", "dir/": a folder, which is no file to write.
        if (pending.empty() || text.back() == '/') return std::unexpected(system_fault(EISDIR));
        // The names of the path as given that are still to be walked. While there are
        // any, a fault lies in a folder of the path (or in a link met among them),
        // which the caller names by the path's own folder; after, in its last name or
        // where that name leads, which the caller names by the path itself.
        std::size_t typed_left = pending.size();
        const auto in_folders = [&typed_left] { return typed_left > 0; };

        const bool absolute = text.front() == '/';
        UniqueFd here(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!here.valid()) return std::unexpected(system_fault(errno, typed_left > 1));
        std::string shown = absolute ? "/" : "";
        // The folder's absolute path, name by name, while it is known: it tells
        // this process's own descriptors in /proc from any other link.
        std::optional<std::vector<std::string>> real;
        if (absolute) {
            real.emplace();
        } else if (char* cwd = ::getcwd(nullptr, 0)) {
            if (*cwd == '/') real = names_of(cwd);
            ::free(cwd);
        }
        const auto folder_path = [&] {
            if (real) return real->empty() ? std::string("/") : "/" + fmt::format("{}", fmt::join(*real, "/"));
            return shown.empty() ? std::string(".") : shown;
        };

        int links = 0;
        // Changes made by others while the walk made folders (a name that appeared
        // between the look and the mkdir, a folder made here that went again). The
        // folders made count for nothing: a path may have any number still to make.
        int changes = 0;
        // A private file's own link at the end of the path, replaced unless what
        // it leads to is a descriptor; the rest of the walk then only looks.
        std::optional<End> own_link;
        const auto finish_walk = [&](std::expected<End, OutputFault> end) -> std::expected<End, OutputFault> {
            if (end) *end = settled(std::move(*end));
            if (!own_link) return end;
            if (end && end->what == End::What::Descriptor) return end;
            if (!end && !end.error().refusal.empty()) return end;
            return std::move(*own_link);
        };

        while (!pending.empty()) {
            Pending step = std::move(pending.front());
            pending.pop_front();
            if (step.typed) --typed_left;
            const bool last = pending.empty();
            if (step.name == "." || step.name == "..") {
                if (step.name == "..") {
                    UniqueFd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (!up.valid()) return finish_walk(std::unexpected(system_fault(errno, in_folders())));
                    here = std::move(up);
                    if (real && !real->empty()) real->pop_back();
                }
                shown = joined(shown, step.name);
                if (last) return finish_walk(std::unexpected(system_fault(EISDIR)));
                continue;
            }
            const std::string at = joined(shown, step.name);
            if (real && own_descriptor_folder(here.get(), *real)) {
                // This process's table of descriptors: a name there is a descriptor's
                // number as the kernel writes it, or nothing.
                const auto n = number(step.name);
                if (!n) return finish_walk(std::unexpected(system_fault(ENOENT, in_folders())));
                if (last) return finish_walk(descriptor_end(*n));
                // More names follow: walked into from the descriptor, as the kernel
                // would, when the caller handed it in.
                if (!caller_descriptor(*n)) return finish_walk(std::unexpected(not_open(*n)));
                UniqueFd into(::openat(here.get(), step.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!into.valid()) return finish_walk(std::unexpected(system_fault(errno, in_folders())));
                // Where it leads, as the kernel tells (for the temporary file's path).
                const auto target = link_text(here.get(), step.name.c_str());
                if (target && target->starts_with('/') && !target->ends_with(" (deleted)")) {
                    real = names_of(*target);
                } else {
                    real.reset();
                }
                here = std::move(into);
                shown = at;
                continue;
            }
            UniqueFd entry(::openat(here.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!entry.valid()) {
                const int err = errno;
                const bool make = err == ENOENT && !last && step.typed && options.make_folders;
                if (err == ENOENT && (last || (make && look))) {
                    End end;
                    end.what = End::What::Missing;
                    if (last) {
                        end.folder = std::move(here);
                        end.name = step.name;
                        end.shown = at;
                        end.folder_path = folder_path();
                    }
                    return finish_walk(std::move(end));
                }
                if (!make) return finish_walk(std::unexpected(system_fault(err, in_folders())));
                if (step.made && ++changes > kMaxChanges) return std::unexpected(changed_fault());
                // Made only when this mkdir makes it: one that stands already, or that
                // a ".." later in the path leads back through, is the user's.
                if (::mkdirat(here.get(), step.name.c_str(), options.private_file ? 0700 : 0777) == 0) {
                    UniqueFd copy(::fcntl(here.get(), F_DUPFD_CLOEXEC, 0));
                    if (!copy.valid()) {
                        const int dup_err = errno;
                        ::unlinkat(here.get(), step.name.c_str(), AT_REMOVEDIR);
                        return std::unexpected(system_fault(dup_err, true));
                    }
                    made->push_back(LocalOutput::Made{std::move(copy), step.name});
                } else if (errno != EEXIST) {
                    return finish_walk(std::unexpected(system_fault(errno, true)));
                } else if (++changes > kMaxChanges) {
                    return std::unexpected(changed_fault());
                }
                step.made = true;
                ++typed_left;
                pending.push_front(std::move(step));
                continue;
            }
            struct stat st {};
            if (::fstat(entry.get(), &st) != 0) return finish_walk(std::unexpected(system_fault(errno, in_folders())));
            if (S_ISLNK(st.st_mode)) {
                struct stat folder {};
                if (::fstat(here.get(), &folder) != 0) {
                    return finish_walk(std::unexpected(system_fault(errno, in_folders())));
                }
                if (auto refused = refused_link(folder, st, at)) {
                    return finish_walk(std::unexpected(OutputFault{EACCES, *refused, false}));
                }
                if (++links > kMaxLinks) return finish_walk(std::unexpected(system_fault(ELOOP, in_folders())));
                auto target = link_text(entry.get());
                if (!target) return finish_walk(std::unexpected(system_fault(target.error(), in_folders())));
                if (target->empty()) return finish_walk(std::unexpected(system_fault(ENOENT, in_folders())));
                if (last && step.typed && options.private_file && !own_link) {
                    End end;
                    end.what = End::What::Entry;
                    end.folder.reset(::fcntl(here.get(), F_DUPFD_CLOEXEC, 0));
                    if (!end.folder.valid()) return std::unexpected(system_fault(errno));
                    end.name = step.name;
                    end.shown = at;
                    end.folder_path = folder_path();
                    end.st = st;
                    end.folder_st = folder;
                    own_link = std::move(end);
                    look = true;
                }
                auto names = names_of(*target);
                for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_front(Pending{*it, false});
                if (target->front() == '/') {
                    here.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (!here.valid()) return finish_walk(std::unexpected(system_fault(errno, in_folders())));
                    shown = "/";
                    real.emplace();
                }
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (last) return finish_walk(std::unexpected(system_fault(EISDIR)));
                here = std::move(entry);
                shown = at;
                if (real) real->push_back(step.name);
                continue;
            }
            if (!last) return finish_walk(std::unexpected(system_fault(ENOTDIR, in_folders())));
            End end;
            end.what = End::What::Entry;
            if (::fstat(here.get(), &end.folder_st) != 0) return finish_walk(std::unexpected(system_fault(errno)));
            end.folder = std::move(here);
            end.name = step.name;
            end.shown = at;
            end.folder_path = folder_path();
            end.st = st;
            return finish_walk(std::move(end));
        }
        // A link to "/" at the end: a folder.
        return finish_walk(std::unexpected(system_fault(EISDIR)));
    }
};

std::string OutputFault::message() const {
    return refusal.empty() ? std::generic_category().message(err) : refusal;
}

std::optional<std::string> refused_link(const struct stat& folder, const struct stat& link, const std::string& shown) {
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return std::nullopt;
    return fmt::format("refusing to follow the link {}, owned by {}, in a folder others can write", shown_path(shown),
                       owner_name(link.st_uid));
}

std::optional<std::string> refused_file(const struct stat& folder, const struct stat& file, const std::string& shown) {
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode)) return std::nullopt;
    if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    if (file.st_uid == ::geteuid() || file.st_uid == folder.st_uid) return std::nullopt;
    return fmt::format("refusing to write the file {}, owned by {}, in a folder others can write", shown_path(shown),
                       owner_name(file.st_uid));
}

std::expected<LocalOutput::Target, OutputFault> LocalOutput::inspect(const std::filesystem::path& path,
                                                                     Options options) {
    std::vector<Made> none;  // looking makes no folder
    OutputWalk walk{options, true, &none, standard_output()};
    auto end = walk.run(path.native());
    if (!end) return std::unexpected(std::move(end.error()));
    using What = OutputWalk::End::What;
    switch (end->what) {
        case What::Descriptor:
            return Target{Kind::Descriptor, end->descriptor};
        case What::Missing:
            return Target{Kind::File, -1};
        case What::Entry:
            break;
    }
    if (auto refused = refused_file(end->folder_st, end->st, end->shown)) {
        return std::unexpected(OutputFault{EACCES, *refused, false});
    }
    const bool file = S_ISREG(end->st.st_mode) || S_ISLNK(end->st.st_mode);
    return Target{file ? Kind::File : Kind::Stream, -1};
}

std::expected<LocalOutput, OutputFault> LocalOutput::open(const std::filesystem::path& path, Options options) {
    LocalOutput out;
    out.private_ = options.private_file;
    OutputWalk walk{options, false, &out.made_, standard_output()};
    auto end = walk.run(path.native());
    if (!end) return std::unexpected(std::move(end.error()));
    using What = OutputWalk::End::What;
    if (end->what == What::Descriptor) {
        out.kind_ = Kind::Descriptor;
        out.descriptor_ = end->descriptor;
        return out;
    }
    if (end->what == What::Missing) {
        // Nothing there yet: a new file, made whole beside its name with the mode a
        // new file gets.
        auto temp = HeldTempFile::create_in(end->folder.get(), end->folder_path, end->name,
                                            options.private_file ? 0600 : 0666);
        if (!temp) return std::unexpected(system_fault(temp.error()));
        out.temp_.emplace(std::move(*temp));
        out.folder_ = std::move(end->folder);
        out.name_ = std::move(end->name);
        return out;
    }
    if (auto refused = refused_file(end->folder_st, end->st, end->shown)) {
        return std::unexpected(OutputFault{EACCES, *refused, false});
    }
    if (!S_ISREG(end->st.st_mode) && !S_ISLNK(end->st.st_mode)) {
        // Opened again in the same folder, for writing, and seen to be the same file.
        out.stream_.reset(::openat(end->folder.get(), end->name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (!out.stream_.valid() || ::fstat(out.stream_.get(), &st) != 0) {
            return std::unexpected(errno == ELOOP ? changed_fault() : system_fault(errno));
        }
        if (!same_file(st, end->st)) return std::unexpected(changed_fault());
        out.kind_ = Kind::Stream;
        return out;
    }
    // A regular file (or a private file's own link), replaced by a file written
    // whole beside it. That one is private (0600) from the moment it exists until
    // `finish` gives it the mode of the file it replaces: whatever the file held, no
    // one else can open the new one while it is written, and an opening made then
    // would outlast any change of mode.
    out.target_ = end->st;
    auto temp = HeldTempFile::create_in(end->folder.get(), end->folder_path, end->name, 0600);
    if (!temp) return std::unexpected(system_fault(temp.error()));
    out.temp_.emplace(std::move(*temp));
    out.folder_ = std::move(end->folder);
    out.name_ = std::move(end->name);
    return out;
}

LocalOutput::~LocalOutput() {
    if (finished_) return;
    temp_.reset();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        if (it->folder.valid()) ::unlinkat(it->folder.get(), it->name.c_str(), AT_REMOVEDIR);
    }
}

int LocalOutput::fd() const {
    switch (kind_) {
        case Kind::Descriptor:
            return descriptor_;
        case Kind::Stream:
            return stream_.get();
        case Kind::File:
            break;
    }
    return temp_ ? temp_->fd() : -1;
}

std::expected<void, OutputFault> LocalOutput::finish() {
    if (kind_ == Kind::Stream) {
        if (stream_.close() != 0 && errno != EINTR) return std::unexpected(system_fault(errno));
    } else if (kind_ == Kind::File) {
        // The file it replaces keeps its permission bits (a private file keeps its
        // own); set only now, as a program that wrote the temporary file (scp) may
        // have set its own.
        if (target_ && !private_ && ::fchmod(temp_->fd(), target_->st_mode & 07777) != 0) {
            return std::unexpected(system_fault(errno));
        }
        struct stat written {};
        if (::fstat(temp_->fd(), &written) != 0) return std::unexpected(system_fault(errno));
        if (auto closed = temp_->close(); !closed) return std::unexpected(system_fault(closed.error()));
        // The name still holds the file that was opened (or nothing, for a new one),
        // and the temporary name the file that was written: the finished file takes
        // the place of that one and of no other, and nothing put in its place (in a
        // folder others can write) is renamed instead.
        struct stat there {};
        const bool present = ::fstatat(folder_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (target_ && (!present || !same_file(there, *target_))) return std::unexpected(replaced_fault());
        struct stat temp_there {};
        if (::fstatat(folder_.get(), temp_->name().c_str(), &temp_there, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(temp_there, written)) {
            return std::unexpected(replaced_fault());
        }
        if (auto replaced = temp_->replace(name_); !replaced) return std::unexpected(system_fault(replaced.error()));
    }
    finished_ = true;
    return {};
}

bool names_standard_output(const std::filesystem::path& path) {
    const auto target = LocalOutput::inspect(path);
    return target && target->kind == LocalOutput::Kind::Descriptor && target->descriptor == STDOUT_FILENO;
}

}  // namespace vorna::util
