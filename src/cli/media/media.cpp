// `vorna media`: the group of the media commands (alone, it lists), and the media
// helpers they and the template commands share.
#include "cli/media/media.hpp"

#include <optional>

#include <fmt/format.h>

#include "cli/media/args.hpp"
#include "cli/ui/ui.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"
#include "vornavdi/waits.hpp"

namespace vorna::cli {

// Reads the media library, registers downloads and follows them, turning platform errors into
// console text. A download passes through register_media, which yields an id, and then
// wait_media_downloaded, which polls for that id. The wait reports to a DownloadSpinner and renews
// an expired session through a DownloadRelogin; the two are linked, sharing the spinner and a flag
// for a failed sign-in.
std::string MediaArgs::about() { return "List, add, or delete media (the ISO library)"; }
std::string MediaArgs::long_about() { return {}; }

namespace media {

namespace {

constexpr double kPollSeconds = 5;
constexpr int kMaxRefreshes = 3;

// Builds the spinner text from whichever details are present: status "Downloading" with progress
// "45%" and no size gives "label [Downloading · 45%]". With no details the label stands alone,
// without empty brackets.
std::string progress_message(std::string_view label, const Media& m) {
    std::vector<std::string> details;
    for (const auto* part : {&m.status, &m.progress, &m.size}) {
        if (*part && !(*part)->empty()) details.push_back(**part);
    }
    if (details.empty()) return std::string(label);
    return fmt::format("{} [{}]", label, fmt::join(details, " · "));
}

}  // namespace

// Completion needs the exact word while failure needs just a part of it, so "DownloadFailed" is
// Failed and "Downloading" stays Running.
DownloadState download_state(const Media& m) {
    if (!m.status) return DownloadState::Running;
    const std::string status = util::lowercase(*m.status);
    if (status == "downloaded") return DownloadState::Complete;
    if (status.find("failed") != std::string::npos) return DownloadState::Failed;
    return DownloadState::Running;
}

std::variant<std::vector<Media>, Exit> fetch_media(session::CliSession& s, MediaUse use) {
    auto library = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_media(); });
    // This test must come before whole_media, which turns an incomplete library into an error. A
    // failed call has no library to inspect, so it falls through to the error path below.
    if (library && library->missing && use == MediaUse::Show) {
        ui::eprint_line(fmt::format("Note: only part of the media could be listed: {}", library->missing->fmt()));
        return std::move(library->media);
    }
    auto media = vornavdi::whole_media(std::move(library));
    if (!media) {
        ui::eprint_line(fmt::format("Failed to fetch media: {}", media.error().fmt()));
        return Exit{1};
    }
    return std::move(*media);
}

// Works in two steps, since the id returned comes from a search by name after the media has been
// added. The name searched for must therefore be exactly the one sent. A failure in the second
// step leaves the media registered on the platform.
std::variant<std::string, Exit> register_media(session::CliSession& s, const std::string& name,
                                               const std::string& url, const std::string& description) {
    ui::Spinner spinner(fmt::format("Registering media '{}'...", name));
    // The optional is filled even when the description is empty, so the client receives an empty
    // text rather than no value.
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
            ui::eprint_line(fmt::format("A media named '{}' already exists.", ui::one_line(name)));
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
    // Two layers are checked apart: the call itself may fail (above), or it may succeed and find
    // no media under that name (here).
    if (!*found) {
        ui::fail(locating, "Could not locate new media");
        ui::eprint_line(
            fmt::format("POST succeeded but no media named '{}' is visible. Check the VornaVDI Media tab.",
                        ui::one_line(name)));
        return Exit{1};
    }
    ui::succeed(locating, fmt::format("Media id: {}", (*found)->id));
    return (*found)->id;
}

namespace {

// A session that runs out while a download is followed is renewed, up to three
// times, whether or not it was just signed in; only a 401 counts.
class DownloadRelogin final : public vornavdi::WaitRelogin {
public:
    explicit DownloadRelogin(session::CliSession& s) : s_(s) {}
    // Any error but a 401, or a 401 after three renewals, is handed back unchanged. Just the
    // renewals that succeed are counted, so a fourth 401 ends the wait.
    Status renew(const Error& e) override {
        if (!(e.is(Error::Kind::Http) && e.status() == 401 && refreshes_ < kMaxRefreshes)) return fail(e);
        Status again = s_.refresh_during_download(*spinner);
        if (!again) {
            // Tells DownloadSpinner::failed to leave the spinner alone when the wait ends because
            // of this sign-in.
            sign_in_failed = true;
            return again;
        }
        ++refreshes_;
        return {};
    }

    // Set by DownloadSpinner::started. renew dereferences it without a check, so started must have
    // run first.
    ui::Spinner* spinner = nullptr;
    bool sign_in_failed = false;

private:
    session::CliSession& s_;
    int refreshes_ = 0;
};

// The spinner of a download: its progress, and each way it ends in the command
// line's own words.
class DownloadSpinner final : public vornavdi::MediaWaitObserver {
public:
    // Keeps views of the two texts and a reference to relogin, so all three must outlive this
    // object.
    DownloadSpinner(std::string_view waiting_message, std::string_view progress_label, double timeout_seconds,
                    DownloadRelogin& relogin)
        : waiting_(waiting_message), label_(progress_label), timeout_(timeout_seconds), relogin_(relogin) {}

    // The spinner exists from here on. The other callbacks dereference it, so this one has to come
    // first.
    void started() override {
        spinner_.emplace(std::string(waiting_));
        relogin_.spinner = &*spinner_;
    }
    void downloading(const Media& m) override { spinner_->set_message(progress_message(label_, m)); }
    void downloaded(const Media& m) override { ui::succeed(*spinner_, fmt::format("Downloaded: {}", m.name)); }
    // The failed media stays in the library under its name, and every later run that
    // looks the name up finds it and fails the same way: after why it failed, say how
    // to clear it.
    Error download_failed(const Media& m) override {
        ui::fail(*spinner_, "Download failed");
        // The suggested command uses the id, which resolve::media tries before names, so it hits
        // this media even if another has the same name. It is shell-quoted so that it can be
        // pasted as it stands.
        return Error::other(fmt::format(
            "{}\nMedia '{}' (id: {}) stays in the library as a failed download, and a run that looks for it finds it "
            "again. Delete it first with `vorna media delete {}` (or from the VornaVDI Media tab).",
            explain_media_failure(m), ui::one_line(m.name), ui::one_line(m.id), ui::one_line(util::sh_quote(m.id))));
    }
    Error disappeared(std::string_view media_id) override {
        ui::fail(*spinner_, "Media disappeared");
        return Error::other(fmt::format("media id '{}' disappeared during download", ui::one_line(media_id)));
    }
    // Ignores the duration passed in and prints the one the caller gave, before usable_seconds
    // bounded it.
    Error timed_out(std::string_view media_id, double) override {
        ui::fail(*spinner_, "Timed out");
        return Error::timeout(fmt::format("media '{}' did not reach 'Downloaded' within {:.0f}s",
                                          ui::one_line(media_id), timeout_));
    }
    // An HTTP error gets a failure line; other errors just end the spinner. The message itself is
    // left to the caller in both cases.
    void failed(const Error& e) override {
        if (relogin_.sign_in_failed) return;
        if (e.is(Error::Kind::Http)) {
            ui::fail(*spinner_, "Download check failed");
        } else {
            spinner_->finish();
        }
    }

private:
    std::string_view waiting_, label_;
    double timeout_;
    DownloadRelogin& relogin_;
    std::optional<ui::Spinner> spinner_;
};

}  // namespace

// Joins the observer and the session renewal to the generic wait. relogin is declared before
// spinner, which refers to it, and both live until the wait returns.
Result<Media> wait_media_downloaded(session::CliSession& s, const std::string& media_id,
                                    std::string_view waiting_message, std::string_view progress_label,
                                    double timeout_seconds) {
    DownloadRelogin relogin(s);
    DownloadSpinner spinner(waiting_message, progress_label, timeout_seconds, relogin);
    // usable_seconds turns a negative or not-a-number timeout into 0 and caps infinity at 1e9,
    // which keeps the deadline representable.
    const vornavdi::WaitOptions options{
        .timeout = usable_seconds(timeout_seconds), .poll = kPollSeconds, .relogin = &relogin};
    // whole_media turns a list with a missing source into an error; otherwise a media from that
    // source would look as if it had disappeared.
    return vornavdi::wait_media_downloaded(
        [&] { return vornavdi::whole_media(s.once([](const vornavdi::ApiClient& c) { return c.get_media(); })); },
        s.wait_clock(), media_id, options, spinner);
}

// Chooses the advice by whether bytes had moved. Progress "37%" means the transfer broke part-way,
// so a retry is suggested; absent, blank, "0" or "0%" means it never began, which points to the
// server side.
std::string explain_media_failure(const Media& m) {
    const std::string head = fmt::format("media '{}' download failed (status: {})", ui::one_line(m.name),
                                         ui::one_line(m.status && !m.status->empty() ? *m.status : std::string("?")));
    const std::string_view progress = m.progress ? util::trim_unicode_space(*m.progress) : std::string_view();
    const bool started = !progress.empty() && progress != "0" && progress != "0%";
    if (started) return fmt::format("{}. It had started, so the transfer broke part-way — retrying may work.", head);
    return head +
           ", with no bytes transferred.\nVornaVDI records no reason, but a failure at 0 bytes usually means the "
           "deployment's downloader refused the job outright rather than anything being wrong with the URL.\nCheck "
           "by adding any known-good ISO URL in the web UI's Media tab: if that fails too, it is server-side and an "
           "administrator has to look at it.";
}

// Takes the list by value, so a caller can move it in and it is trimmed in place, keeping its
// order. Filter "UBU" keeps "Ubuntu 24".
std::vector<Media> filter_media(std::vector<Media> media, const std::optional<std::string>& filter) {
    if (!filter || filter->empty()) return media;
    const std::string needle = util::lowercase(*filter);
    std::erase_if(media, [&](const Media& m) { return util::lowercase(m.name).find(needle) == std::string::npos; });
    return media;
}

}  // namespace media
}  // namespace vorna::cli
