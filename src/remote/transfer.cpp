// Whole files between the user's machine and a guest: scp through the bastion,
// once more with the legacy protocol, then base64 text inside ordinary commands.
// Neither road holds a whole file in memory, and neither reports a file written
// or read before its size in the guest has been seen to match.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "remote/manifest.hpp"
#include "remote/quote.hpp"
#include "remote/reply.hpp"
#include "remote/session.hpp"
#include "remote/text.hpp"
#include "util/base64.hpp"
#include "util/console.hpp"
#include "util/fd.hpp"
#include "util/local_output.hpp"
#include "util/process.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

constexpr std::size_t kPosixChunk = 120000;
constexpr std::size_t kWindowsBudget = 31600;  // 32000 characters less 400
constexpr std::size_t kWindowsMinChunk = 8000;
constexpr int kChunkAttempts = 8;
// File bytes read at a time on the base64 road: whole groups of three.
constexpr std::size_t kReadBlock = 3 * 64 * 1024;
constexpr std::size_t kCopyBlock = 256 * 1024;


bool refused(std::string_view text) {
    return text.find("Permission denied") != std::string_view::npos ||
           text.find("Connection refused") != std::string_view::npos;
}

// The legacy scp protocol hands the guest path to the guest's shell unquoted, so
// it is used only for paths that no shell reads as anything but themselves.
bool safe_for_legacy(std::string_view guest_path) {
    std::string path(guest_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    return !path.empty() && path.front() != '-' && sh_quote(path) == path;
}

std::string trimmed_lossy(std::string_view bytes) {
    return std::string(util::trim_unicode_space(util::utf8_lossy(bytes)));
}

// A program's text of several lines for a message of one: its lines that hold
// more than blanks, each trimmed and kept apart by " / ", so that no line break
// reaches the message (nor is it shown as an unprintable character there).
std::string lines_apart(std::string_view text) {
    std::string out;
    for (const auto& line : split_lines(text)) {
        const std::string_view trimmed = util::trim_unicode_space(line);
        if (trimmed.empty()) continue;
        if (!out.empty()) out += " / ";
        out += trimmed;
    }
    return out;
}

std::string replace_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

Result<std::uint64_t> local_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

std::string tail_of(const RunOutput& ran, std::size_t n) {
    const std::string_view err = util::trim_unicode_space(ran.err);
    return last_chars(err.empty() ? util::trim_unicode_space(ran.out) : err, n);
}

// Runs a guest command that ends by answering with the size of the file it left
// at `path`: the number proves both that the command ran and what it left. A
// session that brings no number back is run again; `verb` names the step in
// messages ("decoding").
Status sized_step(RemoteSession& s, const std::string& command, std::string_view verb, std::string_view path,
                  std::uint64_t expected) {
    const std::string description = fmt::format("{} {}", verb, path);
    auto confirmed = ask_until_answered<bool>(s, description, [&]() -> Result<std::optional<bool>> {
        auto ran = s.run(command, true, std::nullopt);
        if (!ran) return fail(ran.error());
        if (ran->code != 0) {
            // A size on the last line is the step's own answer: it ran to its end.
            const std::string last = last_line(ran->out);
            std::vector<std::string_view> answers;
            if (size_answer(0, ran->out) >= 0) answers.push_back(last);
            return fail(failed_command(s.route.name, description, *ran, answers));
        }
        const std::int64_t left = size_answer(ran->code, ran->out);
        if (left == static_cast<std::int64_t>(expected)) return std::optional<bool>(true);
        if (left >= 0) {
            return fail(Error::other(
                fmt::format("{}: {} is {} bytes after {}, expected {}", s.route.name, path, left, verb, expected)));
        }
        return std::optional<bool>();
    });
    if (!confirmed) return fail(confirmed.error());
    if (*confirmed) return {};
    return fail(Error::other(fmt::format("{}: {}: the guest never confirmed it ({} tries, no size came back)",
                                         s.route.name, description, kConfirmAttempts)));
}

// scp puts a file into a folder that stands at its destination, where the size
// check would take the folder for an empty file: an upload never goes there. The
// question is asked in the session that makes the folder the file goes into; it
// is asked again while the answer is unknown, and never taken for "no folder".
Status not_a_folder(RemoteSession& s, std::string_view path) {
    auto folder = ask_until_answered<bool>(s, "", [&] { return s.prepare_target(path); });
    if (!folder) return fail(folder.error());
    if (!*folder) {
        return fail(Error::other(fmt::format("{}: writing {}: the guest never said whether it is a folder ({} tries)",
                                             s.route.name, path, kConfirmAttempts)));
    }
    if (**folder) {
        return fail(Error::other(fmt::format("{}: cannot write {}: it is a folder in the guest", s.route.name, path)));
    }
    return {};
}

// A guest path of no characters names no file: scp reads "host:" as the login
// folder, and the guest's commands would read it as nothing.
Status named(const RemoteSession& s, std::string_view path) {
    if (!path.empty()) return {};
    return fail(Error::other(fmt::format("{}: no guest path given (it is empty)", s.route.name)));
}

}  // namespace

// Where an upload's bytes come from: memory, or a local file read a block at a
// time. Its size is fixed when it is opened.
class UploadSource {
public:
    explicit UploadSource(std::string_view data) : data_(data), size_(data.size()) {}
    UploadSource(util::UniqueFd fd, std::uint64_t size, std::string path)
        : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
    UploadSource(const UploadSource&) = delete;
    UploadSource& operator=(const UploadSource&) = delete;

    std::uint64_t size() const { return size_; }
    std::uint64_t text_size() const { return (size_ + 2) / 3 * 4; }

    // The next `n` characters of the data's base64 text (fewer at its end).
    Result<std::string> take_text(std::size_t n) {
        while (text_.size() - used_ < n && read_ < size_) {
            if (auto more = refill(); !more) return fail(more.error());
        }
        std::string piece = text_.substr(used_, n);
        used_ += piece.size();
        if (used_ > kReadBlock) {
            text_.erase(0, used_);
            used_ = 0;
        }
        return piece;
    }

private:
    Status refill() {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, size_ - read_));
        std::string block;
        if (!fd_.valid()) {
            block.assign(data_.substr(static_cast<std::size_t>(read_), want));
        } else {
            block.resize(want);
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::read(fd_.get(), block.data() + got, want - got);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(local_file_error(path_, errno));
                }
                if (n == 0) {
                    return fail(Error::other(
                        fmt::format("{} became shorter while it was being sent", util::utf8_lossy(path_))));
                }
                got += static_cast<std::size_t>(n);
            }
        }
        read_ += want;
        // Whole groups of three bytes encode on their own; only the last block
        // carries padding.
        text_ += util::base64_encode(block);
        return {};
    }

    std::string_view data_;
    util::UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::string path_;
    std::uint64_t read_ = 0;
    std::string text_;
    std::size_t used_ = 0;
};

Result<bool> RemoteSession::scp_allowed(std::string_view path, bool reading) {
    // scp reads a guest path holding "*", "?" or "[" as a pattern, which may name
    // another file.
    if (reading && path.find_first_of("*?[") != std::string_view::npos) return false;
    if (path.find('\\') == std::string_view::npos) return true;
    // A backslash is a separator only in a Windows guest; in a POSIX guest it is
    // part of the name, which scp would not leave alone.
    return is_windows();
}

Result<std::int64_t> RemoteSession::confirmed_size(std::string_view path) {
    auto found = ask_until_answered<std::int64_t>(*this, "", [&]() -> Result<std::optional<std::int64_t>> {
        auto n = size(path);
        if (!n) return fail(n.error());
        return *n >= 0 ? std::optional<std::int64_t>(*n) : std::nullopt;
    });
    if (!found) return fail(found.error());
    return found->value_or(-1);
}

Status RemoteSession::put(std::string_view data, std::string_view path) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    if (auto ok = named(*this, path); !ok) return fail(ok.error());
    UploadSource source(data);
    auto allowed = scp_allowed(path, false);
    if (!allowed) return fail(allowed.error());
    std::optional<util::HeldTempFile> temp;
    if (*allowed) {
        // scp copies files: the data goes into a private one first.
        auto made = util::HeldTempFile::create("vorna-put-", "");
        if (!made) return fail(errno_error(made.error()));
        temp.emplace(std::move(*made));
        if (auto written = util::write_all(temp->fd(), data); !written) return fail(errno_error(written.error()));
    }
    return upload(source, temp ? temp->path().native() : std::string(), path);
}

Status RemoteSession::put_file(const std::filesystem::path& local, std::string_view path) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    if (auto ok = named(*this, path); !ok) return fail(ok.error());
    util::UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail(local_file_error(local.native(), errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(local_file_error(local.native(), errno));
    // Sent as a file, it must still be one (it may have become a folder since).
    if (!S_ISREG(st.st_mode)) return fail(no_longer_a_file(local.native()));
    const auto size = std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
    UploadSource source(std::move(fd), *size, local.native());
    auto allowed = scp_allowed(path, false);
    if (!allowed) return fail(allowed.error());
    // An absolute path: scp reads a relative one holding ":" as a guest's.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(local, ec);
    if (ec) return fail(Error::from_io_error(ec));
    return upload(source, *allowed ? absolute.native() : std::string(), path);
}

Status RemoteSession::upload(UploadSource& source, const std::string& scp_local, std::string_view path) {
    if (auto ok = not_a_folder(*this, path); !ok) return fail(ok.error());
    if (!scp_local.empty()) {
        RunWatch watch;
        watch.own_io = true;
        auto copy = [&](bool legacy) -> Result<CapturedOutput> {
            Argv argv = scp_args(legacy);
            argv.push_back(scp_local);
            argv.push_back(scp_target(path));
            return call(argv, true, std::nullopt, watch, true);
        };

        auto first = copy(false);
        if (!first) return fail(first.error());
        bool copied = first->code == 0;
        if (!copied) {
            const std::string text = trimmed_lossy(first->err);
            if (refused(text)) {
                return fail(Error::other(fmt::format("{}: scp to {}: {}", route.name, path, last_chars(text, 300))));
            }
            std::string second_text = text;
            if (safe_for_legacy(path)) {
                auto second = copy(true);
                if (!second) return fail(second.error());
                copied = second->code == 0;
                second_text = trimmed_lossy(second->err);
                if (!copied && refused(second_text)) {
                    return fail(Error::other(
                        fmt::format("{}: scp to {}: {}", route.name, path, last_chars(second_text, 300))));
                }
            }
            if (!copied) {
                log(fmt::format("scp unavailable ({}); falling back to base64 (slow)",
                                first_chars(lines_apart(second_text), 80)));
            }
        }
        if (copied) {
            auto found = confirmed_size(path);
            if (!found) return fail(found.error());
            if (*found < 0) {
                return fail(Error::other(fmt::format("{}: writing {}: scp copied it, but the guest never answered its "
                                                     "size ({} tries), so it is not known to be whole",
                                                     route.name, path, kConfirmAttempts)));
            }
            if (*found != static_cast<std::int64_t>(source.size())) {
                return fail(Error::other(
                    fmt::format("{}: scp wrote {} bytes to {}, expected {}", route.name, *found, path, source.size())));
            }
            return {};
        }
    }
    return send_base64(source, path);
}

Status RemoteSession::write_base64(std::string_view data, std::string_view path) {
    if (auto ok = named(*this, path); !ok) return fail(ok.error());
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    if (!*windows) {
        const std::string normal = posix_join({std::string(path)});
        const std::size_t slash = normal.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : normal.substr(0, slash);
        if (auto made = mkdir(folder); !made) return fail(made.error());
    }
    UploadSource source(data);
    return send_base64(source, path);
}

Status RemoteSession::send_base64(UploadSource& source, std::string_view path) {
    const std::uint64_t total = source.text_size();
    const std::string encoded = fmt::format("{}.b64", path);
    auto windows = is_windows();
    if (!windows) return fail(windows.error());

    std::size_t chunk = kPosixChunk;
    if (*windows) {
        const std::string probe = fmt::format("[IO.File]::AppendAllText({},'')", ps_quote(encoded));
        const std::size_t len = char_count(probe);
        chunk = len > kWindowsBudget ? kWindowsMinChunk : std::max(kWindowsBudget - len, kWindowsMinChunk);
    }

    // Each chunk is proven by the encoded file's size: an exit 0 alone may come
    // from a session that never reached the guest. A chunk is sent again only
    // when the file is seen to end where the chunk begins. An earlier upload that
    // failed may have left that file as long as a chunk of this one would make
    // it, so it is first seen gone: a dropped chunk is then never taken for one
    // that arrived.
    if (total > 0) {
        if (auto cleared = sized_step(*this, removed_size_command(*windows, encoded), "removing", encoded, 0); !cleared) {
            return fail(cleared.error());
        }
    }
    for (std::uint64_t start = 0; start < total;) {
        auto piece = source.take_text(chunk);
        if (!piece) return fail(piece.error());
        const std::uint64_t end = start + piece->size();
        const std::string command =
            *windows ? fmt::format("[IO.File]::{}({},'{}')", start == 0 ? "WriteAllText" : "AppendAllText",
                                   ps_quote(encoded), *piece)
                     : fmt::format("printf %s {} {} {}", *piece, start == 0 ? ">" : ">>", sh_path(encoded));
        bool send = true;
        for (int attempt = 1;; ++attempt) {
            if (send) {
                auto ran = run(command, true, std::nullopt);
                if (!ran) return fail(ran.error());
                if (ran->code != 0) {
                    if (attempt == kChunkAttempts) {
                        return fail(Error::other(fmt::format("{}: writing {} failed {} times: {}", route.name, encoded,
                                                             kChunkAttempts, tail_of(*ran, 200))));
                    }
                    sleep(pause_after(attempt));
                }
            } else {
                sleep(pause_after(attempt));
            }
            auto found = size(encoded);
            if (!found) return fail(found.error());
            if (*found == static_cast<std::int64_t>(end)) break;
            if (attempt == kChunkAttempts) {
                return fail(Error::other(fmt::format("{}: {} is {} bytes after {} attempts, expected {}", route.name,
                                                     encoded, *found, kChunkAttempts, end)));
            }
            if (*found < 0) {
                // Unknown: whether the chunk landed is asked again before it is resent.
                log(fmt::format("  guest unreachable, retrying (attempt {})", attempt + 1));
                send = false;
            } else if (*found == static_cast<std::int64_t>(start)) {
                log(fmt::format("  retrying at {}/{} bytes (attempt {})", *found, end, attempt + 1));
                send = true;
            } else {
                return fail(Error::other(fmt::format(
                    "{}: {} is {} bytes, expected {} or {} — the transfer is torn and cannot be resumed safely",
                    route.name, encoded, *found, start, end)));
            }
        }
        log(fmt::format("  {}/{} bytes of base64", end, total));
        start = end;
    }

    // The decoding answers with the decoded file's size, which proves both that it
    // ran and what it wrote. No data, no chunk: the file is made empty directly.
    std::string decode;
    if (total == 0) {
        decode = *windows ? fmt::format("[IO.File]::WriteAllBytes({0},[byte[]]@()); if (-not $?) {{ exit 1 }}; "
                                        "(Get-Item -LiteralPath {0}).Length",
                                        ps_quote(path))
                          : fmt::format(": > {0} && wc -c < {0}", sh_path(path));
    } else {
        decode = *windows ? fmt::format("[IO.File]::WriteAllBytes({0},[Convert]::FromBase64String((Get-Content "
                                        "-LiteralPath {1} -Raw))); $ok = $?; Remove-Item -LiteralPath {1}; "
                                        "if (-not $ok) {{ exit 1 }}; (Get-Item -LiteralPath {0}).Length",
                                        ps_quote(path), ps_quote(encoded))
                          : fmt::format("base64 -d < {0} > {1} && rm {0} && wc -c < {1}", sh_path(encoded),
                                        sh_path(path));
    }
    return sized_step(*this, decode, total == 0 ? "writing" : "decoding", path, source.size());
}

Result<std::uint64_t> RemoteSession::fetch(std::string_view path, int fd, bool strict) {
    auto allowed = scp_allowed(path, true);
    if (!allowed) return fail(allowed.error());
    if (*allowed) {
        RunWatch watch;
        watch.own_io = true;
        // scp writes the file open here, not a name: a folder on the name's way that
        // others can write could otherwise have it swapped for a link meanwhile.
        watch.pass_fd = fd;
        // A file may grow while it is copied (a log still being written), so its
        // size is taken before the copy: a copy at least that long holds the file
        // as it was at some moment of the copy, and a shorter one was cut short.
        std::int64_t before = -1;
        if (strict) {
            auto found = confirmed_size(path);
            if (!found) return fail(found.error());
            before = *found;
        }
        auto copy = [&](bool legacy) -> Result<bool> {
            if (::ftruncate(fd, 0) != 0) return fail(errno_error(errno));
            Argv argv = scp_args(legacy);
            argv.push_back(scp_target(path));
            argv.push_back(util::kPassedFdPath);
            auto ran = call(argv, true, std::nullopt, watch, true);
            if (!ran) return fail(ran.error());
            return ran->code == 0;
        };
        auto first = copy(false);
        if (!first) return fail(first.error());
        bool copied = *first;
        if (!copied && safe_for_legacy(path)) {
            auto second = copy(true);
            if (!second) return fail(second.error());
            copied = *second;
        }
        if (copied) {
            auto got = local_size(fd);
            if (!got) return fail(got.error());
            if (!strict) return *got;
            if (before < 0 || static_cast<std::uint64_t>(before) > *got) {
                return fail(Error::other(fmt::format("{}: reading {}: {} bytes arrived, but the guest's file is {}",
                                                     route.name, path, *got,
                                                     before < 0 ? std::string("of unknown size") : fmt::format("{} bytes", before))));
            }
            return *got;
        }
    }

    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    // The size line before the text proves that the command ran in the guest. The
    // text holds exactly the bytes the size line announced, even of a file that
    // grows meanwhile: ReadAllBytes reads the length it found on opening, and the
    // POSIX read stops at the size it printed.
    const std::string command =
        *windows ? fmt::format("$b = [IO.File]::ReadAllBytes({}); if (-not $?) {{ exit 1 }}; '{} ' + $b.Length; "
                               "[Convert]::ToBase64String($b)",
                               ps_quote(path), SIZE_MARKER)
                 : fmt::format("n=$(wc -c < {0}) && printf '{1} %s\\n' $n && head -c $n < {0} | base64 -w0",
                               sh_path(path), SIZE_MARKER);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return fail(errno_error(errno));
    int write_error = 0;
    SizedReply reply([&](std::string_view bytes) {
        if (auto written = util::write_all(fd, bytes); !written) {
            write_error = written.error();
            return false;
        }
        return true;
    });
    RunWatch watch;
    watch.out_sink = [&](std::string_view chunk) { return reply.feed(chunk); };
    if (auto ok = check_route(); !ok) return fail(ok.error());
    auto ran = call(ssh_args(command), true, std::nullopt, watch, true);
    if (!ran) return fail(ran.error());
    if (ran->code != 0 && !ran->stopped) {
        const std::string said = last_chars(util::trim_unicode_space(decode_output(ran->err)), 300);
        return fail(Error::other(fmt::format("{}: reading {}: {}", route.name, path,
                                             said.empty() ? silent_exit(ran->code) : said)));
    }
    if (!ran->stopped) reply.finish();
    if (write_error != 0) return fail(errno_error(write_error));
    if (reply.fault() == SizedReply::Fault::Undecodable) {
        return fail(Error::other(fmt::format("undecodable reply for {}: {}", path, reply.fault_text())));
    }
    if (reply.fault() != SizedReply::Fault::None) {
        return fail(Error::other(fmt::format("{}: reading {}: {}", route.name, path, reply.fault_text())));
    }
    return reply.decoded();
}

Result<std::string> RemoteSession::get_bytes(std::string_view path, bool strict) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    if (auto ok = named(*this, path); !ok) return fail(ok.error());
    auto temp = util::HeldTempFile::create("vorna-get-", "");
    if (!temp) return fail(errno_error(temp.error()));
    auto got = fetch(path, temp->fd(), strict);
    if (!got) return fail(got.error());
    return read_local_file(temp->path());
}

Result<std::string> RemoteSession::get(std::string_view path) { return get_bytes(path, true); }

Result<std::uint64_t> RemoteSession::get_to(std::string_view path, const std::filesystem::path& local) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    if (auto ok = named(*this, path); !ok) return fail(ok.error());
    if (local.empty()) {
        // No local name (a guest path that ends in "/" gives none): the guest file
        // is read all the same, so that the guest's own answer (a folder, a file
        // that is not there) comes first, as it would for a name that can be written.
        auto temp = util::HeldTempFile::create("vorna-get-", "");
        if (!temp) return fail(errno_error(temp.error()));
        if (auto got = fetch(path, temp->fd(), true); !got) return fail(got.error());
        return fail(errno_error(ENOENT));
    }
    auto out = util::LocalOutput::open(local, true);
    if (!out) return fail(Error::from_io_error(out.error().message()));
    // A regular file is fetched into the temporary file beside it; a descriptor, a
    // device or a FIFO gets the file once it is proven whole, and a write error
    // there (a full medium, a reader gone) is the result.
    auto got = out->kind() == util::LocalOutput::Kind::File
                   ? fetch(path, out->fd(), true)
                   : get_to_fd(path, out->fd());
    if (!got) return fail(got.error());
    if (auto done = out->finish(); !done) return fail(Error::from_io_error(done.error().message()));
    return *got;
}

Result<std::uint64_t> RemoteSession::get_to_fd(std::string_view path, int fd) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    if (auto ok = named(*this, path); !ok) return fail(ok.error());
    auto temp = util::HeldTempFile::create("vorna-get-", "");
    if (!temp) return fail(errno_error(temp.error()));
    auto got = fetch(path, temp->fd(), true);
    if (!got) return fail(got.error());
    if (::lseek(temp->fd(), 0, SEEK_SET) != 0) return fail(errno_error(errno));
    std::string buf(kCopyBlock, '\0');
    for (;;) {
        const ssize_t n = ::read(temp->fd(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        if (n == 0) break;
        // Standard output that is not the caller's (closed, or in a host process one of
        // this library's own descriptors on its number) takes nothing.
        if (auto written = util::write_stream(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
            !written) {
            return fail(errno_error(written.error()));
        }
    }
    return *got;
}

Result<std::string> decode_base64_reply(std::string_view reply, std::string_view path) {
    std::string_view best;
    bool any = false;
    for (std::size_t from = 0; from < reply.size();) {
        const auto found = base64_pattern().capture(reply.substr(from), 0);
        if (!found) break;
        // The leftmost match: its text's first occurrence from here is where it lies.
        const std::size_t at = reply.find(*found, from);
        if (!any || found->size() > best.size()) best = reply.substr(at, found->size());
        any = true;
        from = at + found->size();
    }
    if (!any) {
        if (util::trim_unicode_space(reply).empty()) return std::string();
        return fail(Error::other(fmt::format("no base64 in the reply for {}", path)));
    }
    while (!best.empty() && best.back() == '=') best.remove_suffix(1);
    auto bytes = util::base64_decode_loose(best);
    if (!bytes) {
        return fail(Error::other(fmt::format("undecodable reply for {}: {}", path, "invalid length")));
    }
    return std::move(*bytes);
}

std::string RemoteSession::tail(std::string_view path, std::size_t lines) {
    // A log may still grow while it is read: what arrived is shown as it is.
    auto bytes = get_bytes(path, false);
    if (!bytes) return {};
    const std::string text = replace_crlf(decode_output(*bytes));
    const auto all = split_lines(util::trim_unicode_space(text));
    const std::size_t from = all.size() > lines ? all.size() - lines : 0;
    std::string out;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (i > from) out += '\n';
        out += all[i];
    }
    return out;
}

}  // namespace vorna::remote
