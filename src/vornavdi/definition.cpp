// Editing a desktop's definition. The platform's edit endpoint takes the whole
// editable definition, never a patch, so every edit reads the current one,
// reduces it to what the endpoint takes and merges the caller's change over it.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

Json set_or(const Json* value, Json fallback) { return is_set(value) ? *value : std::move(fallback); }

// An ISO or floppy entry: its id and name only.
Json iso_entry(const Json& element) {
    if (!element.is_object()) return element;
    const Json* id = member(element, "id");
    return Json{{"id", id != nullptr ? *id : Json(nullptr)}, {"name", set_or(member(element, "name"), "")}};
}

Json interface_id(const Json& element) {
    if (!element.is_object()) return element;
    const Json* id = member(element, "id");
    return id != nullptr ? *id : Json(nullptr);
}

template <class Reduce>
Json reduce_list(const Json& list, Reduce reduce) {
    if (!list.is_array()) return list;
    Json out = Json::array();
    for (const Json& element : list) out.push_back(reduce(element));
    return out;
}

// The six members the edit endpoint takes, from the current definition.
Json edit_body(const Json& current) {
    const Json* reservables = member(current, "reservables");
    const Json* image = member(current, "image");
    const Json* hardware = member(current, "hardware");
    return Json{
        {"name", set_or(member(current, "name"), "")},
        {"description", set_or(member(current, "description"), "")},
        {"guest_properties", set_or(member(current, "guest_properties"), default_guest_properties())},
        {"hardware", hardware != nullptr ? hardware_patch(*hardware) : Json::object()},
        {"reservables", set_or(reservables, Json{{"vgpus", nullptr}})},
        {"image", image != nullptr ? *image : Json(nullptr)},
    };
}

// One level deep: an object member of both sides takes the partial's members;
// anything else is replaced where it stands or appended.
void merge_partial(Json& body, const Json& partial) {
    if (!partial.is_object()) return;
    for (const auto& [name, value] : partial.items()) {
        auto it = body.find(name);
        if (it != body.end() && it->is_object() && value.is_object()) {
            for (const auto& [inner, inner_value] : value.items()) (*it)[inner] = inner_value;
        } else {
            body[name] = value;
        }
    }
}

}  // namespace

bool is_set(const Json* value) { return value != nullptr && types::json_truth(*value); }

Json hardware_patch(const Json& hardware) {
    Json out = Json::object();
    if (!hardware.is_object()) return out;
    for (const auto& [name, value] : hardware.items()) {
        if (name == "interfaces") {
            out[name] = reduce_list(value, interface_id);
        } else if (name == "isos" || name == "floppies") {
            out[name] = reduce_list(value, iso_entry);
        } else if (name == "vcpus" || name == "memory" || name == "videos" || name == "boot_order" ||
                   name == "disk_bus") {
            out[name] = value;
        }
    }
    return out;
}

Status ApiClient::update_desktop_config(std::string_view desktop_id, const Json& partial) const {
    auto current = get_domain_info(desktop_id);
    if (!current) return fail(std::move(current.error()));
    Json body = edit_body(*current);
    merge_partial(body, partial);
    auto answer = request("PUT", fmt::format("{}/item/desktop/{}/edit", API_PREFIX, segment(desktop_id)), &body);
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Status ApiClient::detach_media_from_desktop(std::string_view desktop_id) const {
    const Json partial = {
        {"hardware", {{"boot_order", Json::array({"disk"})}, {"isos", Json::array()}, {"floppies", Json::array()}}}};
    return update_desktop_config(desktop_id, partial);
}

Status ApiClient::update_desktop_reservables(std::string_view desktop_id,
                                             const std::optional<std::vector<std::string>>& vgpus) const {
    Json list = vgpus ? Json(*vgpus) : Json(nullptr);
    return update_desktop_config(desktop_id, Json{{"reservables", {{"vgpus", std::move(list)}}}});
}

}  // namespace vorna::vornavdi
