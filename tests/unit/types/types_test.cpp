/*
 * Covers the life of a session and the date code under it. Session::make takes the expiry from the
 * token through jwt_expiry, or falls back to eight hours from now; to_json and from_json carry it
 * through a text form written by format_datetime and read by parse_datetime. The date functions
 * must agree on one calendar range and on microsecond precision, otherwise a stored session would
 * come back with a different expiry. Tests that depend on the clock read it before and after the
 * call and accept results in between, or use margins wide enough to absorb the delay.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "types/types.hpp"
#include "util/base64.hpp"

using namespace std::chrono_literals;
using vorna::DateTime;
using vorna::Json;
using vorna::Session;
namespace types = vorna::types;

namespace {

// The nanoseconds are added to the seconds, so an instant before 1970 is given as the lower whole
// second plus a positive part: -1 and 500'000'000 mean half a second before the epoch.
DateTime at_seconds(std::int64_t s, std::int64_t ns = 0) {
    return DateTime{std::chrono::seconds{s}} + std::chrono::nanoseconds{ns};
}

// 2024-01-02T03:04:05 UTC
constexpr std::int64_t kJan2 = 1704164645;

// Builds a three-part token around the given payload. Header and signature are fixed filler, since
// these tests concern only the middle part.
std::string jwt_with_payload(const std::string& payload, bool padded = false) {
    std::string body = vorna::util::base64url_encode(payload);
    // Pads the encoded payload to a multiple of four. A payload of 19 bytes encodes to 26
    // characters and gets two "=" signs.
    if (padded)
        while (body.size() % 4 != 0) body += '=';
    return "eyJhbGciOiJIUzI1NiJ9." + body + ".sig";
}

// The expiry lies 8 hours after the session was made (allowing for the time the
// call itself took).
void expect_default_expiry(const Session& s, DateTime before, DateTime after) {
    // 28800 seconds are 8 hours. The call reads the clock somewhere between before and after, so
    // its expiry must lie between those two shifted by 8 hours.
    EXPECT_GE(s.expires_at, before + 28800s);
    EXPECT_LE(s.expires_at, after + 28800s);
}

}  // namespace

// Every row must give 86400, one day after the epoch. Numbers lose their fraction, while strings
// may carry a plus sign and surrounding blanks, including the Unicode blanks U+00A0 and U+3000.
TEST(SessionNew, TakesExpiryFromTheJwtExpClaim) {
    struct Case {
        const char* name;
        std::string payload;
        bool padded;
    } cases[] = {
        {"integer", R"({"exp":86400})", false},
        {"integer, padded payload", R"({"exp":86400,"a":1})", true},
        {"integer, unpadded payload", R"({"exp":86400,"a":1})", false},
        {"real truncated", R"({"exp":86400.9})", false},
        {"string with sign and blanks", "{\"exp\":\" +86400\\t\"}", false},
        {"string with Unicode blanks", "{\"exp\":\"\\u00a086400\\u3000\"}", false},
    };
    for (const auto& c : cases) {
        Session s = Session::make(jwt_with_payload(c.payload, c.padded), "u");
        EXPECT_EQ(s.expires_at, at_seconds(86400)) << c.name;
        EXPECT_EQ(types::format_datetime(s.expires_at), "1970-01-02T00:00:00+00:00") << c.name;
    }
}

// An unusable expiry is not an error: the session is still made, with the default lifetime.
TEST(SessionNew, FallsBackToEightHoursWhenTheTokenHasNoUsableExpiry) {
    const char* cases[] = {
        "no-dots-at-all",
        "a.b",
        "a.eyJleHAiOjg2NDAwfQ.c.d",  // four parts around a valid payload
        "a.!!!.c",                   // undecodable
        "a.eyJleHAiOjg2NDAwfR.c",    // leftover bits not zero
    };
    for (const char* token : cases) {
        const DateTime before = types::now_utc();
        Session s = Session::make(token, "user");
        expect_default_expiry(s, before, types::now_utc());
        // The token is stored as given, even when it cannot be decoded.
        EXPECT_EQ(s.token, token);
        EXPECT_EQ(s.username, "user");
    }
    // A fraction is accepted in a JSON number but not in a string, so "86400.5" fails here
    // although 86400.9 is read above. Numbers outside the 64-bit range must be refused before
    // conversion, because converting such a double to an integer is undefined.
    const std::string payloads[] = {
        R"({"exp":"86400.5"})", R"({"exp":true})",     R"({"exp":null})",   R"({"exp":{}})",
        R"({"exp":1e20})",      R"({"exp":"+"})",       R"({"exp":""})",     R"({"exp":"99999999999999999999"})",
        R"([86400])",           R"({"iat":86400})",     R"(not json)",       R"({"exp":18446744073709551615})",
        R"({"exp":1e300})",     R"({"exp":-1e300})",
    };
    for (const auto& p : payloads) {
        const DateTime before = types::now_utc();
        Session s = Session::make(jwt_with_payload(p), "u");
        expect_default_expiry(s, before, types::now_utc());
        // jwt_expiry itself returns nothing, which shows that the eight hours are added by
        // Session::make.
        EXPECT_FALSE(types::jwt_expiry(jwt_with_payload(p))) << p;
    }
}

// A claim before 1970 is a real expiry, not a missing one, so such a session must not receive the
// default lifetime.
TEST(SessionNew, NegativeAndStringExpClaimsAreRead) {
    EXPECT_EQ(types::jwt_expiry(jwt_with_payload(R"({"exp":-86400})")), at_seconds(-86400));
    EXPECT_EQ(types::jwt_expiry(jwt_with_payload(R"({"exp":"-1"})")), at_seconds(-1));
    EXPECT_EQ(types::jwt_expiry(jwt_with_payload(R"({"exp":1704164645})")), at_seconds(kJan2));
}

TEST(Session, IsValidUntilTheExactExpiry) {
    Session s;
    s.expires_at = types::now_utc() + 1h;
    EXPECT_TRUE(s.is_valid());
    s.expires_at = types::now_utc() - 1ns;
    EXPECT_FALSE(s.is_valid());
    // A session whose expiry is the present instant is no longer valid: the
    // clock can only have moved on by the time it is consulted.
    s.expires_at = types::now_utc();
    // Two clock readings may also return the same instant, so the comparison in is_valid must
    // exclude equality.
    EXPECT_FALSE(s.is_valid());
}

// The text keeps six decimals, so the last 789 nanoseconds are dropped and the session reads back
// with 123'456'000.
TEST(Session, JsonRoundTripKeepsKeysInOrderAndExpiryToTheMicrosecond) {
    Session s{"tok", "alice", at_seconds(kJan2, 123'456'789)};
    Json j = s.to_json();
    // Comparing the dumped text also fixes the member order. It is not alphabetical, so Json has
    // to keep the order of insertion.
    EXPECT_EQ(j.dump(), R"({"token":"tok","username":"alice","expires_at":"2024-01-02T03:04:05.123456+00:00"})");
    auto back = Session::from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, "tok");
    EXPECT_EQ(back->username, "alice");
    EXPECT_EQ(back->expires_at, at_seconds(kJan2, 123'456'000));
}

// A missing member, a wrong type and an unreadable date are treated alike: empty texts and an
// expiry eight hours from now.
TEST(Session, FromJsonDefaultsMissingOrMistypedMembers) {
    const Json cases[] = {
        Json::object(),
        Json::parse(R"({"token":5,"username":null,"expires_at":12})"),
        Json::parse(R"({"expires_at":"tomorrow"})"),
    };
    for (const auto& j : cases) {
        const DateTime before = types::now_utc();
        auto s = Session::from_json(j);
        ASSERT_TRUE(s) << j.dump();
        EXPECT_EQ(s->token, "");
        EXPECT_EQ(s->username, "");
        expect_default_expiry(*s, before, types::now_utc());
    }
}

TEST(Session, FromJsonIgnoresTheTokensOwnClaim) {
    // The token claims a day in 1970 while the stored member names 2024; the stored member wins.
    Json j = {{"token", jwt_with_payload(R"({"exp":86400})")}, {"expires_at", "2024-01-02T03:04:05Z"}};
    auto s = Session::from_json(j);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->expires_at, at_seconds(kJan2));
}

TEST(Session, FromJsonRejectsValuesThatAreNotObjects) {
    for (const Json& j : {Json::array(), Json("text"), Json(nullptr), Json(3)}) {
        auto s = Session::from_json(j);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().fmt(), "session JSON is not an object");
        EXPECT_TRUE(s.error().is(vorna::Error::Kind::Other));
    }
}

// Digits below a microsecond are cut, not rounded, so 999 nanoseconds leave no fraction at all.
// Before 1970 the second is rounded down and the fraction counts forward from it, giving
// 23:59:59.500000.
TEST(FormatDatetime, WritesMicrosecondsOnlyFromOneMicrosecondUp) {
    struct Case {
        DateTime t;
        const char* text;
    } cases[] = {
        {at_seconds(kJan2), "2024-01-02T03:04:05+00:00"},
        {at_seconds(kJan2, 999), "2024-01-02T03:04:05+00:00"},
        {at_seconds(kJan2, 1000), "2024-01-02T03:04:05.000001+00:00"},
        {at_seconds(kJan2, 123'456'789), "2024-01-02T03:04:05.123456+00:00"},
        {at_seconds(0), "1970-01-01T00:00:00+00:00"},
        {at_seconds(-1, 500'000'000), "1969-12-31T23:59:59.500000+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(types::format_datetime(c.t), c.text);
}

// The offset is subtracted to reach UTC: 03:04:05+01:00 lies 3600 seconds earlier, and -02:30 lies
// 9000 later. A text without an offset is read as UTC. Missing seconds count as zero, and a date
// alone means midnight. Digits after the ninth decimal are dropped.
TEST(ParseDatetime, ReadsEveryAcceptedForm) {
    struct Case {
        const char* text;
        DateTime t;
    } cases[] = {
        {"2024-01-02T03:04:05Z", at_seconds(kJan2)},
        {"2024-01-02T03:04:05+00:00", at_seconds(kJan2)},
        {"2024-01-02t03:04:05z", at_seconds(kJan2)},
        {"2024-01-02T03:04:05.5+01:00", at_seconds(kJan2 - 3600, 500'000'000)},
        {"2024-01-02T03:04:05.123456789-02:30", at_seconds(kJan2 + 9000, 123'456'789)},
        {"2024-01-02T03:04:05.1234567891234Z", at_seconds(kJan2, 123'456'789)},
        {"2024-01-02 03:04:05+01:00", at_seconds(kJan2 - 3600)},
        {"2024-01-02 03:04:05Z", at_seconds(kJan2)},
        {"2024-01-02T03:04:05", at_seconds(kJan2)},
        {"2024-01-02T03:04:05.25", at_seconds(kJan2, 250'000'000)},
        {"2024-01-02 03:04:05", at_seconds(kJan2)},
        {"2024-01-02 03:04:05.000001", at_seconds(kJan2, 1000)},
        {"2024-01-02T03:04", at_seconds(kJan2 - 5)},
        {"2024-01-02", at_seconds(kJan2 - 3 * 3600 - 4 * 60 - 5)},
        {"2024-02-29", at_seconds(1709164800)},
        {"2024-01-01T00:30:00+01:00", at_seconds(1704065400)},  // the day before in UTC
    };
    for (const auto& c : cases) {
        auto t = types::parse_datetime(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.t) << c.text;
    }
}

// The whole text must match one accepted form, with the full number of digits in each field, and
// must also name a real date and time. The forms are narrow: hours and minutes alone are read
// after a "T" but not after a blank, and 29 February is accepted in 2024 but not in 2023.
TEST(ParseDatetime, RejectsPartialImpossibleAndOutOfRangeTexts) {
    const char* cases[] = {
        "",
        "2024-01-02 03:04",             // blank separator needs seconds
        "2024-01-02T03:04:05 ",         // trailing blank: whole text must match
        " 2024-01-02",
        "2024-01-02T03:04:05+01",       // offset without minutes
        "2024-01-02T03:04:05+0100",
        "2024-01-02T03:04:05+25:00",
        "2024-01-02T03:04:05.",         // fraction without digits
        "2024-01-02T03:04.5",           // fraction without seconds
        "2024-01-02.5",
        "2024-01-02T03:04Z",            // offset needs seconds
        "2024-01-02Z",
        "2023-02-29",                   // impossible dates and times
        "2024-13-01",
        "2024-04-31T00:00:00Z",
        "2024-01-02T24:00:00",
        "2024-01-02T03:60:00",
        "2024-01-02  03:04:05",
        "2024-01-02 T03:04:05",
        "2024-01-02T03:04:05Zjunk",
        "10000-01-01",                  // five-digit years are not read
        "2026-12-16T11:48::53:21.923Z", // malformed fields never reach the date library
        "2026-12-16T11:48:53:21",
        "2026-12-16T11:48:+5",
        "2026-12-16T11:48:-5",
        "2026-12-16T11:48: 5",
        "2026-12-16T11:+8:05",
        "2026-12-16T11::05",
        "2026-12-16T:48:05",
        "2026-1a-16",
        "2026--12-16",
        "2026-12-16T11:48:05.923.5Z",
        "yesterday",
    };
    for (const char* text : cases) EXPECT_FALSE(types::parse_datetime(text)) << text;
}

TEST(ParseDatetime, ReadsWhatFormatDatetimeWrites) {
    // These instants are whole microseconds, so writing loses nothing and exact equality can be
    // expected.
    for (DateTime t : {at_seconds(kJan2), at_seconds(kJan2, 42'000), at_seconds(-86399, 1'000)}) {
        auto back = types::parse_datetime(types::format_datetime(t));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, t);
    }
}

// The window opens skew seconds early and closes skew seconds late. With a skew of 300, a start 60
// seconds ahead is inside and one 400 ahead is not; an end 200 seconds ago still passes and one
// 301 ago does not.
TEST(ValidityWindow, SkewWidensBothSides) {
    // The function under test reads the clock itself, a little later than this, so the bounds keep
    // whole seconds of distance from the limits.
    const DateTime now = types::now_utc();
    struct Case {
        const char* name;
        std::optional<DateTime> not_before, not_on_or_after;
        std::int64_t skew;
        bool inside;
    } cases[] = {
        {"no bounds", std::nullopt, std::nullopt, 300, true},
        {"starts within the skew", now + 60s, std::nullopt, 300, true},
        {"starts beyond the skew", now + 400s, std::nullopt, 300, false},
        {"starts later, no skew", now + 60s, now + 3600s, 0, false},
        {"ended within the skew", std::nullopt, now - 200s, 300, true},
        {"ended beyond the skew", std::nullopt, now - 301s, 300, false},
        {"ended, no skew", now - 300s, now - 1s, 0, false},
        {"open now", now - 10s, now + 10s, 0, true},
        {"bounds at the edges of time", DateTime::min(), DateTime::max(), 300, true},
        {"huge skew saturates", now + 3600s, now - 3600s, std::numeric_limits<std::int64_t>::max(), true},
    };
    // The last two rows would overflow with plain arithmetic, so the widened bounds must stop at
    // the ends of the type. With the largest skew even a window whose end lies before its start
    // contains the present.
    for (const auto& c : cases)
        EXPECT_EQ(types::within_validity_window(c.not_before, c.not_on_or_after, c.skew), c.inside) << c.name;
}

// Negative counts are ordinary instants before 1970. Counts too far out give an empty optional
// rather than a wrapped or clamped instant.
TEST(FromUnixSeconds, RefusesInstantsOutsideTheCalendarOfTheType) {
    EXPECT_EQ(types::from_unix_seconds(0), at_seconds(0));
    EXPECT_EQ(types::from_unix_seconds(-86401), at_seconds(-86401));
    EXPECT_FALSE(types::from_unix_seconds(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(types::from_unix_seconds(std::numeric_limits<std::int64_t>::min()));
}

// The calendar's whole range, "never" dates such as 9999-12-31 included: the
// instant type holds every year from 1 to 9999 with nanoseconds.
TEST(DateTimeRange, EveryYearOfTheCalendarIsReadWrittenAndCompared) {
    constexpr std::int64_t kYear1 = -62135596800;     // 0001-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799;      // 9999-12-31T23:59:59Z
    constexpr std::int64_t kYear1500 = -14831769600;  // 1500-01-01T00:00:00Z
    constexpr std::int64_t kYear2286 = 10'000'000'000;  // 2286-11-20T17:46:40Z
    // The 1677 and 2262 rows lie one nanosecond outside what a signed 64-bit count of nanoseconds
    // since 1970 can hold, so a narrower instant type would wrap there.
    struct Case {
        const char* text;
        DateTime t;
        const char* written;
    } cases[] = {
        {"0001-01-01T00:00:00Z", at_seconds(kYear1), "0001-01-01T00:00:00+00:00"},
        {"1500-01-01", at_seconds(kYear1500), "1500-01-01T00:00:00+00:00"},
        {"1677-09-21T00:12:43.145224191Z", at_seconds(-9223372037, 145'224'191), "1677-09-21T00:12:43.145224+00:00"},
        {"2262-04-11T23:47:16.854775808Z", at_seconds(9223372036, 854'775'808), "2262-04-11T23:47:16.854775+00:00"},
        {"2286-11-20T17:46:40Z", at_seconds(kYear2286), "2286-11-20T17:46:40+00:00"},
        {"9999-12-31T23:59:59Z", at_seconds(kLast), "9999-12-31T23:59:59+00:00"},
        {"9999-12-31T23:59:59.999999999Z", at_seconds(kLast, 999'999'999), "9999-12-31T23:59:59.999999+00:00"},
    };
    for (const auto& c : cases) {
        auto t = types::parse_datetime(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.t) << c.text;
        EXPECT_EQ(types::format_datetime(*t), c.written) << c.text;
        auto back = types::parse_datetime(c.written);
        ASSERT_TRUE(back) << c.written;
        // The written text has lost the digits below a microsecond, so both sides are cut to that
        // precision. floor rounds towards the past, also before 1970, which matches how the writer
        // cuts.
        EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(*back), std::chrono::floor<std::chrono::microseconds>(c.t))
            << c.written;
    }
    EXPECT_LT(at_seconds(kYear1), at_seconds(kYear1500));
    // Single nanoseconds must still be told apart at the far end of the range.
    EXPECT_LT(at_seconds(kLast), at_seconds(kLast, 1));
    EXPECT_EQ(types::from_unix_seconds(kLast), at_seconds(kLast));
    EXPECT_EQ(types::from_unix_seconds(kYear1), at_seconds(kYear1));
    EXPECT_EQ(types::from_unix_seconds(kYear2286), at_seconds(kYear2286));

    // A JWT whose "exp" lies after 2262 keeps its own expiry.
    Session s = Session::make(jwt_with_payload(R"({"exp":253402300799})"), "u");
    EXPECT_EQ(s.expires_at, at_seconds(kLast));
    // The comparison with the clock has to work at this distance too; an overflow would make the
    // session look expired.
    EXPECT_TRUE(s.is_valid());
    EXPECT_EQ(types::format_datetime(s.expires_at), "9999-12-31T23:59:59+00:00");
    // A cached session that never expires reads back as written.
    auto cached = Session::from_json(Json{{"token", "t"}, {"username", "u"}, {"expires_at", "9999-12-31T23:59:59+00:00"}});
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->expires_at, at_seconds(kLast));
}

// What the writer writes, the reader reads: instants beyond the four-digit years
// are neither read nor made, so a cached expiry never turns into another one.
TEST(DateTimeRange, TheWriterAndTheReaderShareOneCalendar) {
    constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799;       // 9999-12-31T23:59:59Z
    constexpr std::int64_t kYear15035 = 412316873264;  // a JWT "exp" far beyond
    // The lowest accepted instant is the start of year 0, and the next two checks step one second
    // past each end.
    EXPECT_EQ(types::from_unix_seconds(kYear0), at_seconds(kYear0));
    EXPECT_FALSE(types::from_unix_seconds(kYear0 - 1));
    EXPECT_FALSE(types::from_unix_seconds(kLast + 1));
    EXPECT_FALSE(types::from_unix_seconds(kYear15035));

    // The range applies after the offset is taken into account: the first text falls in year 10000
    // in UTC and the second before year 0, though both show four-digit years. A year with a sign
    // is not read.
    for (const char* text : {"9999-12-31T23:59:59-00:01", "0000-01-01T00:00:00+00:01", "-0001-12-31T00:00:00Z",
                             "-0005-06-01"}) {
        EXPECT_FALSE(types::parse_datetime(text)) << text;
    }
    EXPECT_EQ(types::parse_datetime("0000-01-01T00:00:00Z"), at_seconds(kYear0));

    // The edges of the type are written as the calendar's edges, and read back.
    for (DateTime t : {DateTime::min(), DateTime::max(), at_seconds(kYear0), at_seconds(kLast, 999'999'999)}) {
        const std::string text = types::format_datetime(t);
        auto back = types::parse_datetime(text);
        ASSERT_TRUE(back) << text;
        // The texts are compared, not the instants, because an edge of the type reads back as the
        // nearest instant the calendar can express.
        EXPECT_EQ(types::format_datetime(*back), text);
    }
    EXPECT_EQ(types::format_datetime(DateTime::max()), "9999-12-31T23:59:59.999999+00:00");
    EXPECT_EQ(types::format_datetime(DateTime::min()), "0000-01-01T00:00:00+00:00");

    // A token that claims a year beyond gets the default lifetime, as one without a claim.
    const DateTime before = types::now_utc();
    Session s = Session::make(jwt_with_payload(R"({"exp":412316873264})"), "u");
    // The claim passes the last accepted second, 253402300799, so Session::make treats it as
    // unusable and adds 28800 seconds to the current time.
    EXPECT_GE(s.expires_at, before + std::chrono::seconds(28800));
    EXPECT_LE(s.expires_at, types::now_utc() + std::chrono::seconds(28800));
}
