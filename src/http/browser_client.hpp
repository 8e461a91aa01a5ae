// The sign-in's browser-like HTTP transport: browser header sets in a fixed order,
// one cookie store for the whole sign-in (the platform's and the identity
// provider's cookies alike), redirects followed by hand, a short random pause
// before each request, retries with back-off for transport failures and gateway
// errors, and recognition of web firewalls and rate limits. Only the sign-in uses
// it; the platform API has its own transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/transport_config.hpp"
#include "types/types.hpp"

namespace vorna::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Request headers in insertion order; inserting a name again (compared without
// regard to case) replaces its value where it stands.
class HeaderMap {
public:
    void insert(std::string name, std::string value);
    const std::string* find(std::string_view name) const;
    const Pairs& items() const { return items_; }

private:
    Pairs items_;
};

// One answer. Content encodings (gzip, deflate, br) are already undone.
struct Response {
    std::uint16_t status = 0;
    std::string url;  // the URL that was requested
    Pairs headers;    // as received, repeats kept
    std::string body;
    std::optional<std::string> body_error;  // the body broke off after the head arrived

    // The first header of that name, when its value is visible ASCII and tabs.
    std::optional<std::string> header(std::string_view name) const;
};

// A page reached through the transport: the URL that answered without a redirect
// and its body as text.
struct Page {
    std::string url;
    std::string body;
};

class CookieStore;  // the libcurl share handle that carries the cookies

struct BrowserClient {
    TransportConfig config;
    std::shared_ptr<CookieStore> cookies;
    std::shared_ptr<std::atomic<std::uint64_t>> user_agent_counter;
    // Unit of the retry back-off (1 s in use); tests shorten it.
    std::chrono::milliseconds backoff_unit{1000};
    // How a back-off pause is taken: a sleep when empty; tests record the pauses.
    std::function<void(std::chrono::milliseconds)> backoff_pause;
};

Result<BrowserClient> build_client(TransportConfig config);

// The browser header set; advances the user-agent rotation.
HeaderMap browser_headers(const BrowserClient& client);
// The header set of a JSON POST to the identity provider; advances the rotation.
HeaderMap json_headers(const BrowserClient& client);

// One request with retries; the only place where statuses become errors.
Result<Response> send_with_retries(const BrowserClient& client, std::string_view method, const std::string& url,
                                   const HeaderMap& headers, const std::string* body);

Result<Page> get_following_redirects(const BrowserClient& client, const std::string& url);
Result<Page> post_form(const BrowserClient& client, const std::string& url, const Pairs& fields,
                       const Pairs& extra_headers = {});
Result<std::string> post_json(const BrowserClient& client, const std::string& url, const std::string& json);

// The cookies the store would send to the URL, name to value.
std::unordered_map<std::string, std::string> cookie_header(const BrowserClient& client, const std::string& url);

// The body as text, decoded by the charset the answer names (UTF-8 by default).
Result<std::string> read_text(const Response& response);

std::string resolve_location(std::string_view current, std::string_view location);
// application/x-www-form-urlencoded body of the pairs, in order.
std::string form_encode(const Pairs& fields);
// The query of an absolute URL as form-decoded pairs, in URL order; empty when the
// URL does not parse or has no query.
Pairs query_pairs(const std::string& url);

// The pauses below end early when the calling thread's stop check says stop
// (util::ThreadStopScope), as a request's waits do; a stopped try is not made again.
void jitter_sleep(std::chrono::nanoseconds request_delay);
// The back-off before retry number attempt + 1: unit × 2^attempt capped at 30 units,
// times a random factor in [0.75, 1.25).
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::chrono::milliseconds unit);
void backoff_sleep(std::uint32_t attempt, std::chrono::milliseconds unit = std::chrono::milliseconds(1000));

}  // namespace vorna::http
