// Readers of the platform's JSON records. Every reader takes members by hand with
// a fixed order of preference and a fixed default, so a missing or mistyped member
// never fails a read.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "types/types.hpp"
#include "types/number_text.hpp"
#include "util/unicode.hpp"

namespace vorna {

namespace types::detail {

// Only one sign is taken off, so "+-5" fails at the second sign in the digit loop.
std::optional<std::int64_t> parse_trimmed_i64(std::string_view text) {
    text = util::trim_unicode_space(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const int digit = ch - '0';
        // Accumulate toward the sign so that the most negative value fits.
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        // Each digit is added or subtracted according to the sign: "-12" runs 0, -1, -10, -12.
        // Negating at the end instead would reject -9223372036854775808, whose magnitude does not
        // fit.
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> number_as_i64(const Json& value) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // The unsigned test has to come first, because is_number_integer() is also true for unsigned
    // values and the plain conversion would turn a large one negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // NaN compares false with both bounds below and would reach the cast, which is undefined
        // for it. Infinities need no test of their own, as they saturate.
        if (std::isnan(d)) return std::nullopt;
        // 2^63 is exactly representable; anything at or above it saturates.
        if (d >= 9223372036854775808.0) return max;
        // Exactly -2^63 passes this test and is converted, since it is the smallest value that
        // fits.
        if (d < -9223372036854775808.0) return min;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace types::detail

namespace {

// The member of an object, or null when the value is not an object or lacks it.
const Json* member(const Json& value, const char* name) {
    // The returned pointer refers into the caller's JSON, so it is valid only while that value
    // lives unchanged.
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// A missing member, a mistyped one and an empty string all come out the same here; use json_string
// where the difference matters.
std::string text_or_empty(const Json& value, const char* name) {
    return types::json_string(value, name).value_or(std::string());
}

// The member when it is a string that is not empty.
std::optional<std::string> non_empty_string(const Json& value, const char* name) {
    auto s = types::json_string(value, name);
    if (s && s->empty()) return std::nullopt;
    return s;
}

// A JSON integer that fits a signed 64-bit integer; reals and other values give nothing.
std::optional<std::int64_t> exact_integer(const Json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // Too large a value is dropped here, whereas number_as_i64 saturates it: a hardware figure is
    // left unset rather than shown as a false maximum.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

// Rounds toward negative infinity where "/" rounds toward zero: -1500 by 1024 divides to -1 with a
// remainder, so the result is -2. The divisor must not be zero; the callers pass positive
// constants, which also rules out the overflow of the minimum divided by -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The string elements of an array member, in order; other elements skipped.
std::vector<std::string> string_elements(const Json& value, const char* name, bool keep_empty) {
    std::vector<std::string> out;
    const Json* array = member(value, name);
    if (array == nullptr || !array->is_array()) return out;
    for (const auto& element : *array) {
        // get_ref throws on a type mismatch, so the type has to be checked before it.
        if (!element.is_string()) continue;
        const auto& s = element.get_ref<const std::string&>();
        if (keep_empty || !s.empty()) out.push_back(s);
    }
    return out;
}

}  // namespace

namespace types {

// An empty string counts as present. Callers that chain fallbacks therefore stop at an empty
// member unless they go through non_empty_string.
std::optional<std::string> json_string(const Json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(std::string(name));
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t json_port(const Json* value, std::int64_t fallback) {
    if (value == nullptr) return fallback;
    std::optional<std::int64_t> n;
    if (value->is_string())
        n = detail::parse_trimmed_i64(value->get_ref<const std::string&>());
    else
        n = detail::number_as_i64(*value);
    // Zero is treated like an unreadable port: "2222" and 2222.9 both give 2222, while 0, "abc"
    // and null give the fallback.
    return n && *n != 0 ? *n : fallback;
}

// Works on an image object only; for an image given as a plain string json_string finds nothing,
// and no system is derived.
std::optional<std::string> os_from_image(const Json* value) {
    if (value == nullptr) return std::nullopt;
    auto id = json_string(*value, "id");
    if (!id || !id->starts_with("os_")) return std::nullopt;
    std::string rest = id->substr(3);
    // Cuts at the first dot, or keeps everything when there is none, as find() then returns npos:
    // "os_debian.12" gives "debian". "os_.12" leaves nothing and counts as unknown.
    rest = rest.substr(0, rest.find('.'));
    if (rest.empty()) return std::nullopt;
    return rest;
}

// Truth by emptiness or zero rather than by meaning: the strings "false" and "0" are true because
// they are not empty, and so is an array holding a single null.
bool json_truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        case Json::value_t::binary: return !value.get_binary().empty();
        default: return false;
    }
}

}  // namespace types

Desktop Desktop::from_json(const Json& value) {
    Desktop d;
    d.id = text_or_empty(value, "id");
    d.name = text_or_empty(value, "name");
    // "status" wins over "state" whenever it is a string, even an empty one; "Unknown" appears
    // only when neither is a string.
    if (auto status = types::json_string(value, "status"))
        d.state = std::move(*status);
    else
        d.state = types::json_string(value, "state").value_or("Unknown");
    d.ip = types::json_string(value, "ip");
    d.description = types::json_string(value, "description");
    const Json* image = member(value, "image");
    d.os = types::json_string(value, "os");
    // The image id is consulted only when "os" is not a string. image may be null here, which
    // os_from_image accepts.
    if (!d.os) d.os = types::os_from_image(image);
    // The image comes either as an object with an id or as the id itself; any other type leaves
    // the field unset.
    if (image != nullptr && image->is_object())
        d.image = types::json_string(*image, "id");
    else if (image != nullptr && image->is_string())
        d.image = image->get<std::string>();
    d.template_id = types::json_string(value, "template");
    d.status_reason = types::json_string(value, "status_reason");
    return d;
}

Template Template::from_json(const Json& value) {
    Template t;
    t.id = text_or_empty(value, "id");
    t.name = text_or_empty(value, "name");
    t.description = types::json_string(value, "description");
    t.os = types::json_string(value, "os");
    if (!t.os) t.os = types::os_from_image(member(value, "image"));
    t.category = types::json_string(value, "category");
    t.category_name = types::json_string(value, "category_name");
    const Json* enabled = member(value, "enabled");
    // Only a real boolean false disables a template; a missing member, 0 or "false" leaves it
    // enabled.
    t.enabled = enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>() : true;

    const Json* create = member(value, "create_dict");
    const Json* hardware = create != nullptr ? member(*create, "hardware") : nullptr;
    if (hardware != nullptr && hardware->is_object()) {
        t.vcpus = exact_integer(member(*hardware, "vcpus"));
        // Memory is divided by 1024, so 4194304 becomes 4096. Reals are not accepted for any of
        // these hardware figures.
        if (auto kib = exact_integer(member(*hardware, "memory"))) t.memory_mb = floor_div(*kib, 1024);
        const Json* disks = member(*hardware, "disks");
        // front() is undefined on an empty array, hence the emptiness test. Only the first disk
        // counts: a size of 53687091200 gives 50.
        if (disks != nullptr && disks->is_array() && !disks->empty()) {
            if (auto bytes = exact_integer(member(disks->front(), "size")))
                t.disk_size_gb = floor_div(*bytes, std::int64_t{1} << 30);
        }
    }
    return t;
}

Media Media::from_json(const Json& value, bool owned) {
    Media m;
    m.id = text_or_empty(value, "id");
    m.name = text_or_empty(value, "name");
    m.description = types::json_string(value, "description");
    m.status = types::json_string(value, "status");
    m.kind = types::json_string(value, "kind");
    const Json* progress = member(value, "progress");
    const bool progress_object = progress != nullptr && progress->is_object();
    m.size = types::json_string(value, "size");
    // The total inside the progress object stands in only when the record has no size string of
    // its own.
    if (!m.size && progress_object) m.size = types::json_string(*progress, "total");
    if (progress_object) {
        const Json* percent = member(*progress, "received_percent");
        // A numeric percentage is preferred and cut to whole units, so 45.7 shows as "45%".
        // Without one, the "received" text is taken as it stands.
        if (auto whole = percent != nullptr ? types::detail::number_as_i64(*percent) : std::nullopt)
            m.progress = fmt::format("{}%", *whole);
        else
            m.progress = types::json_string(*progress, "received");
    } else if (progress != nullptr && progress->is_string()) {
        m.progress = progress->get<std::string>();
    }
    m.owned = owned;
    m.url = types::json_string(value, "url");
    return m;
}

VpnConfig VpnConfig::from_json(const Json& value) {
    VpnConfig v;
    v.content = text_or_empty(value, "content");
    // Empty strings get the defaults too, so name and ext always end up non-empty; content has no
    // default and may be empty.
    v.name = non_empty_string(value, "name").value_or("vorna-vpn");
    v.ext = non_empty_string(value, "ext").value_or("conf");
    return v;
}

BastionSsh BastionSsh::from_json(const Json* value) {
    BastionSsh s;
    // Without an object the default-constructed settings are returned, and the port fallbacks
    // below are not applied.
    if (value == nullptr || !value->is_object()) return s;
    const Json* enabled = member(*value, "enabled");
    s.enabled = enabled != nullptr && types::json_truth(*enabled);
    s.port = types::json_port(member(*value, "port"), 22);
    s.authorized_keys = string_elements(*value, "authorized_keys", false);
    return s;
}

BastionHttp BastionHttp::from_json(const Json* value) {
    BastionHttp h;
    if (value == nullptr || !value->is_object()) return h;
    const Json* enabled = member(*value, "enabled");
    // Flags here follow json_truth, so 1 or a non-empty string also enables the service, unlike
    // the strict boolean tests of Template and ApiKeyStatus.
    h.enabled = enabled != nullptr && types::json_truth(*enabled);
    h.http_port = types::json_port(member(*value, "http_port"), 80);
    h.https_port = types::json_port(member(*value, "https_port"), 443);
    const Json* proxy = member(*value, "proxy_protocol");
    h.proxy_protocol = proxy != nullptr && types::json_truth(*proxy);
    return h;
}

Result<BastionTarget> BastionTarget::from_json(const Json& value) {
    // The one reader in these records that can fail, and only for a value that is not an object.
    // Missing "ssh" or "http" parts are passed on as null and read as defaults.
    if (!value.is_object()) return fail(Error::other("BastionTarget JSON is not an object"));
    BastionTarget b;
    b.id = text_or_empty(value, "id");
    b.desktop_id = text_or_empty(value, "desktop_id");
    b.user_id = text_or_empty(value, "user_id");
    b.ssh = BastionSsh::from_json(member(value, "ssh"));
    b.http = BastionHttp::from_json(member(value, "http"));
    // Empty entries are kept here, while authorized_keys drops them.
    b.domains = string_elements(value, "domains", true);
    return b;
}

ApiKeyStatus ApiKeyStatus::from_json(const Json& value) {
    ApiKeyStatus a;
    const Json* exists = member(value, "exists");
    a.exists = exists != nullptr && exists->is_boolean() && exists->get<bool>();
    const Json* expires = member(value, "expires");
    if (auto seconds = expires != nullptr ? types::detail::number_as_i64(*expires) : std::nullopt) {
        // Values below 1 leave the expiry unset, and 0.9 is among them because it was truncated to
        // 0. from_unix_seconds also gives nothing past year 9999, which is where a count in
        // milliseconds such as 1700000000000 would land.
        if (*seconds >= 1) a.expires = types::from_unix_seconds(*seconds);
    }
    return a;
}

InstallProfile InstallProfile::from_json(const Json& value) {
    InstallProfile p;
    // The first non-empty string wins, so an empty "id" does not hide a usable "xml_id".
    for (const char* name : {"id", "xml_id", "install"}) {
        if (auto s = non_empty_string(value, name)) {
            p.id = std::move(*s);
            break;
        }
    }
    // The name falls back to the description and then to the id chosen above, so the id must be
    // settled first. It is empty only when all of these are.
    if (auto s = non_empty_string(value, "name"))
        p.name = std::move(*s);
    else if (auto d = non_empty_string(value, "description"))
        p.name = std::move(*d);
    else
        p.name = p.id;
    return p;
}

ReadyStorage ReadyStorage::from_json(const Json& value) {
    ReadyStorage r;
    r.id = text_or_empty(value, "id");
    const Json* domains = member(value, "domains");
    if (domains != nullptr && domains->is_array()) {
        for (const auto& element : *domains) {
            // Elements that are not objects with a string id are skipped, so the list can be
            // shorter than the array.
            if (auto id = types::json_string(element, "id")) r.domain_ids.push_back(std::move(*id));
        }
    }
    return r;
}

}  // namespace vorna
