// The template endpoints, and the sharing object of items this system creates.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::vornavdi {

namespace {

constexpr std::string_view LOG_TARGET = "vorna::vornavdi";

// The member when the answer is an object that has it and the value is truthy.
const Json* truthy_member(const Json& answer, const char* key) {
    // An answer that is an array, a string or null has no members to look up, so it counts as
    // lacking the key.
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    if (it == answer.end() || !types::json_truth(*it)) return nullptr;
    // The pointer leads into the answer itself, so the caller keeps the answer alive while using
    // it.
    return &*it;
}

}  // namespace

Json private_allowed() {
    return Json{{"groups", false}, {"users", false}, {"categories", false}, {"roles", false}};
}

Result<std::vector<Template>> ApiClient::get_templates(const std::optional<std::string>& category_id) const {
    auto answer = request("GET", fmt::format("{}/items/templates/allowed/all", API_PREFIX));
    if (!answer) return fail(std::move(answer.error()));
    std::vector<Template> templates;
    for (const Json& item : list_from_answer(*answer, "templates")) templates.push_back(Template::from_json(item));
    // An empty category id means no filter, the same as none given.
    if (category_id && !category_id->empty()) {
        std::erase_if(templates, [&](const Template& t) { return t.category != *category_id; });
    }
    sort_by_lower_name(templates);
    return templates;
}

Result<std::string> ApiClient::promote_to_template(std::string_view desktop_id, std::string_view name,
                                                   const std::optional<std::string>& description,
                                                   bool enabled) const {
    // A missing description goes out as an empty string, while the image is an explicit null.
    const Json body{{"desktop_id", desktop_id},
                    {"name", name},
                    {"description", description.value_or("")},
                    {"allowed", private_allowed()},
                    {"enabled", enabled},
                    {"image", nullptr}};
    auto answer = request("POST", fmt::format("{}/item/template", API_PREFIX), &body);
    if (!answer) return fail(std::move(answer.error()));
    // The fallback is tried only when "id" is absent or falsy. A truthy "id" that is not a string,
    // such as 7, is not replaced by "template_id" and ends in the error below.
    const Json* id = truthy_member(*answer, "id");
    if (id == nullptr) id = truthy_member(*answer, "template_id");
    if (id != nullptr && id->is_string()) return id->get<std::string>();
    // The platform has already accepted the request at this point, so a caller that repeats the
    // call after this error posts the template a second time.
    return fail(Error::other(
        fmt::format("POST {}/item/template returned no id field: {}", API_PREFIX, util::dump_compact(*answer))));
}

Status ApiClient::delete_template(std::string_view template_id) const {
    log::debug(LOG_TARGET, "Deleting template: {}", template_id);
    // The answer's body is not looked at: whatever request does not report as an error counts as
    // deleted.
    auto answer = request("DELETE", fmt::format("{}/item/template/{}", API_PREFIX, segment(template_id)));
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

}  // namespace vorna::vornavdi
