// Desktops that boot an installer ISO from the media library on a blank disk.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {

// How long a desktop made with a seed image may take to stop before its images
// are set once more.
constexpr double STOP_TIMEOUT_SECONDS = 120;
constexpr double STOP_POLL_SECONDS = 2;

// The id `parse_desktop_answer` gives a desktop whose answer named none.
constexpr std::string_view NO_ID = "unknown";

bool has_seed(const FromMediaRequest& r) { return r.seed_media_id && !r.seed_media_id->empty(); }

// The platform accepted the creation without naming the desktop: find it by its
// name, so that the wait and the edit act on the desktop just made. Anything but
// exactly one desktop of that name is an error, since the edit must not land on
// another desktop.
Result<std::string> id_by_name(const ApiClient& client, const std::string& name) {
    auto named = client.get_desktops(name);
    if (!named) return fail(std::move(named.error()));
    if (named->size() == 1 && !named->front().id.empty() && named->front().id != NO_ID) return named->front().id;
    const char* why = named->empty() ? "no desktop of that name is listed"
                                     : "several desktops of that name are listed";
    return fail(Error::other(fmt::format(
        "The platform created desktop '{}' without giving its id, and {}: the seed image was not attached", name,
        why)));
}

}  // namespace

Json from_media_body(const FromMediaRequest& r) {
    Json isos = Json::array({{{"id", r.media_id}}});
    if (has_seed(r)) isos.push_back({{"id", *r.seed_media_id}});
    std::int64_t memory_gb = r.memory_mb >> 10;  // arithmetic shift: rounds toward minus infinity
    if (memory_gb < 1) memory_gb = 1;
    Json hardware{{"boot_order", Json::array({"iso"})},
                  {"disk_bus", r.disk_bus},
                  {"disk_size", r.disk_gb},
                  {"interfaces", Json::array({"default", "wireguard"})},
                  {"isos", std::move(isos)},
                  {"memory", memory_gb},
                  {"vcpus", r.vcpus},
                  {"videos", Json::array({"default"})},
                  {"reservables", {{"vgpus", nullptr}}}};
    return Json{{"media_id", r.media_id},
                {"kind", "iso"},
                {"os_template", r.xml_id.value_or("")},
                {"name", r.name},
                {"description", r.description.value_or("")},
                {"guest_properties", default_guest_properties()},
                {"hardware", std::move(hardware)},
                {"image", {{"id", "default.png"}, {"type", "stock"}}}};
}

Result<Desktop> ApiClient::create_desktop_from_media(const FromMediaRequest& r) const {
    std::optional<Desktop> created;
    return create_desktop_from_media(r, created);
}

Result<Desktop> ApiClient::create_desktop_from_media(const FromMediaRequest& r, std::optional<Desktop>& created) const {
    if (!created) {
        const std::string path = fmt::format("{}/item/desktop/from-media", API_PREFIX);
        const Json body = from_media_body(r);
        auto answer = request("POST", path, &body);
        if (!answer) return fail(std::move(answer.error()));
        auto made = parse_desktop_answer(*answer, r.name, r.description, std::nullopt, path);
        if (!made) return made;
        created = std::move(*made);
    }
    Result<Desktop> desktop = *created;
    if (!has_seed(r)) return desktop;

    if (desktop->id.empty() || desktop->id == NO_ID) {
        auto id = id_by_name(*this, r.name);
        if (!id) return fail(std::move(id.error()));
        desktop->id = *id;
        created->id = std::move(*id);
    }
    auto stopped = wait_desktop(desktop->id, "Stopped", STOP_TIMEOUT_SECONDS, STOP_POLL_SECONDS);
    if (!stopped) return fail(std::move(stopped.error()));
    // The names only label the references: a medium missing from a partial list is
    // named by its id.
    auto library = get_media();
    if (!library) return fail(std::move(library.error()));
    const std::vector<Media>& media = library->media;
    const Json edit{{"hardware",
                     {{"isos", Json::array({media_ref(media, r.media_id), media_ref(media, *r.seed_media_id)})},
                      {"boot_order", Json::array({"iso"})}}}};
    auto edited = update_desktop_config(desktop->id, edit);
    if (!edited) return fail(std::move(edited.error()));
    return desktop;
}

}  // namespace vorna::vornavdi
