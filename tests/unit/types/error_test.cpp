/*
 * Pins down what callers and users see of an Error: the text from fmt(), the number from index()
 * and the details kept for some kinds. The factories normalise their input, for example by
 * treating an empty correlation id as absent, and fmt() then builds the message from what was
 * kept. ApiUnavailableInfo::make writes its whole message up front, and the error passes it on
 * unchanged.
 */
#include <gtest/gtest.h>

#include "types/types.hpp"

using vorna::Error;

// A retry time of 0 reads like no retry time, and an empty desktop id drops the bracketed part. An
// auth error shows its message without the code and correlation id.
TEST(Error, MessagesFollowTheirKindTemplates) {
    struct Case {
        Error e;
        const char* text;
    } cases[] = {
        {Error::network("reset"), "network: reset"},
        {Error::http(404, "GET /x: gone"), "HTTP 404: GET /x: gone"},
        {Error::waf_blocked(403), "WAF blocked (HTTP 403)"},
        {Error::rate_limited(std::nullopt), "Rate limited"},
        {Error::rate_limited(0), "Rate limited"},
        {Error::rate_limited(30), "Rate limited; retry after 30s"},
        {Error::auth({"Wrong password", "AADSTS50126", "abc"}), "Wrong password"},
        {Error::too_many_redirects("https://a/b"), "too many redirects: https://a/b"},
        {Error::booking_required(""), "Desktop requires a booking before it can be started"},
        {Error::booking_required("d1"), "Desktop requires a booking before it can be started (desktop id: d1)"},
        {Error::timeout("desktop start"), "timeout: desktop start"},
        {Error::other("plain"), "plain"},
        {Error::login_flow("flow"), "flow"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.fmt(), c.text);
}

// Adding or moving a kind ahead of these would shift the numbers and fail here.
TEST(Error, KindIndicesAreFixed) {
    EXPECT_EQ(Error::network("x").index(), 0);
    EXPECT_EQ(Error::http(500, "x").index(), 1);
    EXPECT_EQ(Error::booking_required("").index(), 12);
    EXPECT_EQ(Error::timeout("x").index(), 16);
    EXPECT_EQ(Error::other("x").index(), 17);
    EXPECT_EQ(Error::booking_required("").desktop_id(), "");
}

TEST(Error, IoAndJsonErrorsArePrefixed) {
    // rfind with position 0 tests for a prefix; the rest of the text comes from the system and may
    // differ between platforms.
    EXPECT_EQ(Error::from_io_error(std::make_error_code(std::errc::permission_denied)).fmt().rfind("I/O error: ", 0), 0u);
    EXPECT_EQ(Error::from_json_error("bad").fmt(), "JSON error: bad");
    EXPECT_TRUE(Error::from_io_error("x").is(Error::Kind::Other));
}

TEST(Error, EmptyCorrelationIdIsAbsent) {
    auto e = Error::auth({"m", std::nullopt, std::string()});
    ASSERT_NE(e.auth_failure(), nullptr);
    EXPECT_FALSE(e.auth_failure()->correlation_id.has_value());
}

TEST(Error, ApiUnavailableMessages) {
    auto plain = vorna::ApiUnavailableInfo::make("https://h", "/api/v4/item/user/desktops", 200, "", std::nullopt);
    // Only the first line is compared in full. The empty content type is worded as "unknown
    // content type" in the message but stays empty in the field.
    EXPECT_EQ(plain.message.substr(0, plain.message.find('\n')),
              "/api/v4/item/user/desktops returned the VornaVDI web page instead of data (HTTP 200, unknown content "
              "type).");
    EXPECT_NE(plain.message.find("Check https://h in a browser"), std::string::npos);
    EXPECT_EQ(plain.content_type, "");
    auto moved = vorna::ApiUnavailableInfo::make("https://h", "/p", 200, "text/html", "5.1");
    EXPECT_NE(moved.message.find("now runs VornaVDI API 5.1, and the /api/v4 API"), std::string::npos);
    auto e = Error::api_unavailable(moved);
    EXPECT_EQ(e.fmt(), moved.message);
    EXPECT_EQ(e.index(), 13);
}
