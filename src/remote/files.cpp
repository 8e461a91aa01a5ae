// Small operations on guest files and folders, one guest command each.
#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "remote/quote.hpp"
#include "remote/session.hpp"
#include "remote/text.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

constexpr std::size_t kErrorTail = 400;
constexpr std::string_view kFolder = "FOLDER";
constexpr std::string_view kNoFolder = "NO-FOLDER";
constexpr std::string_view kYes = "YES";
constexpr std::string_view kNo = "NO";

// PowerShell paths go to -LiteralPath: a name holding "[", "]", "*" or "?" names
// that one item and never a set of others. Both answers are words of their own,
// so that silence is neither.
std::string exists_command(bool windows, std::string_view path) {
    return windows ? fmt::format("if (Test-Path -LiteralPath {}) {{ '{}' }} else {{ '{}' }}", ps_quote(path), kYes, kNo)
                   : fmt::format("if [ -e {} ]; then echo {}; else echo {}; fi", sh_path(path), kYes, kNo);
}

std::string size_command(bool windows, std::string_view path) {
    return windows ? fmt::format("if (Test-Path -LiteralPath {0}) {{ (Get-Item -LiteralPath {0}).Length }} else {{ 0 }}",
                                 ps_quote(path))
                   : fmt::format("if [ -f {0} ]; then wc -c < {0}; else echo 0; fi", sh_path(path));
}

std::string remove_command(bool windows, const std::vector<std::string>& paths, bool recursive) {
    return windows ? fmt::format("Remove-Item {} -ErrorAction SilentlyContinue -LiteralPath {}",
                                 recursive ? "-Recurse -Force" : "-Force", ps_quote_list(paths))
                   : fmt::format("rm {} {}", recursive ? "-rf" : "-f", sh_path_list(paths));
}

std::string mkdir_command(bool windows, std::string_view path) {
    return windows ? fmt::format("New-Item -ItemType Directory -Force -Path {} | Out-Null", ps_quote(path))
                   : fmt::format("mkdir -p {}", sh_path(path));
}

// The folder that holds a guest path, when there is one to make: none for a path
// in the login folder or at the root of a file system (or of a drive).
std::optional<std::string> parent_to_make(bool windows, std::string_view path) {
    if (!windows) {
        const std::string normal = posix_join({std::string(path)});
        const std::size_t slash = normal.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        return normal.substr(0, slash);
    }
    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '/', '\\');
    const std::size_t slash = normal.rfind('\\');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    std::string parent = normal.substr(0, slash);
    const bool drive_root = parent.size() == 2 && parent[1] == ':';
    const bool share_root = parent.starts_with("\\\\") && parent.find('\\', 2) != std::string::npos &&
                            parent.find('\\', parent.find('\\', 2) + 1) == std::string::npos;
    if (drive_root || share_root) return std::nullopt;
    return parent;
}

// Makes the folder that holds `path`, then answers whether `path` is a folder:
// always one word when the command ran, so that a session that never reached the
// guest (no word at all) is told apart from a path that is no folder. A folder
// that cannot be made ends the command before the word.
std::string prepare_command(bool windows, std::string_view path) {
    const auto parent = parent_to_make(windows, path);
    if (windows) {
        const std::string make =
            parent ? fmt::format("try {{ New-Item -ItemType Directory -Force -Path {} -ErrorAction Stop | Out-Null }} "
                                 "catch {{ [Console]::Error.WriteLine($_); exit 1 }}; ",
                                 ps_quote(*parent))
                   : std::string();
        return fmt::format("{}if (Test-Path -LiteralPath {} -PathType Container) {{ '{}' }} else {{ '{}' }}", make,
                           ps_quote(path), kFolder, kNoFolder);
    }
    const std::string make = parent ? fmt::format("mkdir -p -- {} && ", sh_path(*parent)) : std::string();
    return fmt::format("{}if [ -d {} ]; then echo {}; else echo {}; fi", make, sh_path(path), kFolder, kNoFolder);
}

}  // namespace

Result<bool> RemoteSession::exists(std::string_view path) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    const std::string description = fmt::format("checking {}", util::shown_text(path));
    auto answer = ask_until_answered<bool>(*this, description, [&]() -> Result<std::optional<bool>> {
        auto ran = run(exists_command(*windows, path), true, std::nullopt);
        if (!ran) return fail(ran.error());
        if (ran->code != 0) return fail(failed_command(route.name, description, *ran, {kYes, kNo}));
        const std::string last = last_line(ran->out);
        if (last == kYes || last == kNo) return std::optional<bool>(last == kYes);
        return std::optional<bool>();
    });
    if (!answer) return fail(answer.error());
    if (*answer) return **answer;
    return fail(Error::other(
        fmt::format("{}: {}: the guest never answered ({} tries)", route.name, description, kConfirmAttempts)));
}

std::chrono::seconds pause_after(int attempt) {
    return std::chrono::seconds(std::min(std::int64_t{1} << std::min(attempt, 4), std::int64_t{15}));
}

std::int64_t size_answer(int code, std::string_view out) {
    if (code != 0) return -1;
    const std::string last = last_line(out);
    if (last.empty() || last.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), value);
    if (ec != std::errc() || end != last.data() + last.size()) return -1;
    return value;
}

std::string silent_exit(int code) {
    return fmt::format("the session ended with exit {} and no word from the guest or the bastion", code);
}

bool plain_windows_segment(std::string_view name) {
    if (name.find_first_of("\\:") != std::string_view::npos) return false;
    // Windows drops trailing dots and blanks from a name as it reads it.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    return !name.empty();
}

Result<std::int64_t> RemoteSession::size(std::string_view path) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    auto ran = run(size_command(*windows, path), true, std::nullopt);
    if (!ran) return fail(ran.error());
    return size_answer(ran->code, ran->out);
}

Status RemoteSession::remove(const std::vector<std::string>& paths, bool recursive) {
    if (paths.empty()) return {};
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    auto ran = run(remove_command(*windows, paths, recursive), true, std::nullopt);
    if (!ran) return fail(ran.error());
    return {};
}

std::string removed_size_command(bool windows, std::string_view path) {
    return fmt::format("{}; {}", remove_command(windows, {std::string(path)}, false), size_command(windows, path));
}

Result<std::optional<bool>> RemoteSession::prepare_target(std::string_view path) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    auto ran = run(prepare_command(*windows, path), true, std::nullopt);
    if (!ran) return fail(ran.error());
    if (ran->code != 0) {
        // Exit 1 is the folder's making (a file in its place, no permission); the
        // question after it cannot fail. Any other code is the session's.
        const auto parent = parent_to_make(*windows, path);
        const std::string description =
            parent && ran->code == 1 ? fmt::format("mkdir {}", *parent) : fmt::format("checking {}", util::shown_text(path));
        return fail(failed_command(route.name, description, *ran, {kFolder, kNoFolder}));
    }
    const std::string last = last_line(ran->out);
    if (last == kFolder) return std::optional<bool>(true);
    if (last == kNoFolder) return std::optional<bool>(false);
    return std::optional<bool>();
}

Status RemoteSession::mkdir(std::string_view path) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    auto done = run_checked(mkdir_command(*windows, path), fmt::format("mkdir {}", util::shown_text(path)));
    if (!done) return fail(done.error());
    return {};
}

Error failed_command(std::string_view desktop, std::string_view description, const RunOutput& ran,
                     const std::vector<std::string_view>& answers) {
    std::string_view text = util::trim_unicode_space(ran.err);
    if (text.empty()) {
        // Output that ends with the step's own answer is no reason: the step ran
        // to its end, and what failed came after it.
        const std::string last = last_line(ran.out);
        const bool answered = std::find(answers.begin(), answers.end(), last) != answers.end();
        if (!answered) text = util::trim_unicode_space(ran.out);
    }
    if (text.empty()) return Error::other(fmt::format("{}: {} failed (exit {})", desktop, description, ran.code));
    return Error::other(fmt::format("{}: {} failed: {}", desktop, description, last_chars(text, kErrorTail)));
}

Result<std::string> RemoteSession::run_checked(std::string_view command, std::string_view description,
                                               const std::vector<std::string_view>& answers) {
    auto ran = run(command, true, std::nullopt);
    if (!ran) return fail(ran.error());
    if (ran->code == 0) return std::move(ran->out);
    return fail(failed_command(route.name, description, *ran, answers));
}

}  // namespace vorna::remote
