#include "remote/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <utf8proc.h>

#include "remote/text.hpp"
#include "util/descriptors.hpp"
#include "util/fd.hpp"
#include "util/fork.hpp"
#include "util/threads.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

constexpr std::size_t kChunk = 65536;

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t pos = 0; pos < size;) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p + pos, size - pos, &c);
        if (n <= 0) {
            n = 1;
            c = 0xFFFD;
        }
        out.push_back(static_cast<char32_t>(c));
        pos += n;
    }
    return out;
}

// Greedy scan with one backtracking point: the last star seen.
bool scalars_match(const std::u32string& p, const std::u32string& n) {
    std::size_t pi = 0, ni = 0;
    std::size_t star = std::u32string::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            mark = ni;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (star != std::u32string::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

using Fd = util::UniqueFd;

// One SHA-256 context per thread, reset for every file; a read error names the
// file when `name` does.
Result<std::string> digest_fd(int fd, std::string_view name = {}) {
    struct Ctx {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(ctx); }
    };
    static thread_local Ctx d;
    // On the heap, made on first use: a thread-local array would be zeroed at the
    // start of every thread of every command, hashing or not.
    static thread_local std::unique_ptr<unsigned char[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    // Setting the digest up takes OpenSSL's locks (its method store); reading and
    // hashing the file takes none.
    const bool ready = [&] {
        util::ForkSafeSection section;
        return d.ctx != nullptr && EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) == 1;
    }();
    if (!ready) return fail(Error::from_io_error("SHA-256 is not available"));
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(name.empty() ? errno_error(errno) : local_file_error(name, errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(d.ctx, buf.get(), static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(d.ctx, md, &len) != 1) return fail(Error::from_io_error("SHA-256 failed"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(std::size_t{len} * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        hex[2 * i] = kHex[md[i] >> 4];
        hex[2 * i + 1] = kHex[md[i] & 15];
    }
    return hex;
}

// A regular file found by the walk: its key and its raw path below the top folder.
struct Found {
    std::string key;
    std::string raw;
};

struct Walker {
    const std::vector<std::u32string>& patterns;
    std::vector<Found>& found;
    std::string top;  // the folder walked, for messages

    bool excluded(std::string_view name) const {
        if (patterns.empty()) return false;
        const std::u32string n = scalars(name);
        return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return scalars_match(p, n); });
    }

    // A local path below the top folder, for messages.
    std::string local(const std::string& raw_path) const { return raw_path.empty() ? top : top + "/" + raw_path; }

    Status walk(const Fd& dir, const std::string& raw_prefix, const std::string& prefix) {
        // The listing reads a copy of the folder's descriptor, which the DIR takes
        // over: the copy counts as this library's until closedir has closed it.
        const int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return fail(local_file_error(local(raw_prefix), errno));
        util::note_own_descriptor(dup);
        DIR* d = ::fdopendir(dup);
        if (d == nullptr) {
            const int err = errno;
            ::close(dup);
            util::forget_own_descriptor(dup);
            return fail(local_file_error(local(raw_prefix), err));
        }
        std::vector<std::pair<std::string, unsigned char>> entries;
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name != "." && name != "..") entries.emplace_back(std::string(name), e->d_type);
            errno = 0;
        }
        const int err = errno;
        ::closedir(d);
        util::forget_own_descriptor(dup);
        if (err != 0) return fail(local_file_error(local(raw_prefix), err));
        std::sort(entries.begin(), entries.end());

        for (auto& [raw, type] : entries) {
            const std::string name = util::utf8_lossy(raw);
            if (excluded(name)) continue;
            // Its name in the guest would not be its name here (nor could it be
            // found again by the name the listing keys it under).
            std::string raw_path = raw_prefix.empty() ? raw : raw_prefix + "/" + raw;
            if (name != raw) {
                return fail(Error::other(
                    fmt::format("cannot send {}: its name is not valid UTF-8; rename it", escaped_name(local(raw_path)))));
            }
            if (type == DT_UNKNOWN) {
                struct stat st{};
                if (::fstatat(dir.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return fail(local_file_error(local(raw_path), errno));
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            std::string key = prefix.empty() ? name : prefix + "/" + name;
            if (type == DT_DIR) {
                const Fd sub(::openat(dir.get(), raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.get() < 0) return fail(local_file_error(local(raw_path), errno));
                if (auto r = walk(sub, raw_path, key); !r) return r;
            } else if (type == DT_REG) {
                found.push_back(Found{std::move(key), std::move(raw_path)});
            }
        }
        return {};
    }
};

Result<std::string> digest_found(const Fd& top, const Found& f, const std::string& folder) {
    const Fd fd(::openat(top.get(), f.raw.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(local_file_error(folder + "/" + f.raw, errno));
    return digest_fd(fd.get(), folder + "/" + f.raw);
}

}  // namespace

bool name_matches(std::string_view pattern, std::string_view name) {
    return scalars_match(scalars(pattern), scalars(name));
}

Status local_manifest(const std::filesystem::path& folder, std::string_view prefix,
                      const std::vector<std::string>& patterns, Manifest& manifest) {
    std::vector<std::u32string> compiled;
    compiled.reserve(patterns.size());
    for (const auto& p : patterns) compiled.push_back(scalars(p));

    const Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return fail(local_file_error(folder.native(), errno));
    std::vector<Found> found;
    Walker walker{compiled, found, folder.native()};
    if (auto r = walker.walk(top, "", std::string(prefix)); !r) return r;

    // Hashing is the cost of a large tree: it is spread over the machine's cores.
    // Each file's outcome has its own slot, so the first failure in walking order
    // is the one reported.
    std::vector<Result<std::string>> digests(found.size(), std::string());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < found.size();) digests[i] = digest_found(top, found[i], folder.native());
    };
    // Small trees need no helpers; the calling thread takes part.
    std::vector<std::jthread> pool;
    util::start_helpers(pool, std::min(util::core_count(), found.size() / 64 + 1) - 1, work);
    work();
    pool.clear();

    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!digests[i]) return fail(digests[i].error());
        manifest.insert_or_assign(std::move(found[i].key), std::move(*digests[i]));
    }
    return {};
}

Error local_file_error(std::string_view path, int err) {
    return Error::from_io_error(fmt::format("{}: {}", escaped_name(path), std::generic_category().message(err)));
}

Error no_longer_a_file(std::string_view path) {
    return Error::other(fmt::format(
        "cannot send {}: it is no longer a regular file (it changed while it was being sent); push again",
        escaped_name(path)));
}

Result<std::string> file_sha256(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_error(errno));
    return digest_fd(fd.get());
}

}  // namespace vorna::remote

namespace vorna::remote {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A listed path that stays inside the listed folder: not empty, not absolute, no
// "." or ".." component; in a Windows guest "\\" separates names too, and a name
// with a drive ("C:") leaves the folder.
bool stays_inside(std::string_view path, bool windows) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of(windows ? "/\\" : "/", start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (windows && part.size() >= 2 && part[1] == ':' && ((part[0] | 0x20) >= 'a' && (part[0] | 0x20) <= 'z'))
            return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view listing, bool windows, std::size_t* unreadable) {
    const std::string_view text = util::trim_unicode_space(listing);
    if (text.empty()) return std::nullopt;
    const std::size_t first_end = std::find_if(text.begin(), text.end(), ascii_space) - text.begin();
    if (text.substr(0, first_end) == "NONE") return std::nullopt;

    Manifest manifest;
    std::size_t odd = 0;
    // A listing's lines end at LF alone, as the guest's own tools write them: a CR
    // is part of a POSIX name, and a name holding one never starts a line of its
    // own. PowerShell ends its lines with CR LF, and no Windows name holds a CR.
    for (std::string_view rest = listing; !rest.empty();) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (windows && line.ends_with('\r')) line.remove_suffix(1);
        // A line that is not UTF-8 comes marked with a NUL: its name is not the one
        // the guest holds.
        const bool not_utf8 = line.starts_with('\0');
        if (not_utf8) line.remove_prefix(1);
        const std::string_view trimmed = util::trim_unicode_space(line);
        if (trimmed.empty()) continue;
        line.remove_prefix(static_cast<std::size_t>(trimmed.data() - line.data()));
        const auto space = std::find_if(line.begin(), line.end(), ascii_space);
        if (space == line.end()) continue;
        std::string_view word = line.substr(0, static_cast<std::size_t>(space - line.begin()));
        // GNU's tools write a name holding "\\" or a line break escaped, the line
        // then beginning with "\\".
        const bool escaped = word.size() == 65 && word.front() == '\\';
        if (escaped) word.remove_prefix(1);
        if (char_count(word) != 64) continue;
        std::string_view path = line.substr(static_cast<std::size_t>(space - line.begin()) + 1);
        bool blank_start = false;
        if (windows) {
            blank_start = util::trim_unicode_space(path).data() != path.data();
        } else {
            while (path.starts_with(' ') || path.starts_with('\t')) path.remove_prefix(1);
            if (path.starts_with("./")) path.remove_prefix(2);
        }
        const std::string_view core = util::trim_unicode_space(path);
        const bool blank_end = core.data() + core.size() != path.data() + path.size();
        // Names the listing cannot give back as the guest's own are never compared or
        // deleted: only counted.
        if (not_utf8 || escaped || blank_start || blank_end || path.find('\r') != std::string_view::npos ||
            !stays_inside(path, windows)) {
            ++odd;
            continue;
        }
        std::string digest(word);
        for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        manifest.insert_or_assign(std::string(path), std::move(digest));
    }
    if (unreadable != nullptr) *unreadable = odd;
    return manifest;
}

std::string local_name(const std::filesystem::path& source) {
    std::string_view text = source.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const std::size_t slash = text.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return {};
    return util::utf8_lossy(last);
}

}  // namespace vorna::remote

namespace vorna::remote {

Result<std::string> read_local_file(const std::filesystem::path& path, struct stat* status) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error(errno));
    if (status != nullptr) *status = st;
    std::string data;
    data.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) data.resize(got + 65536);
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

}  // namespace vorna::remote
