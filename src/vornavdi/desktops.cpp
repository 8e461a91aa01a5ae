// The desktop endpoints, and the answer readers that other endpoint families share.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {

constexpr std::string_view LOG_TARGET = "vorna::vornavdi";

// Only `id` is escaped. `tail` is appended as it is, with its own leading "/" or "?", so it has to
// be a fixed text and not caller input.
std::string desktop_path(std::string_view id, std::string_view tail = {}) {
    return fmt::format("{}/item/desktop/{}{}", API_PREFIX, segment(id), tail);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The platform's ways of saying that a desktop needs a booking before it starts.
bool is_booking_refusal(const Error& e) {
    if (!e.is(Error::Kind::Http)) return false;
    std::string lower = e.text();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The status alone does not decide: a 428 must also mention a booking, and a 500 counts with
    // one exact phrase only. The needles have to be lower case, since the text was lowered first.
    if (e.status() == 428) {
        return contains(lower, "booking") || contains(lower, "not_booked") || contains(lower, "current_plan");
    }
    return e.status() == 500 && contains(lower, "no booking found");
}

// As a double, the largest int64 rounds up to 2^63, one past the range, so the upper test must be
// >=: casting 2^63 itself would be undefined. NaN is taken out first because it fails both
// comparisons and would reach the cast.
std::int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    if (v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(v);  // truncates toward zero
}

// Scaling comes before the cut to an integer, so 1.5 with a factor of 1024 gives 1536. True counts
// as one unit and false as 0; null, strings and containers give nullopt.
std::optional<std::int64_t> scaled_number(const Json& v, double factor) {
    if (v.is_boolean()) return v.get<bool>() ? saturate(factor) : 0;
    if (v.is_number()) return saturate(v.get<double>() * factor);
    return std::nullopt;
}

// The caller must have checked that the answer holds a value. Any other JSON shape becomes an
// empty object, so callers can look up members without testing the type.
Json object_or_empty(Result<Json> answer) {
    if (answer->is_object()) return std::move(*answer);
    return Json::object();
}

}  // namespace

// The first key that holds an array wins, even an empty array; a key of another type is passed
// over. No match gives an empty list, which looks the same as a platform with nothing to list.
std::vector<Json> list_from_answer(const Json& answer, std::string_view label) {
    if (answer.is_array()) return answer.get<std::vector<Json>>();
    if (answer.is_object()) {
        for (std::string_view key : {label, std::string_view("rows"), std::string_view("items")}) {
            auto it = answer.find(std::string(key));
            if (it != answer.end() && it->is_array()) return it->get<std::vector<Json>>();
        }
    }
    return {};
}

// "status" wins over "state". With neither as a string the result is empty, which `start_desktop`
// and `stop_desktop` still return as a success.
std::string status_field(const Json& answer) {
    if (!answer.is_object()) return {};
    for (const char* key : {"status", "state"}) {
        auto it = answer.find(key);
        if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// "vcpus" is looked up only when "vcpu" is absent, not when it holds something unreadable. Memory
// goes from gigabytes to megabytes, so 4 becomes 4096.
VcpusMemory read_vcpus_memory(const Json& value) {
    VcpusMemory out;
    if (!value.is_object()) return out;
    auto cpu = value.find("vcpu");
    if (cpu == value.end()) cpu = value.find("vcpus");
    if (cpu != value.end()) out.vcpus = scaled_number(*cpu, 1.0);
    if (auto mem = value.find("memory"); mem != value.end()) out.memory_mb = scaled_number(*mem, 1024.0);
    return out;
}

Result<std::vector<Desktop>> ApiClient::get_desktops(const std::optional<std::string>& name) const {
    auto answer = request("GET", fmt::format("{}/item/user/desktops", API_PREFIX));
    if (!answer) return fail(std::move(answer.error()));
    std::vector<Desktop> desktops;
    for (const Json& item : list_from_answer(*answer, "desktops")) desktops.push_back(Desktop::from_json(item));
    // Desktops of equal name keep the platform's order. The filter below compares names exactly,
    // so it can leave none or several, and `id_by_name` depends on seeing every match.
    std::stable_sort(desktops.begin(), desktops.end(),
                     [](const Desktop& a, const Desktop& b) { return a.name < b.name; });
    if (name) std::erase_if(desktops, [&](const Desktop& d) { return d.name != *name; });
    return desktops;
}

Result<std::string> ApiClient::start_desktop(std::string_view desktop_id) const {
    auto answer = request("PUT", desktop_path(desktop_id, "/start"));
    if (!answer) {
        // This test must come before the general return, or a booking refusal would reach the
        // caller as a plain HTTP error.
        if (is_booking_refusal(answer.error())) return fail(Error::booking_required(std::string(desktop_id)));
        return fail(std::move(answer.error()));
    }
    return status_field(*answer);
}

Result<std::string> ApiClient::stop_desktop(std::string_view desktop_id, bool force) const {
    auto answer = request("PUT", desktop_path(desktop_id, force ? "/force-stop" : "/stop"));
    if (!answer) return fail(std::move(answer.error()));
    return status_field(*answer);
}

Status ApiClient::delete_desktop(std::string_view desktop_id) const {
    log::debug(LOG_TARGET, "Deleting desktop: {}", desktop_id);
    auto answer = request("DELETE", desktop_path(desktop_id));
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Status ApiClient::delete_desktop_permanent(std::string_view desktop_id) const {
    log::debug(LOG_TARGET, "Permanently deleting desktop: {}", desktop_id);
    auto answer = request("DELETE", desktop_path(desktop_id, "?permanent=true"));
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Result<Json> ApiClient::get_domain_info(std::string_view desktop_id) const {
    auto answer = request("GET", desktop_path(desktop_id, "/get-info"));
    if (!answer) return fail(std::move(answer.error()));
    return object_or_empty(std::move(answer));
}

Result<Json> ApiClient::get_template_details(std::string_view template_id) const {
    auto answer = request("GET", fmt::format("{}/item/template/{}/get-details", API_PREFIX, segment(template_id)));
    if (!answer) return fail(std::move(answer.error()));
    return object_or_empty(std::move(answer));
}

// Asks for each distinct template once, so ten desktops from two templates cost two requests. A
// failed request is not reported: the desktops of that template keep the values they had.
void ApiClient::get_template_hardware(std::vector<Desktop>& desktops) const {
    std::set<std::string> ids;  // ascending byte order, each once
    for (const Desktop& d : desktops) {
        if (d.template_id && !d.template_id->empty()) ids.insert(*d.template_id);
    }
    for (const std::string& id : ids) {
        auto details = get_template_details(id);
        if (!details || details->empty()) continue;  // a template without details adds nothing
        const VcpusMemory hw = read_vcpus_memory(*details);
        for (Desktop& d : desktops) {
            // A desktop without a template id compares unequal to any id, so it is skipped here as
            // well.
            if (d.template_id != id) continue;
            if (hw.vcpus) d.vcpus = hw.vcpus;
            if (hw.memory_mb) d.memory_mb = hw.memory_mb;
        }
    }
}

}  // namespace vorna::vornavdi
