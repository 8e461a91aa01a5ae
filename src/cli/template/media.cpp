// `vorna media`: the group of the media commands (alone, it lists), and the media
// helpers they and the template commands share.
#include "cli/template/media.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "cli/template/media_args.hpp"
#include "cli/ui.hpp"
#include "util/unicode.hpp"

namespace vorna::cli {

// Holds the helpers that register a media from a URL, poll the library until its download ends,
// explain a failed download and filter a media list by name. Registering gives back an id, and the
// wait looks for that id in a fresh copy of the whole list on each pass. A single status
// classifier decides whether the wait ends or goes on. The pause between passes goes through a
// replaceable function pointer shared by the whole process.
std::string MediaArgs::about() { return "List, add, or delete media (the ISO library)"; }
std::string MediaArgs::long_about() { return {}; }

namespace template_ {

namespace {

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
// Shared by every wait and not synchronised, so it has to be set before a wait starts.
void (*poll_sleep)(double) = real_sleep;

constexpr double kPollSeconds = 5;
// Counts over a whole wait and is not reset by a successful poll, so a session that keeps being
// refused cannot loop forever.
constexpr int kMaxRefreshes = 3;

// Joins whichever of status, progress and size are present and not empty. With label "Waiting",
// status "Downloading", progress "40%" and no size, the result is "Waiting [Downloading · 40%]";
// with none of them it is the bare label.
std::string progress_message(std::string_view label, const Media& m) {
    std::vector<std::string> details;
    for (const auto* part : {&m.status, &m.progress, &m.size}) {
        if (*part && !(*part)->empty()) details.push_back(**part);
    }
    if (details.empty()) return std::string(label);
    return fmt::format("{} [{}]", label, fmt::join(details, " · "));
}

}  // namespace

// Ignores case. Only the exact word "downloaded" completes, while "failed" may stand anywhere in
// the status. A missing, empty or unknown status counts as running, so a record that has no status
// yet is waited for until the deadline rather than reported as broken.
DownloadState download_state(const Media& m) {
    if (!m.status) return DownloadState::Running;
    const std::string status = util::lowercase(*m.status);
    if (status == "downloaded") return DownloadState::Complete;
    if (status.find("failed") != std::string::npos) return DownloadState::Failed;
    return DownloadState::Running;
}

// Passing null puts the real sleep back, so poll_sleep never holds a null pointer.
void set_download_poll_sleep(void (*sleep)(double)) { poll_sleep = sleep ? sleep : real_sleep; }

// Registers first, then looks the media up by name, because the id returned comes from that lookup
// and not from the registration reply. Every failure is printed here and gives Exit{1}, so a
// caller adds no message of its own. When the lookup fails, the registration has already been
// accepted and is not undone.
std::variant<std::string, Exit> register_media(session::CliSession& s, const std::string& name,
                                               const std::string& url, const std::string& description) {
    ui::Spinner spinner(fmt::format("Registering media '{}'...", name));
    const std::optional<std::string> desc(description);
    auto added = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.add_media_from_url(name, url, desc); });
    if (!added) {
        ui::fail(spinner, "Failed to register media");
        const Error& e = added.error();
        if (e.is(Error::Kind::Http) && e.status() == 403) {
            ui::eprint_line("Access denied (HTTP 403) creating media.");
            ui::eprint_line(
                "Student-role accounts cannot create media — but this has also been seen transiently on accounts "
                "that can. Check your role with\n  vorna login\nand if it says Advanced or Manager, simply retry.");
        } else if (e.is(Error::Kind::Http) && e.status() == 409) {
            ui::eprint_line(fmt::format("A media named '{}' already exists.", name));
            ui::eprint_line("Delete it from the Media tab and rerun, or wait for it to finish.");
        } else {
            ui::eprint_line(e.fmt());
        }
        return Exit{1};
    }
    ui::succeed(spinner, "Media registered");

    ui::Spinner locating("Locating new media in VornaVDI...");
    auto found = s.call(&locating, [&](const vornavdi::ApiClient& c) { return c.find_media_by_name(name); });
    if (!found) {
        ui::fail(locating, "Failed to locate new media");
        ui::eprint_line(found.error().fmt());
        return Exit{1};
    }
    // Two different failures: above, the lookup itself failed; here it worked and found no media
    // of that name.
    if (!*found) {
        ui::fail(locating, "Could not locate new media");
        ui::eprint_line(
            fmt::format("POST succeeded but no media named '{}' is visible. Check the VornaVDI Media tab.", name));
        return Exit{1};
    }
    ui::succeed(locating, fmt::format("Media id: {}", (*found)->id));
    return (*found)->id;
}

// Checks first and sleeps afterwards, so a media that is already downloaded returns without a
// pause, and even a tiny timeout gets one full look at the library.
Result<Media> wait_media_downloaded(session::CliSession& s, const std::string& media_id,
                                    std::string_view waiting_message, std::string_view progress_label,
                                    double timeout_seconds) {
    const double bounded = usable_seconds(timeout_seconds);
    // The steady clock keeps the limit correct when the system time is changed during a long
    // download.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(bounded));
    int refreshes = 0;
    ui::Spinner spinner{std::string(waiting_message)};
    for (;;) {
        // Uses once rather than call because this loop handles an expired sign-in itself, with its
        // own limit on refreshes.
        auto media = s.once([](const vornavdi::ApiClient& c) { return c.get_media(); });
        if (!media) {
            const Error& e = media.error();
            // The first three 401 replies each trigger a refresh; a fourth finds refreshes at 3
            // and falls through to the failure below. After a refresh the loop polls again at
            // once, skipping both the pause and the deadline check.
            if (e.is(Error::Kind::Http) && e.status() == 401 && refreshes < kMaxRefreshes) {
                Status again = s.refresh_during_download(spinner);
                if (!again) return fail(std::move(again.error()));
                ++refreshes;
                continue;
            }
            if (e.is(Error::Kind::Http)) {
                ui::fail(spinner, "Download check failed");
            } else {
                spinner.finish();
            }
            return fail(e);
        }
        // Points into this pass's list, so it must not be kept beyond the iteration; the finished
        // media is returned as a copy.
        const Media* m = nullptr;
        for (const auto& candidate : *media) {
            if (candidate.id == media_id) {
                m = &candidate;
                break;
            }
        }
        // An id missing from the list ends the wait at once instead of running into the timeout.
        if (!m) {
            ui::fail(spinner, "Media disappeared");
            return fail(Error::other(fmt::format("media id '{}' disappeared during download", media_id)));
        }
        switch (download_state(*m)) {
            case DownloadState::Complete:
                ui::succeed(spinner, fmt::format("Downloaded: {}", m->name));
                return *m;
            case DownloadState::Failed:
                ui::fail(spinner, "Download failed");
                return fail(Error::other(explain_media_failure(*m)));
            case DownloadState::Running: break;
        }
        spinner.set_message(progress_message(progress_label, *m));
        // Tested only after the state, so a download that completes on the last pass still
        // succeeds. With a usable timeout of 12 and instant replies, checks fall at 0, 5, 10 and
        // 15 seconds, and the one at 15 gives up.
        if (std::chrono::steady_clock::now() >= deadline) {
            ui::fail(spinner, "Timed out");
            return fail(Error::timeout(
                fmt::format("media '{}' did not reach 'Downloaded' within {:.0f}s", media_id, timeout_seconds)));
        }
        poll_sleep(kPollSeconds);
    }
}

// Picks its advice by whether any transfer was reported: a missing or blank progress, "0" and "0%"
// mean nothing arrived, while "37%" means the download broke part-way and a retry is suggested. A
// missing or empty status is shown as "?".
std::string explain_media_failure(const Media& m) {
    const std::string head = fmt::format("media '{}' download failed (status: {})", m.name,
                                         m.status && !m.status->empty() ? *m.status : std::string("?"));
    const std::string_view progress = m.progress ? util::trim_unicode_space(*m.progress) : std::string_view();
    const bool started = !progress.empty() && progress != "0" && progress != "0%";
    if (started) return fmt::format("{}. It had started, so the transfer broke part-way — retrying may work.", head);
    return head +
           ", with no bytes transferred.\nVornaVDI records no reason, but a failure at 0 bytes usually means the "
           "deployment's downloader refused the job outright rather than anything being wrong with the URL.\nCheck "
           "by adding any known-good ISO URL in the web UI's Media tab: if that fails too, it is server-side and an "
           "administrator has to look at it.";
}

// Takes the list by value, so the caller's own copy is untouched. Matching is a case-insensitive
// substring test on the name alone: "fed" keeps "Fedora-Server". No filter, or an empty one,
// returns the whole list.
std::vector<Media> filter_media(std::vector<Media> media, const std::optional<std::string>& filter) {
    if (!filter || filter->empty()) return media;
    const std::string needle = util::lowercase(*filter);
    std::erase_if(media, [&](const Media& m) { return util::lowercase(m.name).find(needle) == std::string::npos; });
    return media;
}

}  // namespace template_
}  // namespace vorna::cli
