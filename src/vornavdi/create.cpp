// Creating a desktop from a template: one POST that spells out the whole
// definition, and the reading of the platform's several answer shapes.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/settings.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {

constexpr std::string_view DEFAULT_GUEST_USER = "user";

// An empty string is returned as it stands, and only a missing member or one of another type gives
// nullopt. A caller that needs text therefore tests for emptiness itself, as the id check below
// does.
std::optional<std::string> string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The template's own guest properties when it has a non-empty object of them; a
// template that cannot be read gives the defaults, never a failed creation.
Json template_guest_properties(const ApiClient& client, std::string_view template_id) {
    auto definition = client.get_domain_info(template_id);
    if (definition && definition->is_object()) {
        auto it = definition->find("guest_properties");
        if (it != definition->end() && it->is_object() && !it->empty()) return *it;
    }
    return default_guest_properties();
}

// Memory is counted in gigabytes here: `read_vcpus_memory` multiplies the member of that name by
// 1024 to get megabytes, so 4 means 4096 MB. None of these values come from the template.
Json starting_hardware() {
    return Json{{"boot_order", Json::array({"disk"})},
                {"disk_bus", "default"},
                {"interfaces", Json::array({"default", "wireguard"})},
                {"isos", Json::array()},
                {"floppies", Json::array()},
                {"memory", 4},
                {"vcpus", 2},
                {"videos", Json::array({"default"})}};
}

}  // namespace

// Edits fall back on these properties too, and desktops made from media start with them, so a
// change here reaches all three paths. Each viewer is entered with null options, as in
// "browser_vnc": {"options": null}.
Json default_guest_properties() {
    Json viewers = Json::object();
    for (const char* viewer : {"browser_rdp", "browser_vnc", "file_rdpgw", "file_spice"}) {
        viewers[viewer] = Json{{"options", nullptr}};
    }
    return Json{{"credentials", {{"username", DEFAULT_GUEST_USER}, {"password", settings::guest_password()}}},
                {"fullscreen", false},
                {"viewers", std::move(viewers)}};
}

// Tries three shapes in turn: an id at the top level, an object under a wrapper key, then no id at
// all. Only an answer that is not an object is an error. With a top-level id or none, the name,
// description and template id are the caller's, not the answer's.
Result<Desktop> parse_desktop_answer(const Json& answer, std::string_view name,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& template_id, std::string_view path) {
    if (!answer.is_object()) return fail(Error::http(500, fmt::format("Invalid response format from {}", path)));

    if (auto id = string_member(answer, "id"); id && !id->empty()) {
        Desktop d;
        d.id = std::move(*id);
        d.name = std::string(name);
        d.state = string_member(answer, "state").value_or("Creating");
        d.description = description;
        d.template_id = template_id;
        d.ip = string_member(answer, "ip");
        d.os = string_member(answer, "os");
        return d;
    }
    for (const char* wrapper : {"desktop", "result", "data"}) {
        auto it = answer.find(wrapper);
        if (it == answer.end() || !it->is_object()) continue;
        auto id = it->find("id");
        // A wrapped desktop is read whole from the answer, so the caller's values are not used. A
        // wrapper without a set id is passed over and the next one tried.
        if (id != it->end() && is_set(&*id)) return Desktop::from_json(*it);
    }
    // The platform accepted the request but named no id.
    Desktop d;
    // `create_desktop_from_media` compares ids with this exact word to learn that it must find the
    // desktop by name, so the two must change together.
    d.id = "unknown";
    d.name = std::string(name);
    d.state = "Creating";
    d.description = description;
    d.template_id = template_id;
    return d;
}

Result<Desktop> ApiClient::create_desktop(std::string_view template_id, std::string_view name,
                                          const std::optional<std::string>& description) const {
    // A missing description is sent as an empty string, while `parse_desktop_answer` gets the
    // optional itself and can keep it absent in the result.
    const Json body = {
        {"template_id", template_id},
        {"name", name},
        {"description", description.value_or("")},
        {"persistent", true},
        {"guest_properties", template_guest_properties(*this, template_id)},
        {"hardware", starting_hardware()},
        {"reservables", {{"vgpus", nullptr}}},
        {"image", {{"id", "default.png"}, {"type", "stock"}}},
    };
    const std::string path = fmt::format("{}/item/desktop", API_PREFIX);
    auto answer = request("POST", path, &body);
    if (!answer) return fail(std::move(answer.error()));
    return parse_desktop_answer(*answer, name, description, std::string(template_id), path);
}

}  // namespace vorna::vornavdi
