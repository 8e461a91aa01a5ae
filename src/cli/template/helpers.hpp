// The platform steps every way of making a template shares: an installer or seed
// ISO made present in the media library (reused, waited for, or registered), the
// platform's install profile for a distribution and release, and the promotion of
// an installed desktop once its disk is ready. Each step reports itself with the
// usual ✓ and ✗ lines; a step that has printed its failure gives Exit{1}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "profile/profile.hpp"
#include "types/types.hpp"

namespace vorna::cli::template_ {

// The file name without a final ".iso" or ".ISO" (only these two spellings).
std::string strip_iso_suffix(std::string_view file_name);

// A media made present for a run, and whether this run registered it: a command
// deletes at its end only what it registered, never a media that was there before.
struct EnsuredMedia {
    Media media;
    bool registered = false;
};

// Whether the media must stay at the end of a run because the run did not register
// it; then a line says so, with the command's word ("build", "import"...) and how to
// remove the media.
bool keep_found_media(const EnsuredMedia& m, std::string_view command);

// What a media the run looks for holds. An installer found under its name is the
// image the run needs whatever mirror it came from; a seed is its URL's content, so a
// seed found under its name from another URL is not the run's seed.
enum class MediaRole { Installer, Seed };

// The ISO at `url` as a downloaded media named `name`: an existing one (looked up
// under the name without ".iso", then with it) is reused when downloaded and waited
// for in any other state (a failed download is reported by the wait at once). A
// missing one is registered and waited for. A found media is never deleted or
// replaced. For a seed (`role`), one whose record says it came from another URL stops
// the run (Exit{1}) with how to delete it; a record that does not say is reused.
// Errors of the wait come back unprinted.
Result<std::variant<EnsuredMedia, Exit>> ensure_iso_media(session::CliSession& s, const std::string& name,
                                                          const std::string& url, const std::string& description,
                                                          double timeout_seconds,
                                                          MediaRole role = MediaRole::Installer);

// The names ensure_iso_media looks `name` up by, in order: without a final ".iso"
// (in any case), then with ".iso".
std::vector<std::string> iso_media_names(std::string_view name);

// The one name ensure_seed_media looks a template's seed up by: "{template}-seed".
std::string seed_media_name(std::string_view template_name);

// The same refusal of a seed from another URL, made on the whole media list (the
// caller holds it) before the run registers or creates anything, its installer
// included: Exit{1} when the first media found under `names`, in their order (the
// names the run's own lookup uses), says it came from another URL. Nothing is
// printed otherwise.
std::optional<Exit> refuse_other_seed_first(const std::vector<Media>& library, const std::vector<std::string>& names,
                                            const std::string& url);

// The seed ISO at `url` as the downloaded media seed_media_name(template), found,
// reused, waited for or refused as ensure_iso_media does for a seed.
Result<std::variant<EnsuredMedia, Exit>> ensure_seed_media(session::CliSession& s, const std::string& template_name,
                                                           const std::string& url);

// The id of the platform's install profile that fits the distribution and release
// (a fallback is named as the closest available), or Exit{1} when none does.
std::variant<std::string, Exit> resolve_install_profile(session::CliSession& s, profile::Distro distro,
                                                        std::string_view release);

// Checks that the desktop's disk is in the ready storage, then promotes it; the new
// template's id. A definite "not ready" promotes nothing (Exit{1}); a check that
// cannot be made promotes anyway.
std::variant<std::string, Exit> promote_with_disk_check(session::CliSession& s, const Desktop& desktop,
                                                        const std::string& template_name,
                                                        const std::optional<std::string>& description, bool enabled);

}  // namespace vorna::cli::template_
