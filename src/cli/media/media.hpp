// The media library from the command line: registering a download, following it to
// its end, and the texts that explain a failed one. The media commands and the
// template helpers that need an ISO in the library share these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "types/types.hpp"

namespace vorna::cli::media {

// Where a media's download stands, by its status lower-cased: exactly "downloaded"
// is complete, a status containing "failed" has failed (it will not finish), and
// anything else, an absent status too, is still under way.
enum class DownloadState { Complete, Failed, Running };
DownloadState download_state(const Media& media);

// What a command does with the media library: shows what the platform could list,
// or looks a media up in it, where a list that lacks one of its sources would read
// as "not there" (vornavdi::MediaLibrary).
enum class MediaUse { Show, Lookup };

// The media library, or Exit{1} once "Failed to fetch media: …" has been printed. For
// a lookup, a list that lacks a source fails so; shown, it comes with a note saying
// which part is missing.
std::variant<std::vector<Media>, Exit> fetch_media(session::CliSession& s, MediaUse use);

// Asks the platform to download `url` under `name` and finds the new media: its id,
// or Exit{1} once the failure has been reported.
std::variant<std::string, Exit> register_media(session::CliSession& s, const std::string& name,
                                               const std::string& url, const std::string& description);

// Follows a download with a spinner until it is complete, failed or gone, or until
// `timeout_seconds` have passed (the media is read at least once), polling on the
// session's wait clock. Only the failure line is printed, and for a failed download
// how to clear it (the failed media stays, and every run would find it again); the
// error's message is left to the caller.
Result<Media> wait_media_downloaded(session::CliSession& s, const std::string& media_id,
                                    std::string_view waiting_message, std::string_view progress_label,
                                    double timeout_seconds);

// Why a download failed, and what to try.
std::string explain_media_failure(const Media& media);

// The media whose lower-cased name contains the lower-cased filter; all of them
// without a filter or with an empty one.
std::vector<Media> filter_media(std::vector<Media> media, const std::optional<std::string>& filter);

}  // namespace vorna::cli::media
