// The platform session record and the UTC time helpers of the record layer.
#include <algorithm>
#include <array>
#include <limits>
#include <locale>
#include <sstream>

// The library's seconds reader leaves a local unset on a failed read and never
// uses it then; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "types/types.hpp"
#include "types/number_text.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace vorna {

namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr TimeCount kNanosPerSecond = 1'000'000'000;
constexpr seconds kDefaultLifetime{28800};

// The calendar of the texts: years of four digits, which is all that the writer's
// "%Y" and the reader's year field agree on. An instant beyond it would be written
// as a text that reads as nothing (or as another instant).
const date::sys_days kFirstDay{date::year{0} / 1 / 1};
const date::sys_days kLastDay{date::year{9999} / 12 / 31};

// Whole seconds plus a nanosecond fraction as an instant; 128 bits hold every pair.
DateTime make_instant(std::int64_t secs, std::int64_t nanos) {
    return DateTime{Nanoseconds{static_cast<TimeCount>(secs) * kNanosPerSecond + nanos}};
}

// t moved by the given seconds (back when earlier is set), clamped to the first
// and last representable instants.
DateTime shift_saturating(DateTime t, std::int64_t secs, bool earlier) {
    const TimeCount delta = static_cast<TimeCount>(secs) * kNanosPerSecond;  // never overflows 128 bits
    const TimeCount base = t.time_since_epoch().count();
    TimeCount total = 0;
    const bool overflow = earlier ? __builtin_sub_overflow(base, delta, &total)
                                  : __builtin_add_overflow(base, delta, &total);
    if (overflow) return (delta < 0) == earlier ? DateTime::max() : DateTime::min();
    return DateTime{Nanoseconds{total}};
}

// ---- date-time text reading --------------------------------------------------

// The text split into what date::parse reads and what is taken by hand: the
// trailing UTC offset and the fraction of the seconds.
struct DateTimeText {
    std::string body;            // the text without offset and fraction
    std::optional<minutes> offset;
    std::int64_t nanos = 0;
    bool has_fraction = false;
    bool space_separated = false;  // date and time separated by one blank
    bool rfc3339_only = false;     // lower-case "t" or "z": only the RFC 3339 form fits
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "+hh:mm" or "-hh:mm" at the end of the text.
std::optional<minutes> trailing_offset(std::string_view text) {
    if (text.size() < 6) return std::nullopt;
    std::string_view o = text.substr(text.size() - 6);
    if ((o[0] != '+' && o[0] != '-') || !is_digit(o[1]) || !is_digit(o[2]) || o[3] != ':' || !is_digit(o[4]) ||
        !is_digit(o[5]))
        return std::nullopt;
    const int h = (o[1] - '0') * 10 + (o[2] - '0');
    const int m = (o[4] - '0') * 10 + (o[5] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    const minutes off{h * 60 + m};
    return o[0] == '-' ? -off : off;
}

// Digits from `i`, between `min` and `max` of them; advances `i`.
bool digits(std::string_view text, std::size_t& i, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (i < text.size() && is_digit(text[i]) && n < max) {
        ++i;
        ++n;
    }
    return n >= min && (i == text.size() || !is_digit(text[i]));
}

// The shape of what is left for the date library: a date ("[+-]Y-M-D"), then
// optionally "TH:M" and ":S", every field made of digits. The library is never
// handed a field it might read as something other than a number.
bool well_formed(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits(text, i, 1, 4)) return false;
    for (char sep : {'-', '-'}) {
        if (i >= text.size() || text[i++] != sep || !digits(text, i, 1, 2)) return false;
    }
    if (i == text.size()) return true;
    if (text[i++] != 'T' || !digits(text, i, 1, 2)) return false;
    if (i >= text.size() || text[i++] != ':' || !digits(text, i, 1, 2)) return false;
    if (i == text.size()) return true;
    if (text[i++] != ':' || !digits(text, i, 1, 2)) return false;
    return i == text.size();
}

std::optional<DateTimeText> split_date_time(std::string text) {
    DateTimeText out;
    // RFC 3339 also allows a lower-case separator and zone letter.
    if (text.size() > 10 && text[10] == 't') {
        text[10] = 'T';
        out.rfc3339_only = true;
    }
    if (!text.empty() && text.back() == 'z') {
        text.back() = 'Z';
        out.rfc3339_only = true;
    }
    // "Z" stands for a zero offset wherever it appears.
    std::string replaced;
    for (char c : text) {
        if (c == 'Z')
            replaced += "+00:00";
        else
            replaced += c;
    }
    text = std::move(replaced);

    if (auto off = trailing_offset(text)) {
        out.offset = off;
        text.resize(text.size() - 6);
    }
    // The fraction: "." and at least one digit; digits past the ninth are dropped.
    if (auto dot = text.find('.'); dot != std::string::npos) {
        std::size_t end = dot + 1;
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end == dot + 1) return std::nullopt;
        std::int64_t nanos = 0;
        for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (dot + 1 + i < end ? text[dot + 1 + i] - '0' : 0);
        out.nanos = nanos;
        out.has_fraction = true;
        text.erase(dot, end - dot);
    }
    // One blank may separate date and time; it stands where a "T" would.
    if (auto blank = text.find(' '); blank != std::string::npos) {
        if (text.find(' ', blank + 1) != std::string::npos || text.find('T') != std::string::npos)
            return std::nullopt;
        text[blank] = 'T';
        out.space_separated = true;
    }
    if (!well_formed(text)) return std::nullopt;
    out.body = std::move(text);
    return out;
}

struct Pattern {
    const char* format;
    bool offset;       // takes a trailing offset
    bool blank;        // date and time separated by a blank
    bool seconds;      // has seconds, so may carry a fraction
    bool rfc3339;
};

// In order of preference. The blank forms are read from the text with its blank
// turned into "T", so one format serves both separators.
constexpr std::array<Pattern, 6> kPatterns{{
    {"%Y-%m-%dT%H:%M:%S", true, false, true, true},
    {"%Y-%m-%dT%H:%M:%S", true, true, true, false},
    {"%Y-%m-%dT%H:%M:%S", false, false, true, false},
    {"%Y-%m-%dT%H:%M:%S", false, true, true, false},
    {"%Y-%m-%dT%H:%M", false, false, false, false},
    {"%Y-%m-%d", false, false, false, false},
}};

// Whole-text read of one format; date::parse refuses impossible dates and times.
std::optional<date::local_seconds> read_local(const std::string& body, const char* format) {
    std::istringstream in(body);
    in.imbue(std::locale::classic());
    date::local_seconds value{};
    in >> date::parse(format, value);
    if (in.fail()) return std::nullopt;
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return value;
}

}  // namespace

namespace types {

DateTime now_utc() {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

DateTime first_calendar_instant() { return DateTime{kFirstDay}; }

DateTime last_calendar_instant() { return DateTime{kLastDay + std::chrono::days{1}} - Nanoseconds{1}; }

std::chrono::sys_seconds calendar_seconds(DateTime t) {
    t = std::clamp(t, first_calendar_instant(), last_calendar_instant());
    return std::chrono::sys_seconds{seconds{static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::duration<TimeCount>>(t.time_since_epoch()).count())}};
}

std::optional<DateTime> from_unix_seconds(std::int64_t secs) {
    const std::int64_t days = secs >= 0 ? secs / 86400 : -((-(secs + 1)) / 86400) - 1;
    if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    const DateTime t = make_instant(secs, 0);
    if (t < first_calendar_instant() || t > last_calendar_instant()) return std::nullopt;
    return t;
}

std::optional<DateTime> jwt_expiry(std::string_view token) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = token.find('.', start);
        if (count == parts.size()) return std::nullopt;
        parts[count++] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return std::nullopt;
    auto payload = util::base64url_decode(parts[1]);
    if (!payload) return std::nullopt;
    auto claims = util::parse_json(*payload);
    if (!claims || !claims->is_object()) return std::nullopt;
    auto exp = claims->find("exp");
    if (exp == claims->end()) return std::nullopt;
    std::optional<std::int64_t> secs;
    if (exp->is_string())
        secs = detail::parse_trimmed_i64(exp->get_ref<const std::string&>());
    else
        secs = detail::number_as_i64(*exp);
    if (!secs) return std::nullopt;
    return from_unix_seconds(*secs);
}

std::string format_datetime(DateTime t) {
    // Instants beyond the calendar (only the saturated bounds of the type) are
    // written as its first or last second.
    t = std::clamp(t, first_calendar_instant(), last_calendar_instant());
    const std::chrono::sys_seconds whole = calendar_seconds(t);
    const auto fraction = static_cast<std::int64_t>((t - DateTime{whole}).count());
    std::string text = date::format("%Y-%m-%dT%H:%M:%S", whole);
    if (fraction >= 1000) text += fmt::format(".{:06}", fraction / 1000);
    text += "+00:00";
    return text;
}

std::optional<DateTime> parse_datetime(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto split = split_date_time(std::string(text));
    if (!split) return std::nullopt;
    for (const Pattern& p : kPatterns) {
        if (p.offset != split->offset.has_value() || p.blank != split->space_separated) continue;
        if (split->has_fraction && !p.seconds) continue;
        if (split->rfc3339_only && !p.rfc3339) continue;
        auto local = read_local(split->body, p.format);
        if (!local) continue;
        std::int64_t secs = local->time_since_epoch().count();
        if (split->offset) secs -= std::chrono::duration_cast<seconds>(*split->offset).count();
        // An offset can carry the first or last day of the calendar beyond it.
        const DateTime t = make_instant(secs, split->nanos);
        if (t < first_calendar_instant() || t > last_calendar_instant()) return std::nullopt;
        return t;
    }
    return std::nullopt;
}

bool within_validity_window(std::optional<DateTime> not_before, std::optional<DateTime> not_on_or_after,
                            std::int64_t skew_seconds) {
    const DateTime now = now_utc();
    if (not_before && now < shift_saturating(*not_before, skew_seconds, true)) return false;
    if (!not_on_or_after) return true;
    return now < shift_saturating(*not_on_or_after, skew_seconds, false);
}

}  // namespace types

Session Session::make(std::string token, std::string username) {
    Session s;
    s.expires_at = types::jwt_expiry(token).value_or(types::now_utc() + kDefaultLifetime);
    s.token = std::move(token);
    s.username = std::move(username);
    return s;
}

bool Session::is_valid() const { return types::now_utc() < expires_at; }

Json Session::to_json() const {
    Json j = Json::object();
    j["token"] = token;
    j["username"] = username;
    j["expires_at"] = types::format_datetime(expires_at);
    return j;
}

Result<Session> Session::from_json(const Json& value) {
    if (!value.is_object()) return fail(Error::other("session JSON is not an object"));
    Session s;
    s.token = types::json_string(value, "token").value_or(std::string());
    s.username = types::json_string(value, "username").value_or(std::string());
    std::optional<DateTime> expires;
    if (auto text = types::json_string(value, "expires_at")) expires = types::parse_datetime(*text);
    s.expires_at = expires.value_or(types::now_utc() + kDefaultLifetime);
    return s;
}

}  // namespace vorna
