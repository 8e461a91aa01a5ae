// Files and folder trees into a guest, a folder sending only what differs from
// the guest's copy.
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include "remote/manifest.hpp"
#include "remote/quote.hpp"
#include "remote/session.hpp"
#include "remote/text.hpp"
#include "util/file_read.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

std::vector<std::string> split_at_slash(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// The last component of a local path as it is spelled (a trailing "/" is none).
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first relative path of the tree (or the top name) that a Windows guest
// would not read as plain names below the destination: a name holding "\\" or
// ":" would become a path or a drive there, and one that reads as ".." would lead
// out of the folder.
std::optional<std::string> not_plain_for_windows(std::string_view top, const Manifest& tree) {
    if (!plain_windows_segment(top)) return std::string();
    for (const auto& [rel, digest] : tree) {
        for (const auto& part : split_at_slash(rel)) {
            if (!plain_windows_segment(part)) return rel;
        }
    }
    return std::nullopt;
}

Error not_for_windows(std::string_view source, const std::string& rel) {
    const std::string local = rel.empty() ? std::string(source) : fmt::format("{}/{}", source, rel);
    return Error::other(fmt::format(
        "cannot send {} to a Windows guest: its name is not one plain Windows name (it holds \"\\\" or \":\", or "
        "Windows reads it as \"..\"), so it would land outside the destination; rename it",
        escaped_name(local)));
}

constexpr std::size_t kPosixCommandBudget = 120000;
constexpr std::size_t kWindowsCommandBudget = 31600;

// The random part of an archive's name: 16 hexadecimal digits.
Result<std::string> archive_tag() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return fail(Error::other("no random bytes for the archive's name (the system's generator failed)"));
    }
    std::string hex;
    for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

// The last lines of a listing, of a removal and of an unpacking that ran to their
// end: an exit 0 alone may come from a session that never reached the guest.
constexpr std::string_view kListed = "vorna-listed";
constexpr std::string_view kRemoved = "vorna-removed";
constexpr std::string_view kUnpacked = "vorna-unpacked";
constexpr std::string_view kGuarded = "vorna-guarded";

// Why a guest reply that should end with an end word is no answer: the session
// brought nothing back, brought a reply cut short, or failed.
std::string no_answer(const RunOutput& ran) {
    if (ran.code != 0) {
        const std::string_view err = util::trim_unicode_space(ran.err);
        return err.empty() ? fmt::format("exit {}", ran.code) : fmt::format("exit {}: {}", ran.code, last_chars(err, 300));
    }
    if (util::trim_unicode_space(ran.out).empty()) return "no word came back";
    return "its answer was cut short";
}

// Removes the guest paths, then says of each, in the same command, whether it is
// still there ('1') or gone ('0'), on one line before the end word. A path already
// gone is gone.
std::string confirmed_remove_command(bool windows, const std::vector<std::string>& paths) {
    if (windows) {
        return fmt::format(
            "$s = ''; foreach ($p in @({})) {{ Remove-Item -Force -ErrorAction SilentlyContinue -LiteralPath $p; "
            "if (Test-Path -LiteralPath $p) {{ $s += '1' }} else {{ $s += '0' }} }}; $s; '{}'",
            ps_quote_list(paths), kRemoved);
    }
    return fmt::format(
        "set -- {}; rm -f -- \"$@\"; s=; for p in \"$@\"; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then s=${{s}}1; "
        "else s=${{s}}0; fi; done; echo \"$s\"; echo {}",
        sh_quote_list(paths), kRemoved);
}

// Removes the files `keys` (relative, "/" between names) below the guest folder
// `root`, then says of each, in the same command, whether it is still there ('1')
// or gone ('0'), on one line before the end word. A file is removed only when no
// folder on its way below the root is a link: a name the listing read wrong, or a
// link the guest made, never leads a removal out of the root. A file refused so
// stays. The root itself is followed, as the destination's parents are: a root
// that is the user's link to a folder is the folder the push mirrors. A root that
// is not there holds nothing.
std::string guarded_remove_command(bool windows, std::string_view root, const std::vector<std::string>& keys) {
    if (windows) {
        return fmt::format(
            "$s = ''; $r = {}; $l = {{ param($p) $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; "
            "[bool]($i -and ($i.Attributes -band [IO.FileAttributes]::ReparsePoint)) }}; foreach ($k in @({})) {{ "
            "$p = $r; $ok = $true; $parts = $k.Split('/'); "
            "for ($i = 0; $ok -and $i -lt $parts.Count - 1; $i++) {{ $p = $p + '\\' + $parts[$i]; "
            "if (& $l $p) {{ $ok = $false }} }}; $f = $r + '\\' + $k.Replace('/', '\\'); "
            "if ($ok) {{ Remove-Item -Force -ErrorAction SilentlyContinue -LiteralPath $f }}; "
            "if (-not $ok -or (Test-Path -LiteralPath $f)) {{ $s += '1' }} else {{ $s += '0' }} }}; $s; '{}'",
            ps_quote(root), ps_quote_list(keys), kRemoved);
    }
    return fmt::format(
        "set -- {0}; s=; if [ -d {1} ]; then cd {1} || exit 1; "
        "safe() {{ p=; r=$1; while :; do case $r in */*) p=$p${{p:+/}}${{r%%/*}}; r=${{r#*/}}; "
        "if [ -L \"$p\" ]; then return 1; fi ;; *) return 0 ;; esac; done; }}; "
        "a=1; for k do safe \"$k\" || a=; done; if [ -n \"$a\" ]; then rm -f -- \"$@\"; "
        "else for k do if safe \"$k\"; then rm -f -- \"$k\"; fi; done; fi; "
        "for k do if ! safe \"$k\" || [ -e \"$k\" ] || [ -L \"$k\" ]; then s=${{s}}1; else s=${{s}}0; fi; done; "
        "else for k do s=${{s}}0; done; fi; echo \"$s\"; echo {2}",
        sh_quote_list(keys), sh_path(root), kRemoved);
}

// The keys of one command cut into parts, in order, such that each part's
// command (`fixed` bytes and each key quoted for the guest's shell) stays within
// the longest command a guest's shell is handed whole: a POSIX argument of at most
// 128 KiB, a Windows command line of at most 32767 characters (bytes count here,
// never fewer than characters). No keys: no part.
std::vector<std::vector<std::string>> command_parts(bool windows, std::size_t fixed,
                                                    const std::vector<std::string>& keys) {
    const std::size_t budget = windows ? kWindowsCommandBudget : kPosixCommandBudget;
    std::vector<std::vector<std::string>> parts;
    std::size_t used = fixed;
    for (const auto& key : keys) {
        const std::size_t cost = (windows ? ps_quote(key) : sh_quote(key)).size() + 1;
        if (parts.empty() || (used + cost > budget && !parts.back().empty())) {
            parts.emplace_back();
            used = fixed;
        }
        parts.back().push_back(key);
        used += cost;
    }
    return parts;
}

// Empties the guest folder `root` for a full mirror and says in the same command
// whether anything stays ('1') or not ('0'), on one line before the end word. A
// root that is the user's link to a folder stays the link: the folder it leads
// to is emptied, never going through a link inside it. Any other root is removed.
std::string clear_root_command(bool windows, std::string_view root) {
    if (windows) {
        return fmt::format(
            "$p = {}; $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; "
            "if ($i -and ($i.Attributes -band [IO.FileAttributes]::ReparsePoint)) {{ "
            "Get-ChildItem -LiteralPath $p -Force -ErrorAction SilentlyContinue | ForEach-Object {{ "
            "if ($_.Attributes -band [IO.FileAttributes]::ReparsePoint) {{ try {{ $_.Delete() }} catch {{ }} }} "
            "else {{ Remove-Item -LiteralPath $_.FullName -Recurse -Force -ErrorAction SilentlyContinue }} }}; "
            "if (Get-ChildItem -LiteralPath $p -Force -ErrorAction SilentlyContinue) {{ '1' }} else {{ '0' }} }} "
            "else {{ Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -LiteralPath $p; "
            "if (Test-Path -LiteralPath $p) {{ '1' }} else {{ '0' }} }}; '{}'",
            ps_quote(root), kRemoved);
    }
    return fmt::format(
        "r={}; if [ -L \"$r\" ]; then s=0; if [ -d \"$r\" ]; then cd \"$r\" || exit 1; rm -rf -- * .[!.]* ..?*; "
        "for p in * .[!.]* ..?*; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then s=1; fi; done; fi; "
        "else rm -rf -- \"$r\"; if [ -e \"$r\" ] || [ -L \"$r\" ]; then s=1; else s=0; fi; fi; echo \"$s\"; echo {}",
        sh_path(root), kRemoved);
}

// The folders below the root that the files (relative, "/" between names) go
// through, each once, every folder before those inside it.
std::vector<std::string> folders_on_the_way(const std::vector<std::string>& files) {
    std::vector<std::string> folders;
    std::set<std::string_view> seen;
    for (const auto& file : files) {
        for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
            const std::string_view folder = std::string_view(file).substr(0, slash);
            if (seen.insert(folder).second) folders.emplace_back(folder);
        }
    }
    return folders;
}

// The start of a POSIX unpacking: each of the folders (relative to the root,
// parents first) that the guest holds as a link is removed, the link alone,
// never what it leads to, so that the guest's tar makes a folder in its place
// rather than write through it to somewhere outside the root. A parent is seen
// to before the folders in it, so no test or removal goes through a link either.
// The root itself is followed, as the destination's parents are.
std::string link_guard(std::string_view root, const std::vector<std::string>& folders) {
    if (folders.empty()) return {};
    return fmt::format(
        "set -- {0}; if [ -d {1} ]; then for d do if [ -L {1}/\"$d\" ]; then rm -f -- {1}/\"$d\" || exit 1; fi; "
        "done; fi; ",
        sh_quote_list(folders), sh_path(root));
}

// The unpacking of the archive in the guest, which ends with its end word only
// when it succeeded. POSIX: the guest's tar writes into the destination, going
// through a root that is a link (like any folder above an entry), after the link
// guard of the folders given. Windows: tar.exe refuses by itself to go through a
// link or junction, so it unpacks from inside the root, which it then enters like
// the destination's parents; the archive goes whatever tar.exe did, but the
// outcome reported is the unpacking's, not the clean-up's.
std::string unpack_command(bool windows, std::string_view archive, std::string_view destination,
                           std::string_view root, const std::vector<std::string>& folders) {
    if (windows) {
        return fmt::format(
            "New-Item -ItemType Directory -Force -Path {1} | Out-Null; tar.exe xzf {0} -C {1} --strip-components 1; "
            "$ok = $?; $code = $LASTEXITCODE; Remove-Item -LiteralPath {0}; "
            "if (-not $ok) {{ if ($code) {{ exit $code }}; exit 1 }}; '{2}'",
            ps_quote(archive), ps_quote(root), kUnpacked);
    }
    return fmt::format("{}tar xzf {} -C {} && rm {} && echo {}", link_guard(root, folders), sh_path(archive),
                       sh_path(destination), sh_path(archive), kUnpacked);
}

}  // namespace

std::vector<std::vector<std::string>> removal_parts(bool windows, std::string_view root,
                                                    const std::vector<std::string>& keys) {
    return command_parts(windows, guarded_remove_command(windows, root, {}).size(), keys);
}

std::vector<std::vector<std::string>> unpacking_parts(std::string_view archive, std::string_view destination,
                                                      std::string_view root, const std::vector<std::string>& folders) {
    // Every part bears the length of the unpacking itself; a list no command
    // takes whole goes in parts before it.
    const std::size_t fixed = unpack_command(false, archive, destination, root, {""}).size();
    return command_parts(false, fixed, folders);
}

namespace {

// What the guest confirmed of a removal: for each path whether it stays; nothing
// when the guest never confirmed the removal (no end word, or a failed session).
std::optional<std::vector<bool>> removal_answer(const RunOutput& ran, std::size_t count) {
    if (ran.code != 0) return std::nullopt;
    std::vector<std::string> lines;
    for (const auto& line : split_lines(ran.out)) {
        const std::string_view trimmed = util::trim_unicode_space(line);
        if (!trimmed.empty()) lines.emplace_back(trimmed);
    }
    if (lines.size() < 2 || lines.back() != kRemoved) return std::nullopt;
    const std::string& flags = lines[lines.size() - 2];
    if (flags.size() != count || flags.find_first_not_of("01") != std::string::npos) return std::nullopt;
    std::vector<bool> stays;
    stays.reserve(count);
    for (const char c : flags) stays.push_back(c == '1');
    return stays;
}

}  // namespace

const std::vector<std::string>& default_push_excludes() {
    static const std::vector<std::string> patterns{
        ".git", ".venv", "venv", "target", "node_modules", "__pycache__", "*.pyc",
        "dist", "build", ".pytest_cache", ".ruff_cache", ".uv-cache", "*.egg-info", ".DS_Store"};
    return patterns;
}

Result<std::optional<Manifest>> RemoteSession::remote_manifest(std::string_view root, std::size_t* unreadable) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    // Both forms end with the end word only when the whole listing ran: a folder
    // that cannot be read, or a file that cannot be hashed, stops it before. A
    // root that is a link to a folder (a project the user keeps on a data disk) is
    // listed through the link, as the push goes into the link's folder; no link
    // below it is entered.
    const std::string command =
        *windows
            ? fmt::format(
                  // The walk never enters a reparse point (a junction or a link), so
                  // nothing it lists, and nothing a mirror deletes, lies outside.
                  "try {{ $root = {0}; if (-not (Test-Path -LiteralPath $root)) {{ 'NONE' }} else {{ "
                  "$root = (Resolve-Path -LiteralPath $root).Path; "
                  "$q = [Collections.Generic.Queue[string]]::new(); $q.Enqueue($root); "
                  "$(while ($q.Count) {{ Get-ChildItem -LiteralPath $q.Dequeue() -Force -ErrorAction Stop | "
                  "ForEach-Object {{ "
                  "if ($_.Attributes -band [IO.FileAttributes]::ReparsePoint) {{ }} "
                  "elseif ($_.PSIsContainer) {{ $q.Enqueue($_.FullName) }} else {{ $_ }} }} }}) | ForEach-Object {{ "
                  "$h = (Get-FileHash -LiteralPath $_.FullName -Algorithm SHA256 -ErrorAction Stop).Hash.ToLower(); "
                  "$rel = $_.FullName.Substring($root.Length).TrimStart('\\').Replace('\\', '/'); \"$h $rel\" }} }}; "
                  "'{1}' }} catch {{ [Console]::Error.WriteLine($_); exit 1 }}",
                  ps_quote(root), kListed)
            : fmt::format(
                  "if [ ! -d {0} ]; then echo NONE; else cd {0} && find . -type f -exec sha256sum {{}} +; fi && echo {1}",
                  sh_path(root), kListed);
    // A listing that fails, or whose end word never came, says nothing about what
    // the guest holds: it ends the push, where taking it for a missing folder or a
    // shorter list could delete what the guest holds. Each line is decoded by
    // itself: one name that is not UTF-8 leaves the others as they are.
    auto listed = run_as(command, true, std::nullopt, true, true);
    if (!listed) return fail(listed.error());
    const std::string description = fmt::format("listing {}", root);
    if (listed->code != 0) return fail(failed_command(route.name, description, *listed, {kListed}));
    if (last_line(listed->out) != kListed) {
        return fail(Error::other(fmt::format("{}: {}: the guest never confirmed it ({}); nothing was sent or removed, "
                                             "push again",
                                             route.name, description, no_answer(*listed))));
    }
    return parse_manifest(std::string_view(listed->out).substr(0, listed->out.rfind(kListed)), *windows, unreadable);
}

Result<std::size_t> RemoteSession::confirmed_remove(const std::string& command, std::size_t count,
                                                    std::string_view description, std::size_t open) {
    auto ran = run(command, true, std::nullopt);
    if (!ran) return fail(ran.error());
    const auto stays = removal_answer(*ran, count);
    if (!stays) {
        return fail(Error::other(fmt::format("{}: {}: the guest never confirmed it ({}); {} may stay there, push again",
                                             route.name, description, no_answer(*ran),
                                             open == 1 ? std::string("it") : fmt::format("all {}", open))));
    }
    return static_cast<std::size_t>(std::count(stays->begin(), stays->end(), true));
}

Result<PushReport> RemoteSession::push(std::string_view source, std::optional<std::string_view> dest, bool mirror,
                                       bool full, const std::vector<std::string>& patterns) {
    // The guest folder is named after the source; ".", ".." and "/" name none, and
    // the destination itself would stand in for it.
    const std::string name = local_name(std::filesystem::path(source));
    if (name.empty()) {
        return fail(Error::other(
            fmt::format("cannot push {}: it has no name of its own to give the guest folder; name the folder "
                        "itself (for example its full path)",
                        util::shown_text(source))));
    }
    // The guest would get another name than the one here.
    if (!util::valid_utf8(last_component(source))) {
        return fail(Error::other(
            fmt::format("cannot send {}: its name is not valid UTF-8; rename it", escaped_name(source))));
    }

    // What the source is decides everything after; a source that is not there
    // needs no word with the guest.
    std::error_code ec;
    const auto kind = std::filesystem::status(std::filesystem::path(source), ec).type();
    if (kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::directory) {
        if (const auto closed = util::closed_stream_at(std::filesystem::path(source))) {
            return fail(Error::other(fmt::format("cannot read {}: {}", util::shown_text(source), *closed)));
        }
        return fail(Error::other(fmt::format("{} does not exist", util::shown_text(source))));
    }

    std::string destination;
    if (dest && !dest->empty()) {
        destination = *dest;
    } else {
        auto windows = is_windows();
        if (!windows) return fail(windows.error());
        destination = *windows ? "C:\\work" : ".";
    }

    if (kind == std::filesystem::file_type::regular) {
        auto target = join_path({destination, name});
        if (!target) return fail(target.error());
        auto windows = is_windows();
        if (!windows) return fail(windows.error());
        if (*windows && !plain_windows_segment(name)) return fail(not_for_windows(source, ""));
        // The upload makes the destination folder itself.
        if (auto sent = put_file(std::filesystem::path(source), *target); !sent) return fail(sent.error());
        return PushReport{std::move(*target), std::nullopt, {}, false};
    }
    auto root = join_path({destination, name});
    if (!root) return fail(root.error());
    Manifest local;
    if (auto walked = local_manifest(std::filesystem::path(source), "", patterns, local); !walked) {
        return fail(walked.error());
    }
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    if (*windows) {
        if (auto bad = not_plain_for_windows(name, local)) return fail(not_for_windows(source, *bad));
    }

    std::optional<Manifest> guest;
    std::size_t uncompared = 0;
    if (!full) {
        auto listed = remote_manifest(*root, &uncompared);
        if (!listed) return fail(listed.error());
        guest = std::move(*listed);
    }

    PushReport report{*root, std::nullopt, {}, false};
    // Guest files whose names the listing cannot give back matter only to a
    // mirror, which cannot remove them; without one they play no part.
    if (guest && mirror) report.uncompared = uncompared;
    std::vector<std::string> to_send;
    if (guest) {
        for (const auto& [path, digest] : local) {
            const auto found = guest->find(path);
            if (found == guest->end() || found->second != digest) to_send.push_back(path);
        }
        if (mirror) {
            for (const auto& [path, digest] : *guest) {
                if (local.contains(path)) continue;
                // In a Windows guest a listed name that Windows reads as another
                // path is never deleted.
                if (*windows && not_plain_for_windows("x", Manifest{{path, digest}})) continue;
                report.removed.push_back(path);
            }
        }
        if (to_send.empty() && report.removed.empty()) {
            report.sent.emplace();
            // Files that could not be compared may differ.
            report.identical = report.uncompared == 0;
            return report;
        }
        report.sent = to_send;
    } else {
        // Without a listing everything goes.
        to_send.reserve(local.size());
        for (const auto& [path, digest] : local) to_send.push_back(path);
    }

    // Packing needs nothing from the guest: it runs while the guest's folder is
    // cleared and made, and its outcome counts where it did when it ran after them.
    std::optional<Result<util::HeldTempFile>> archive;
    std::jthread packer;  // after `archive`: joined before the archive goes
    if (!to_send.empty()) {
        auto pack = [&] { archive.emplace(pack_tar_gz(std::filesystem::path(source), to_send)); };
        try {
            packer = std::jthread(pack);
        } catch (const std::system_error&) {
            pack();
        }
    }

    // Without a listing only a full mirror clears the guest's copy first: a listing
    // that found no files leaves nothing for a mirror to remove.
    if (!guest && mirror && full) {
        auto stays = confirmed_remove(clear_root_command(*windows, *root), 1,
                                      fmt::format("clearing {} for a full push", *root), 1);
        if (!stays) return fail(stays.error());
        if (*stays > 0) {
            return fail(Error::other(fmt::format("{}: clearing {} for a full push: it could not be removed and stays "
                                                 "there; nothing was sent",
                                                 route.name, *root)));
        }
    }

    if (!report.removed.empty()) {
        const std::size_t count = report.removed.size();
        const std::string gone =
            count == 1 ? std::string("the file gone locally") : fmt::format("the {} files gone locally", count);
        // In parts whose commands a guest takes, each confirmed by itself: what an
        // unconfirmed part leaves open is all that was not yet seen gone.
        std::size_t stays = 0;
        std::size_t seen_gone = 0;
        for (const auto& part : removal_parts(*windows, *root, report.removed)) {
            auto stayed = confirmed_remove(guarded_remove_command(*windows, *root, part), part.size(),
                                           fmt::format("removing {} from {}", gone, *root), count - seen_gone);
            if (!stayed) return fail(stayed.error());
            stays += *stayed;
            seen_gone += part.size() - *stayed;
        }
        if (stays > 0) {
            const std::string which = stays == count ? gone : fmt::format("{} of {}", stays, gone);
            return fail(Error::other(fmt::format("{}: {} could not be removed from {} and {} there; nothing was sent",
                                                 route.name, which, *root, stays == 1 ? "stays" : "stay")));
        }
    }

    // The upload makes the destination folder; with nothing to send and no guest
    // copy listed it is made here.
    if (to_send.empty()) {
        if (!guest) {
            if (auto made = mkdir(destination); !made) return fail(made.error());
        }
        return report;
    }

    // Each push names its own archive: two pushes of folders of one name into one
    // destination would otherwise unpack (and delete) each other's.
    auto tag = archive_tag();
    if (!tag) return fail(tag.error());
    auto archive_path = join_path({destination, fmt::format(".{}.push.{}.tgz", name, *tag)});
    if (!archive_path) return fail(archive_path.error());
    if (packer.joinable()) packer.join();
    if (!*archive) return fail(archive->error());
    // Once the upload has begun, a push that fails takes its archive away with it.
    if (auto done = upload_and_unpack((*archive)->path(), *archive_path, destination, *root, to_send); !done) {
        return fail(without_archive(done.error(), *archive_path));
    }
    return report;
}

Status RemoteSession::upload_and_unpack(const std::filesystem::path& local, const std::string& archive,
                                        std::string_view destination, std::string_view root,
                                        const std::vector<std::string>& files) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    if (auto sent = put_file(local, archive); !sent) return fail(sent.error());
    const std::string description = fmt::format("unpacking {}", archive);
    const auto unconfirmed = [&] {
        return Error::other(fmt::format("{}: {}: the guest never confirmed it (no word came back); the folder there "
                                        "may be incomplete, push again",
                                        route.name, description));
    };
    // A POSIX guest's links on the files' way are seen to first, in parts when
    // their list is longer than one command takes; the last part goes with the
    // unpacking itself. Only a step that ran says its word.
    std::vector<std::vector<std::string>> parts{{}};
    if (!*windows) {
        if (auto cut = unpacking_parts(archive, destination, root, folders_on_the_way(files)); !cut.empty()) {
            parts = std::move(cut);
        }
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto guarded = run_checked(fmt::format("{}echo {}", link_guard(root, parts[i]), kGuarded), description,
                                   {kGuarded});
        if (!guarded) return fail(guarded.error());
        if (last_line(*guarded) != kGuarded) return fail(unconfirmed());
    }
    auto unpacked =
        run_checked(unpack_command(*windows, archive, destination, root, parts.back()), description, {kUnpacked});
    if (!unpacked) return fail(unpacked.error());
    if (last_line(*unpacked) != kUnpacked) return fail(unconfirmed());
    return {};
}

Error RemoteSession::without_archive(const Error& failure, const std::string& archive) {
    // The base64 road leaves its encoded text beside the archive when it fails.
    const std::vector<std::string> paths{archive, archive + ".b64"};
    std::optional<std::vector<bool>> stays;
    if (auto windows = is_windows()) {
        if (auto ran = run(confirmed_remove_command(*windows, paths), true, std::nullopt)) {
            stays = removal_answer(*ran, paths.size());
        }
    }
    std::string left;
    if (!stays) {
        left = fmt::format("; {} may be left in the guest (its removal was not confirmed)", archive);
    } else {
        std::vector<std::string> staying;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if ((*stays)[i]) staying.push_back(paths[i]);
        }
        if (staying.empty()) return failure;
        left = fmt::format("; {} could not be removed and {} in the guest", fmt::join(staying, " and "),
                           staying.size() == 1 ? "stays" : "stay");
    }
    return failure.is(Error::Kind::Timeout) ? Error::timeout(failure.text() + left) : Error::other(failure.fmt() + left);
}

}  // namespace vorna::remote
