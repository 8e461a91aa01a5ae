#include "util/local_output.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace vorna::util {

namespace {

using Opened = std::expected<UniqueFd, OutputFault>;

OutputFault system_fault(int err, bool folder = false) { return OutputFault{err, {}, folder}; }

// A name that no longer holds what it held a moment before: someone changed the
// path while it was being opened, and what it names now is not trusted.
OutputFault changed_fault() { return OutputFault{EAGAIN, "the output was replaced while it was being opened", false}; }
// Another process swapped the output or its temporary file by name while it was
// being written: nothing is renamed over anything.
OutputFault replaced_fault() { return OutputFault{EAGAIN, "the output was replaced while it was being written", false}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What descriptor 1 is, taken before this process opens anything that could take
// the number of a closed standard output.
std::optional<struct stat> standard_output() {
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0) return std::nullopt;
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

// The path as typed up to and with `name`, for messages and for the names of
// temporary files.
std::string joined(const std::string& shown, const std::string& name) {
    if (shown.empty()) return name;
    if (shown.back() == '/') return shown + name;
    return shown + "/" + name;
}

// Opens `name` in the folder `folder` with `flags` (O_PATH at least). A link
// there is followed by the kernel, and only as `refused_link` allows; it must
// still be the same link, naming what was opened, once it has been followed (so
// that a link swapped for another and back while it was followed is caught). A
// name that is no link is opened without following one. `dangling` asks for the
// file a dangling link names to be made (an empty regular file).
struct Step {
    UniqueFd fd;
    struct stat st {};
    bool link = false;
    bool created = false;
};

std::expected<Step, OutputFault> open_in(int folder, const std::string& name, const std::string& shown, int flags,
                                         bool dangling) {
    Step step;
    struct stat entry {};
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(system_fault(errno));
    step.link = S_ISLNK(entry.st_mode);
    if (step.link) {
        struct stat here {};
        if (::fstat(folder, &here) != 0) return std::unexpected(system_fault(errno));
        if (auto refused = refused_link(here, entry, shown)) {
            return std::unexpected(OutputFault{EACCES, *refused, false});
        }
    }
    step.fd.reset(::openat(folder, name.c_str(), flags | O_CLOEXEC | (step.link ? 0 : O_NOFOLLOW)));
    if (!step.fd.valid() && step.link && errno == ENOENT && dangling) {
        // A link of the user's to nothing: what it names is made, and the link kept.
        step.fd.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
        step.created = step.fd.valid();
    }
    if (!step.fd.valid()) return std::unexpected(system_fault(errno));
    if (::fstat(step.fd.get(), &step.st) != 0) return std::unexpected(system_fault(errno));
    if (!step.link) {
        // O_PATH with O_NOFOLLOW opens a link as itself: one put there meanwhile.
        if (!same_file(entry, step.st) || S_ISLNK(step.st.st_mode)) return std::unexpected(changed_fault());
        return step;
    }
    struct stat again {}, named {};
    if (::fstatat(folder, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, entry) ||
        again.st_uid != entry.st_uid || ::fstatat(folder, name.c_str(), &named, 0) != 0 || !same_file(named, step.st)) {
        return std::unexpected(changed_fault());
    }
    return step;
}

// The folder that holds the file open as `fd`, and the file's name there, as the
// kernel knows them: for a file reached through a link, written beside.
std::expected<std::pair<std::filesystem::path, std::string>, OutputFault> location_of(int fd) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink(proc.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(system_fault(errno));
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const std::size_t slash = target.rfind('/');
    if (target.empty() || target.front() != '/' || slash == std::string::npos) {
        return std::unexpected(changed_fault());
    }
    return std::pair{std::filesystem::path(slash == 0 ? "/" : target.substr(0, slash)), target.substr(slash + 1)};
}

}  // namespace

std::string OutputFault::message() const {
    return refusal.empty() ? std::generic_category().message(err) : refusal;
}

bool names_standard_output(const std::filesystem::path& path) {
    const auto out = standard_output();
    struct stat st {};
    return out && ::stat(path.c_str(), &st) == 0 && same_file(st, *out);
}

std::optional<std::string> refused_link(const struct stat& folder, const struct stat& link, const std::string& shown) {
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return std::nullopt;
    return fmt::format("refusing to follow the link {}, owned by {}, in a folder others can write", shown_path(shown),
                       owner_name(link.st_uid));
}

std::expected<LocalOutput, OutputFault> LocalOutput::open(const std::filesystem::path& path, bool make_folders) {
    const std::string& text = path.native();
    if (text.empty()) return std::unexpected(system_fault(ENOENT));
    const auto standard = standard_output();
    const bool absolute = text.front() == '/';
    std::vector<std::string> names;
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t slash = text.find('/', from);
        if (slash == std::string::npos) slash = text.size();
        if (slash > from) names.push_back(text.substr(from, slash - from));
        from = slash + 1;
    }
    // "/", "dir/": a folder, which is no file to write.
    if (names.empty() || text.back() == '/') return std::unexpected(system_fault(EISDIR));

    LocalOutput out;
    UniqueFd here(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here.valid()) return std::unexpected(system_fault(errno, true));
    std::string shown = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string at = joined(shown, name);
        if (make_folders && name != "." && name != "..") {
            // Made only when this mkdir makes it: one that stands already, or that a
            // ".." later in the path leads back through, is the user's.
            if (::mkdirat(here.get(), name.c_str(), 0777) == 0) {
                const int copy = ::fcntl(here.get(), F_DUPFD_CLOEXEC, 0);
                if (copy < 0) {
                    const int err = errno;
                    ::unlinkat(here.get(), name.c_str(), AT_REMOVEDIR);
                    return std::unexpected(system_fault(err, true));
                }
                out.made_.push_back(Made{UniqueFd(copy), name});
            } else if (errno != EEXIST) {
                return std::unexpected(system_fault(errno, true));
            }
        }
        auto step = open_in(here.get(), name, at, O_PATH | O_DIRECTORY, false);
        if (!step) {
            OutputFault fault = step.error();
            fault.folder = fault.refusal.empty();
            return std::unexpected(std::move(fault));
        }
        here = std::move(step->fd);
        shown = at;
    }

    const std::string& name = names.back();
    const std::string at = joined(shown, name);
    struct stat entry {};
    if (::fstatat(here.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::unexpected(system_fault(errno));
        // Nothing there yet: a new file, made whole beside its name.
        auto temp = HeldTempFile::create_in(here.get(), shown.empty() ? "." : shown, name, 0666);
        if (!temp) return std::unexpected(system_fault(temp.error()));
        out.temp_.emplace(std::move(*temp));
        out.folder_ = std::move(here);
        out.name_ = name;
        return out;
    }
    auto step = open_in(here.get(), name, at, O_PATH, true);
    if (!step) return std::unexpected(step.error());
    if (standard && same_file(step->st, *standard)) {
        out.kind_ = Kind::StandardOutput;
        return out;
    }
    if (S_ISDIR(step->st.st_mode)) return std::unexpected(system_fault(EISDIR));
    if (!S_ISREG(step->st.st_mode)) {
        // Opened again by the same road, for writing, and seen to be the same file.
        const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (step->link ? 0 : O_NOFOLLOW);
        out.stream_.reset(::openat(here.get(), name.c_str(), flags));
        struct stat st {};
        if (!out.stream_.valid() || ::fstat(out.stream_.get(), &st) != 0) {
            return std::unexpected(system_fault(errno));
        }
        if (!same_file(st, step->st)) return std::unexpected(changed_fault());
        out.kind_ = Kind::Stream;
        return out;
    }

    std::filesystem::path folder_path = shown.empty() ? "." : shown;
    if (step->link) {
        // Beside what the link names, found where the kernel opened it.
        auto located = location_of(step->fd.get());
        if (!located) return std::unexpected(located.error());
        folder_path = located->first;
        here.reset(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!here.valid()) return std::unexpected(system_fault(errno));
        struct stat there {};
        if (::fstatat(here.get(), located->second.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(there, step->st)) {
            return std::unexpected(changed_fault());
        }
        out.name_ = located->second;
    } else {
        out.name_ = name;
    }
    out.created_ = step->created;
    out.target_ = step->st;
    out.folder_ = std::move(here);
    auto temp = HeldTempFile::create_in(out.folder_.get(), folder_path, out.name_, 0600);
    if (!temp) return std::unexpected(system_fault(temp.error()));
    out.temp_.emplace(std::move(*temp));
    return out;
}

LocalOutput::~LocalOutput() {
    if (finished_) return;
    temp_.reset();
    if (created_ && folder_.valid() && target_) {
        // The empty file made through a dangling link goes, if it is still that one.
        struct stat there {};
        if (::fstatat(folder_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, *target_) &&
            there.st_size == 0) {
            ::unlinkat(folder_.get(), name_.c_str(), 0);
        }
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        if (it->folder.valid()) ::unlinkat(it->folder.get(), it->name.c_str(), AT_REMOVEDIR);
    }
}

int LocalOutput::fd() const {
    switch (kind_) {
        case Kind::StandardOutput:
            return STDOUT_FILENO;
        case Kind::Stream:
            return stream_.get();
        case Kind::File:
            break;
    }
    return temp_ ? temp_->fd() : -1;
}

std::expected<void, OutputFault> LocalOutput::finish() {
    if (kind_ == Kind::Stream) {
        if (::close(stream_.release()) != 0 && errno != EINTR) return std::unexpected(system_fault(errno));
    } else if (kind_ == Kind::File) {
        // The file it replaces keeps its permission bits; set only now, as a program
        // that wrote the temporary file (scp) may have set its own.
        if (target_ && ::fchmod(temp_->fd(), target_->st_mode & 07777) != 0) {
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

}  // namespace vorna::util
