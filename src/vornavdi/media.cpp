// The media library endpoints, install profiles and ready disks.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "util/log.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::vornavdi {

namespace {

constexpr std::string_view LOG_TARGET = "vorna::vornavdi";

// `tail` follows API_PREFIX in the path, and `owned` is passed to `Media::from_json` for the media
// of that source.
struct MediaSource {
    const char* tail;
    bool owned;
};
// Own media first, so that a medium that is also shared is listed as owned.
constexpr MediaSource MEDIA_SOURCES[] = {{"/items/media", true}, {"/items/media/get-shared", false}};

}  // namespace

// A medium that is not in the list gets its id as its name, so the reference has both members even
// when the list is partial.
Json media_ref(const std::vector<Media>& media, std::string_view media_id) {
    for (const Media& m : media) {
        if (m.id == media_id) return Json{{"id", media_id}, {"name", m.name}};
    }
    return Json{{"id", media_id}, {"name", media_id}};
}

// A success may still be partial: `missing` then holds the error of a source that failed. Callers
// that need the full list pass the result through `whole_media`.
Result<MediaLibrary> ApiClient::get_media() const {
    MediaLibrary library;
    std::set<std::string> seen;
    std::vector<std::string> notes;
    bool answered = false;
    for (const MediaSource& source : MEDIA_SOURCES) {
        const std::string path = fmt::format("{}{}", API_PREFIX, source.tail);
        auto answer = request("GET", path);
        if (!answer) {
            const Error& e = answer.error();
            // A refused token must reach the re-login rule; only other HTTP
            // refusals leave the decision to the other source. A 404 is a source
            // this deployment does not have; any other status leaves the list
            // without what the source holds, which the result says.
            if (!e.is(Error::Kind::Http) || e.status() == 401) return fail(std::move(answer.error()));
            notes.push_back(fmt::format("{} ({})", path, e.status()));
            // Only the first shortfall is kept. Own media answering 200 and shared media 503 give
            // a list with `missing` set to the 503; had the shared source answered 404, the list
            // would count as complete.
            if (e.status() != 404 && !library.missing) {
                library.missing = Error::http(e.status(), fmt::format("the media list is incomplete: {}", e.text()));
            }
            continue;
        }
        answered = true;
        for (const Json& item : list_from_answer(*answer, "media")) {
            Media m = Media::from_json(item, source.owned);
            // `insert` reports false for an id already listed, so the entry from the earlier
            // source stays. That is how the order of MEDIA_SOURCES settles `owned`.
            if (m.id.empty() || !seen.insert(m.id).second) continue;
            library.media.push_back(std::move(m));
        }
    }
    // Reached when both sources gave an HTTP refusal; an empty list from a source that answered is
    // a success. The error is a 404 whatever the statuses were, and the notes carry the real ones.
    if (!answered) {
        return fail(Error::http(
            404, fmt::format("Unable to fetch media from any known endpoint. Tried: {}", fmt::join(notes, ", "))));
    }
    sort_by_lower_name(library.media);
    return library;
}

Result<std::vector<Media>> whole_media(Result<MediaLibrary> library) {
    if (!library) return fail(std::move(library.error()));
    if (library->missing) return fail(std::move(*library->missing));
    return std::move(library->media);
}

// An empty optional means that the full list was read and has no such name. A partial list is an
// error instead, because it cannot prove a medium absent. The match is exact, and among equal
// names the first in sorted order is taken.
Result<std::optional<Media>> ApiClient::find_media_by_name(std::string_view name) const {
    auto media = whole_media(get_media());
    if (!media) return fail(std::move(media.error()));
    for (Media& m : *media) {
        if (m.name == name) return std::optional<Media>(std::move(m));
    }
    return std::optional<Media>();
}

// Success means only that the request was accepted. The answer is not read, so a caller that needs
// the new medium's id has to look it up, for example with `find_media_by_name`.
Status ApiClient::add_media_from_url(std::string_view name, std::string_view url,
                                     const std::optional<std::string>& description) const {
    const Json body{{"name", name},
                    {"description", description.value_or("")},
                    {"allowed", private_allowed()},
                    {"kind", "iso"},
                    {"url", url},
                    {"hypervisors_pools", Json::array({"default"})}};
    auto answer = request("POST", fmt::format("{}/item/media", API_PREFIX), &body);
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Status ApiClient::delete_media(std::string_view media_id) const {
    log::debug(LOG_TARGET, "Deleting media: {}", media_id);
    auto answer = request("DELETE", fmt::format("{}/item/media/{}", API_PREFIX, segment(media_id)));
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Result<std::vector<InstallProfile>> ApiClient::get_media_installs() const {
    auto answer = request("GET", fmt::format("{}/items/media/installs", API_PREFIX));
    if (!answer) return fail(std::move(answer.error()));
    std::vector<InstallProfile> profiles;
    for (const Json& item : list_from_answer(*answer, "installs")) {
        InstallProfile p = InstallProfile::from_json(item);
        if (!p.id.empty()) profiles.push_back(std::move(p));
    }
    sort_by_lower_name(profiles);
    return profiles;
}

// Unlike media and install profiles, the disks keep the platform's order, and none is dropped for
// lacking an id.
Result<std::vector<ReadyStorage>> ApiClient::get_ready_storage() const {
    auto answer = request("GET", fmt::format("{}/items/storage/get-ready", API_PREFIX));
    if (!answer) return fail(std::move(answer.error()));
    std::vector<ReadyStorage> disks;
    for (const Json& item : list_from_answer(*answer, "items")) disks.push_back(ReadyStorage::from_json(item));
    return disks;
}

}  // namespace vorna::vornavdi
