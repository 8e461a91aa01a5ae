/*
 * Checks how the client books desktops and manages its API key. The scripted tests put answers
 * into a shared Book, call the client, then read back the method, URL and body that the fake
 * transport recorded. fake_client has to come first in each of them, because it fills the Book
 * pointer that the test then writes to. The last test makes the same kinds of call against a
 * Standin server, where a booking or a key made by one call changes the answer to the next.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "fake_transport.hpp"
#include "standin.hpp"
#include "vornavdi/client.hpp"

using vorna::DateTime;
using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::test::answer;
using vorna::vornavdi::ApiClient;
using namespace std::chrono_literals;

namespace {

using Book = std::shared_ptr<vorna::test::FakeTransport::Book>;

// Adds the time of day to midnight of the date. Parts of a second survive, which the booking test
// needs to show that 09:41:59.999 is sent as 09:41.
DateTime at(int y, unsigned m, unsigned d, std::chrono::nanoseconds time_of_day) {
    return DateTime{date::sys_days{date::year{y} / m / d}} + time_of_day;
}

// Both ends are written in UTC and cut to the minute, not rounded: 09:41:59.999 plus 60 minutes
// goes out as 09:41 to 10:41. The 45 minutes from 23:30 on 31 December must carry into the next
// year. A negative length is passed on as it is, so -90 minutes from 09:00 ends at 07:30.
TEST(Booking, BodyFromTheGivenClock) {
    struct Case {
        DateTime now;
        std::chrono::seconds length;
        const char* body;
    } cases[] = {
        {at(2024, 3, 5, 9h + 41min + 59s + 999ms), 60min,
         R"({"start":"2024-03-05T09:41+0000","end":"2024-03-05T10:41+0000","element_type":"desktop",)"
         R"("element_id":"d 1","now":true})"},
        {at(2024, 3, 5, 9h + 41min + 59s), 0s,
         R"({"start":"2024-03-05T09:41+0000","end":"2024-03-05T09:41+0000","element_type":"desktop",)"
         R"("element_id":"d 1","now":true})"},
        {at(2024, 12, 31, 23h + 30min), 45min,
         R"({"start":"2024-12-31T23:30+0000","end":"2025-01-01T00:15+0000","element_type":"desktop",)"
         R"("element_id":"d 1","now":true})"},
        {at(2024, 3, 5, 9h), -90min,
         R"({"start":"2024-03-05T09:00+0000","end":"2024-03-05T07:30+0000","element_type":"desktop",)"
         R"("element_id":"d 1","now":true})"},
    };
    for (const auto& c : cases) {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers = {answer(200, R"({"id":"b-7"})")};
        auto id = client.book_desktop_at("d 1", c.length, c.now);
        ASSERT_TRUE(id) << id.error().fmt();
        EXPECT_EQ(*id, "b-7");
        ASSERT_EQ(book->calls.size(), 1u);
        EXPECT_EQ(book->calls[0].method, "POST");
        EXPECT_EQ(book->calls[0].url, "https://platform.test/api/v4/item/booking/event");
        EXPECT_EQ(book->calls[0].body, c.body);
    }
}

// The extreme second counts do not fit once scaled to nanoseconds, where 64 bits reach about 292
// years. The third length, 300000 years of 366 days, is an ordinary number of seconds but still
// far too long. No answer is scripted, since the refusal has to come before anything is sent.
TEST(Booking, AnEndBeyondTheCalendarSendsNothing) {
    for (std::chrono::seconds length : {std::chrono::seconds(std::numeric_limits<std::int64_t>::max()),
                                        std::chrono::seconds(std::numeric_limits<std::int64_t>::min()),
                                        std::chrono::seconds(24LL * 3600 * 366 * 300000)}) {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        auto id = client.book_desktop_at("d1", length, at(2024, 3, 5, 9h));
        ASSERT_FALSE(id);
        EXPECT_TRUE(id.error().is(Error::Kind::Other));
        EXPECT_TRUE(book->calls.empty());
    }
}

// A success status means the desktop is booked, even when the answer holds no text id. A number,
// an empty body, an array and an empty text all give "", so callers must not read an empty id as a
// failed booking.
TEST(Booking, AnswersWithoutATextIdGiveAnEmptyId) {
    for (auto a : {answer(200, R"({"id":7})"), answer(204, ""), answer(200, R"(["b-1"])"), answer(200, R"({"id":""})")}) {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers = {a};
        auto id = client.book_desktop_now("d1", 60min);
        ASSERT_TRUE(id) << id.error().fmt();
        EXPECT_EQ(*id, "") << a.body;
    }
    // A refusal by status stays an error and is not turned into an empty id.
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    book->answers = {answer(403, R"({"detail":"no quota"})")};
    auto refused = client.book_desktop_now("d1", 60min);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 403);
}

// The slash at the end of the base URL is dropped and the path has no /api/v4. An empty api_key
// still counts as a key. A missing one, a number or an empty answer becomes an error with status
// 500, although the platform itself answered with success.
TEST(ApiKey, GenerateSendsTheMinutesOutsideTheApiPrefix) {
    struct Case {
        vorna::test::FakeTransport::Answer a;
        std::optional<std::string> key;
    } cases[] = {
        {answer(200, R"({"api_key":"k-1"})"), "k-1"},
        {answer(200, R"({"api_key":""})"), ""},
        {answer(200, R"({})"), std::nullopt},
        {answer(200, R"({"api_key":12})"), std::nullopt},
        {answer(204, ""), std::nullopt},
    };
    for (const auto& c : cases) {
        Book book;
        ApiClient client = vorna::test::fake_client(book, "https://platform.test/");
        book->answers = {c.a};
        auto key = client.generate_api_key(1440);
        ASSERT_EQ(book->calls.size(), 1u);
        EXPECT_EQ(book->calls[0].method, "PUT");
        EXPECT_EQ(book->calls[0].url, "https://platform.test/authentication/api-key");
        EXPECT_EQ(book->calls[0].body, R"({"expiration_minutes":1440})");
        if (c.key) {
            ASSERT_TRUE(key) << key.error().fmt();
            EXPECT_EQ(*key, *c.key);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().fmt(), Error::http(500, "The API key endpoint answered without an api_key").fmt());
        }
    }
    // 4294967295 is the largest 32-bit unsigned value. Passed through a signed 32-bit type it
    // would turn up in the body as -1.
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    book->answers = {answer(200, R"({"api_key":"x"})")};
    ASSERT_TRUE(client.generate_api_key(4294967295u));
    EXPECT_EQ(book->calls[0].body, R"({"expiration_minutes":4294967295})");
}

TEST(ApiKey, StatusAndExpiry) {
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    book->answers = {answer(200, R"({"exists":true,"expires":1700000000})")};
    auto status = client.get_api_key_status();
    ASSERT_TRUE(status) << status.error().fmt();
    EXPECT_TRUE(status->exists);
    EXPECT_EQ(status->expires, vorna::types::from_unix_seconds(1700000000));
    EXPECT_EQ(book->calls[0].url, "https://platform.test/api/v4/item/user/get-api-key");

    // The answers are replaced while the recorded calls keep growing, so the expiry request is
    // found at index 1.
    book->answers = {answer(200, R"({"whatever":1})")};
    ASSERT_TRUE(client.expire_api_key());
    EXPECT_EQ(book->calls[1].method, "DELETE");
    EXPECT_EQ(book->calls[1].url, "https://platform.test/api/v4/item/user/expire-api-key");
    EXPECT_FALSE(book->calls[1].body);
    // Expiring the key succeeds on the status alone: no body, {"ok":false} and an array are all
    // accepted.
    for (auto a : {answer(204, ""), answer(200, R"({"ok":false})"), answer(200, "[]")}) {
        book->answers = {a};
        EXPECT_TRUE(client.expire_api_key()) << a.body;
    }
}

// ---- against the stand-in platform ----------------------------------------------------------

TEST(AccountStandin, BookingLetsTheDesktopStartAndKeysComeAndGo) {
    vorna::test::trust_shared_ca();
    auto server = vorna::test::Standin::start();
    // The _needs_booking mark makes the server refuse the start until a booking exists, so the
    // order of refused start, booking and second start matters.
    server->seed({{"desktops",
                   Json::array({{{"id", "g1"}, {"name", "gpu"}, {"status", "Stopped"}, {"_needs_booking", true}}})}});
    auto c = ApiClient::make(Session{"test-token", "user", {}}, server->origin());
    ASSERT_TRUE(c) << c.error().fmt();

    auto refused = c->start_desktop("g1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(Error::Kind::BookingRequired));
    auto booking = c->book_desktop_now("g1", 60min);
    ASSERT_TRUE(booking) << booking.error().fmt();
    EXPECT_EQ(*booking, "b-1");
    EXPECT_TRUE(c->start_desktop("g1"));
    // The client does not check the sign of the length, so this 400 is the platform's own answer.
    auto backwards = c->book_desktop_now("g1", -5min);
    ASSERT_FALSE(backwards);
    EXPECT_EQ(backwards.error().status(), 400);

    auto none = c->get_api_key_status();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->exists);
    auto key = c->generate_api_key(60);
    ASSERT_TRUE(key) << key.error().fmt();
    // The second client signs in with the new key as its token. Session::make gets only the key
    // and a name, so the expiry compared below is read out of the key itself.
    auto with_key = ApiClient::make(Session::make(*key, "api-key"), server->origin());
    ASSERT_TRUE(with_key);
    auto status = with_key->get_api_key_status();
    ASSERT_TRUE(status) << status.error().fmt();
    EXPECT_TRUE(status->exists);
    ASSERT_TRUE(status->expires);
    EXPECT_EQ(*status->expires, Session::make(*key, "api-key").expires_at) << "the key's own expiry";
    // One client expires the key and the other asks for the status, so the result has to come from
    // the server and not from anything a client remembers.
    ASSERT_TRUE(with_key->expire_api_key());
    status = c->get_api_key_status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exists);

    // 366 days are 527040 minutes. The client passes the number on, and the platform answers 400.
    auto too_long = c->generate_api_key(366u * 24 * 60);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().status(), 400);
}

}  // namespace
