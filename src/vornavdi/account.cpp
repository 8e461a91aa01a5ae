// Bookings (a desktop with a virtual GPU starts only inside one) and the
// account's long-lived API key.
#include <date/date.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {

using std::chrono::seconds;
using Seconds = std::chrono::sys_seconds;

// "%Y-%m-%dT%H:%M%z" in UTC: seconds and fractions cut off.
std::string booking_time(Seconds t) {
    // Flooring drops the partial minute and the UTC time point makes the offset zero, so 10:15:59
    // is written as 10:15+0000.
    return date::format("%Y-%m-%dT%H:%M%z", std::chrono::floor<std::chrono::minutes>(t));
}

// The four-digit years that the booking format can write.
bool writable(Seconds t) {
    // The range is half-open: the first instant of year 1 is accepted, and so is the last second
    // of year 9999, but not the first second of year 10000.
    static const Seconds first{date::sys_days{date::year{1} / 1 / 1}};
    static const Seconds past_last{date::sys_days{date::year{10000} / 1 / 1}};
    return t >= first && t < past_last;
}

}  // namespace

Result<Json> booking_body(std::string_view desktop_id, seconds length, DateTime now) {
    const Seconds start = std::chrono::floor<seconds>(now);
    std::int64_t end_count = 0;
    // The end is added on the raw 64-bit counts because signed overflow in ordinary chrono
    // arithmetic is undefined. The order of the tests matters: end_count is looked at only once
    // the sum is known to fit, and booking_time below runs only on times that passed writable.
    if (__builtin_add_overflow(start.time_since_epoch().count(), length.count(), &end_count) ||
        !writable(Seconds{seconds{end_count}}) || !writable(start)) {
        return fail(Error::other(
            fmt::format("A booking of {} seconds from now ends outside the dates the platform can take",
                        length.count())));
    }
    // Both ends are cut to the minute separately, so the written span can differ from length by
    // less than a minute: 90 seconds from 10:15:40 ends at 10:17:10 and is sent as 10:15 to 10:17.
    return Json{{"start", booking_time(start)},
                {"end", booking_time(Seconds{seconds{end_count}})},
                {"element_type", "desktop"},
                {"element_id", desktop_id},
                {"now", true}};
}

Result<std::string> ApiClient::book_desktop_now(std::string_view desktop_id, seconds length) const {
    return book_desktop_at(desktop_id, length, types::now_utc());
}

Result<std::string> ApiClient::book_desktop_at(std::string_view desktop_id, seconds length, DateTime now) const {
    auto body = booking_body(desktop_id, length, now);
    if (!body) return fail(std::move(body.error()));
    auto answer = request("POST", fmt::format("{}/item/booking/event", API_PREFIX), &*body);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->is_object()) {
        auto id = answer->find("id");
        if (id != answer->end() && id->is_string()) return id->get<std::string>();
    }
    // The platform accepted the booking but gave no string id. That still counts as success, so
    // callers must not read an empty id as a failed booking.
    return std::string();
}

Result<std::string> ApiClient::generate_api_key(std::uint32_t minutes) const {
    const Json body = {{"expiration_minutes", minutes}};
    auto answer = request("PUT", "/authentication/api-key", &body);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->is_object()) {
        auto key = answer->find("api_key");
        if (key != answer->end() && key->is_string()) return key->get<std::string>();
    }
    // Here a missing key is an error, unlike a missing booking id, because the key is the whole
    // result. The 500 is set here and is not the status the server sent.
    return fail(Error::http(500, "The API key endpoint answered without an api_key"));
}

Result<ApiKeyStatus> ApiClient::get_api_key_status() const {
    auto answer = request("GET", fmt::format("{}/item/user/get-api-key", API_PREFIX));
    if (!answer) return fail(std::move(answer.error()));
    return ApiKeyStatus::from_json(*answer);
}

Status ApiClient::expire_api_key() const {
    auto answer = request("DELETE", fmt::format("{}/item/user/expire-api-key", API_PREFIX));
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Result<Json> ApiClient::get_allowed_hardware() const {
    return request("GET", fmt::format("{}/item/user/get-allowed-hardware", API_PREFIX));
}

}  // namespace vorna::vornavdi
