// Whole files between the user's machine and a guest: scp through the bastion,
// once more with the legacy protocol, then base64 text inside ordinary commands.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "remote/manifest.hpp"
#include "remote/quote.hpp"
#include "remote/session.hpp"
#include "remote/text.hpp"
#include "util/base64.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

constexpr std::size_t kPosixChunk = 120000;
constexpr std::size_t kWindowsBudget = 31600;  // 32000 characters less 400
constexpr std::size_t kWindowsMinChunk = 8000;
constexpr int kChunkAttempts = 8;

Error errno_error(int err) { return Error::from_io_error(std::error_code(err, std::generic_category())); }

std::filesystem::path temp_folder() {
    const char* dir = ::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

// A private local file or folder that is gone when this goes out of scope,
// whichever way the transfer ended.
class LocalTemp {
public:
    LocalTemp() = default;
    LocalTemp(const LocalTemp&) = delete;
    LocalTemp& operator=(const LocalTemp&) = delete;
    ~LocalTemp() { clear(); }

    static Result<LocalTemp*> file(LocalTemp& slot, std::string_view data) {
        std::string name = (temp_folder() / "vorna-put-XXXXXX").native();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return fail(errno_error(errno));
        slot.path_ = name;
        const auto written = util::write_all(fd, data);
        const int closed = ::close(fd);
        if (!written) return fail(errno_error(written.error()));
        if (closed != 0) return fail(errno_error(errno));
        return &slot;
    }

    static Result<LocalTemp*> folder(LocalTemp& slot) {
        std::string name = (temp_folder() / "vorna-get-XXXXXX").native();
        if (::mkdtemp(name.data()) == nullptr) return fail(errno_error(errno));
        slot.path_ = name;
        slot.is_folder_ = true;
        return &slot;
    }

    const std::string& path() const { return path_; }

    void clear() {
        if (path_.empty()) return;
        std::error_code ec;
        if (is_folder_) {
            std::filesystem::remove_all(path_, ec);
        } else {
            std::filesystem::remove(path_, ec);
        }
        path_.clear();
    }

private:
    std::string path_;
    bool is_folder_ = false;
};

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

std::string replace_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

Status RemoteSession::put(std::string_view data, std::string_view path) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    LocalTemp temp;
    if (auto made = LocalTemp::file(temp, data); !made) return fail(made.error());

    auto copy = [&](bool legacy) -> Result<CapturedOutput> {
        Argv argv = scp_args(legacy);
        argv.push_back(temp.path());
        argv.push_back(scp_target(path));
        auto ran = runner(argv, true, std::nullopt);
        if (!ran) return fail(Error::from_io_error(ran.error().message));
        return std::move(*ran);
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
                return fail(
                    Error::other(fmt::format("{}: scp to {}: {}", route.name, path, last_chars(second_text, 300))));
            }
        }
        if (!copied) {
            log(fmt::format("scp unavailable ({}); falling back to base64 (slow)", first_chars(second_text, 80)));
            temp.clear();
            return write_base64(data, path);
        }
    }

    auto found = size(path);
    if (!found) return fail(found.error());
    if (*found != static_cast<std::int64_t>(data.size())) {
        return fail(Error::other(
            fmt::format("{}: scp wrote {} bytes to {}, expected {}", route.name, *found, path, data.size())));
    }
    return {};
}

Status RemoteSession::write_base64(std::string_view data, std::string_view path) {
    const std::string text = util::base64_encode(data);
    const std::string encoded = fmt::format("{}.b64", path);
    auto windows = is_windows();
    if (!windows) return fail(windows.error());

    std::size_t chunk = kPosixChunk;
    if (*windows) {
        const std::string probe = fmt::format("[IO.File]::AppendAllText({},'')", ps_quote(encoded));
        const std::size_t len = char_count(probe);
        chunk = len > kWindowsBudget ? kWindowsMinChunk : std::max(kWindowsBudget - len, kWindowsMinChunk);
    } else {
        const std::string normal = posix_join({std::string(path)});
        const std::size_t slash = normal.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : normal.substr(0, slash);
        if (auto made = mkdir(folder); !made) return fail(made.error());
    }

    // No data, no chunk: the file is made empty directly, so the guest never
    // decodes an encoded file that was never written.
    if (text.empty()) {
        const std::string command = *windows ? fmt::format("[IO.File]::WriteAllBytes({},[byte[]]@())", ps_quote(path))
                                             : fmt::format(": > {}", sh_quote(path));
        auto made = run_checked(command, fmt::format("writing {}", path));
        if (!made) return fail(made.error());
        return {};
    }

    for (std::size_t start = 0; start < text.size(); start += chunk) {
        const std::size_t end = std::min(text.size(), start + chunk);
        const std::string_view piece = std::string_view(text).substr(start, end - start);
        const std::string command =
            *windows ? fmt::format("[IO.File]::{}({},'{}')", start == 0 ? "WriteAllText" : "AppendAllText",
                                   ps_quote(encoded), piece)
                     : fmt::format("printf %s {} {} {}", piece, start == 0 ? ">" : ">>", sh_quote(encoded));
        for (int attempt = 1;; ++attempt) {
            auto ran = run(command, true, std::nullopt);
            if (!ran) return fail(ran.error());
            if (ran->code == 0) break;
            if (attempt == kChunkAttempts) {
                const std::string_view err = util::trim_unicode_space(ran->err);
                const std::string_view said = err.empty() ? util::trim_unicode_space(ran->out) : err;
                return fail(Error::other(fmt::format("{}: writing {} failed {} times: {}", route.name, encoded,
                                                     kChunkAttempts, last_chars(said, 200))));
            }
            sleep(std::chrono::seconds(std::min(std::int64_t{1} << attempt, std::int64_t{15})));
            auto found = size(encoded);
            if (!found) return fail(found.error());
            if (*found == static_cast<std::int64_t>(end)) break;  // it arrived after all
            if (*found < 0) {
                log(fmt::format("  guest unreachable, retrying (attempt {})", attempt + 1));
            } else if (*found == static_cast<std::int64_t>(start)) {
                log(fmt::format("  retrying at {}/{} bytes (attempt {})", *found, end, attempt + 1));
            } else {
                return fail(Error::other(fmt::format(
                    "{}: {} is {} bytes, expected {} or {} — the transfer is torn and cannot be resumed safely",
                    route.name, encoded, *found, start, end)));
            }
        }
        log(fmt::format("  {}/{} bytes of base64", end, text.size()));
    }

    const std::string decode =
        *windows ? fmt::format("[IO.File]::WriteAllBytes({},[Convert]::FromBase64String((Get-Content {} -Raw)));"
                               "Remove-Item {}",
                               ps_quote(path), ps_quote(encoded), ps_quote(encoded))
                 : fmt::format("base64 -d < {0} > {1} && rm {0}", sh_quote(encoded), sh_quote(path));
    auto decoded = run_checked(decode, fmt::format("decoding {}", path));
    if (!decoded) return fail(decoded.error());
    return {};
}

Result<std::string> RemoteSession::get(std::string_view path) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    {
        LocalTemp temp;
        if (auto made = LocalTemp::folder(temp); !made) return fail(made.error());
        const std::string target = temp.path() + "/pulled";
        auto copy = [&](bool legacy) -> Result<std::optional<std::string>> {
            Argv argv = scp_args(legacy);
            argv.push_back(scp_target(path));
            argv.push_back(target);
            auto ran = runner(argv, true, std::nullopt);
            if (!ran) return fail(Error::from_io_error(ran.error().message));
            std::error_code ec;
            if (ran->code != 0 || !std::filesystem::exists(target, ec)) return std::optional<std::string>();
            auto data = read_local_file(target);
            if (!data) return fail(data.error());
            return std::optional<std::string>(std::move(*data));
        };
        // scp reads a guest path holding "*", "?" or "[" as a pattern, which may name
        // another file: such a path is read through base64 only.
        if (path.find_first_of("*?[") == std::string_view::npos) {
            auto first = copy(false);
            if (!first) return fail(first.error());
            if (*first) return std::move(**first);
        }
        if (safe_for_legacy(path)) {
            auto second = copy(true);
            if (!second) return fail(second.error());
            if (*second) return std::move(**second);
        }
    }

    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    const std::string command = *windows
                                    ? fmt::format("[Convert]::ToBase64String([IO.File]::ReadAllBytes({}))", ps_quote(path))
                                    : fmt::format("base64 -w0 < {}", sh_quote(path));
    auto ran = run(command, true, std::nullopt);
    if (!ran) return fail(ran.error());
    if (ran->code != 0) {
        return fail(Error::other(fmt::format("{}: reading {}: {}", route.name, path,
                                             last_chars(util::trim_unicode_space(ran->err), 300))));
    }
    return decode_base64_reply(ran->out, path);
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
    auto bytes = get(path);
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
