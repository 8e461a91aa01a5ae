#include "http/browser_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/curl_share.hpp"
#include "http/tls.hpp"
#include "http/web_codec.hpp"
#include "util/fork.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/settings.hpp"
#include "util/stop.hpp"
#include "util/strings.hpp"

namespace vorna::http {

namespace {

constexpr std::string_view kTarget = "vorna::http";
constexpr int kMaxRedirectRequests = 20;

// Visible ASCII and tabs: what a header value must hold to be read as text.
bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A value that may be sent: no control character but tab, no DEL.
bool sendable_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

bool token_name(std::string_view n) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen{util::random_seed()};
    return gen;
}

double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng()); }

std::string next_user_agent(const BrowserClient& client) {
    std::uint64_t n = client.user_agent_counter->fetch_add(1, std::memory_order_relaxed);
    const auto& agents = client.config.user_agents;
    std::string ua = agents.empty() ? std::string(kFallbackUserAgent) : agents[n % agents.size()];
    if (!sendable_value(ua)) ua.clear();
    return ua;
}

bool is_redirect(std::uint16_t s) { return s == 300 || s == 301 || s == 302 || s == 303 || s == 305 || s == 307 || s == 308; }
bool is_inspected(std::uint16_t s) {
    return s == 403 || s == 406 || s == 409 || s == 429 || s == 444 || s == 499 || s == 503;
}

// Retry-After as whole seconds: visible ASCII, one optional "+", then decimal digits.
std::optional<std::uint64_t> retry_after_seconds(const Response& r) {
    auto v = r.header("Retry-After");
    if (!v) return std::nullopt;
    std::string_view s = *v;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool firewall_answer(const Response& r) {
    static constexpr std::array<std::string_view, 8> markers = {
        "cloudflare", "cf-ray", "x-sucuri-id", "x-denied-reason", "x-wzws-requested-method", "x-firewall",
        "blocked", "security"};
    std::string text;
    for (const auto& [name, value] : r.headers) {
        if (!text.empty()) text.push_back(' ');
        text += name;
        text += ": ";
        if (visible_ascii(value)) text += value;
    }
    text = util::ascii_lower(text);
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

struct Exchange {
    Response response;
    bool head_complete = false;
    std::chrono::steady_clock::time_point head_at;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (size * n > kMaxAnswerBytes - ex->response.body.size()) {
        ex->too_large = true;
        return 0;  // libcurl ends the transfer
    }
    ex->response.body.append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new head (after an interim 1xx answer)
        ex->response.headers.clear();
        ex->head_complete = false;
    } else if (line.empty()) {
        ex->head_complete = true;
        ex->head_at = std::chrono::steady_clock::now();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

// Closing a handle lets go of its share, which takes the share's lock.
void close_easy(CURL* h) {
    util::ForkSafeSection section;
    curl_easy_cleanup(h);
}
using EasyPtr = std::unique_ptr<CURL, decltype(&close_easy)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

// ---- cookie store --------------------------------------------------------------

class CookieStore {
public:
    CURLSH* share() const { return share_.handle(); }

    // Netscape-format lines of every cookie held.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        util::ForkSafeSection section;  // the share's lock is taken in it
        EasyPtr easy(curl_easy_init(), &close_easy);
        if (!easy) return out;
        curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_.handle());
        curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            for (curl_slist* it = list; it != nullptr; it = it->next) out.emplace_back(it->data);
        }
        curl_slist_free_all(list);
        return out;
    }

private:
    CurlShare share_{CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};
};

// ---- header map and answers ------------------------------------------------------

void HeaderMap::insert(std::string name, std::string value) {
    for (auto& [n, v] : items_) {
        if (util::iequals_ascii(n, name)) {
            v = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(name), std::move(value));
}

const std::string* HeaderMap::find(std::string_view name) const {
    for (const auto& [n, v] : items_) {
        if (util::iequals_ascii(n, name)) return &v;
    }
    return nullptr;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (util::iequals_ascii(n, name)) return visible_ascii(v) ? std::optional<std::string>(v) : std::nullopt;
    }
    return std::nullopt;
}

// ---- client ----------------------------------------------------------------------

Result<BrowserClient> build_client(TransportConfig config) {
    global_init();
    TlsWork work;
    if (auto roots = load_trusted_roots(); !roots) {
        return fail(Error::network(fmt::format("Failed to build HTTP client: {}", roots.error().text())));
    }
    auto store = std::make_shared<CookieStore>();
    if (store->share() == nullptr) return fail(Error::network("Failed to build HTTP client: cannot create cookie store"));
    BrowserClient client;
    client.config = std::move(config);
    client.cookies = std::move(store);
    client.user_agent_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    return client;
}

HeaderMap browser_headers(const BrowserClient& client) {
    std::string ua = next_user_agent(client);
    HeaderMap h;
    h.insert("User-Agent", ua);
    h.insert("Accept",
             "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
             "application/signed-exchange;v=b3;q=0.7");
    h.insert("Accept-Language", "ca-ES,ca;q=0.9,es;q=0.8,en;q=0.7");
    h.insert("Accept-Encoding", "gzip, deflate, br");
    h.insert("Cache-Control", "max-age=0");
    h.insert("Connection", "keep-alive");
    h.insert("Upgrade-Insecure-Requests", "1");
    h.insert("Sec-Fetch-Dest", "document");
    h.insert("Sec-Fetch-Mode", "navigate");
    h.insert("Sec-Fetch-Site", "same-origin");
    h.insert("Sec-Fetch-User", "?1");
    if (ua.find("Chrome") != std::string::npos) {
        h.insert("sec-ch-ua", "\"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\"");
        h.insert("sec-ch-ua-mobile", "?0");
        std::string platform = ua.find("Linux") != std::string::npos       ? "\"Linux\""
                               : ua.find("Windows") != std::string::npos   ? "\"Windows\""
                               : ua.find("Macintosh") != std::string::npos ? "\"macOS\""
                                                                           : "\"Unknown\"";
        h.insert("sec-ch-ua-platform", platform);
    }
    if (std::bernoulli_distribution(0.5)(rng())) h.insert("DNT", "1");
    return h;
}

HeaderMap json_headers(const BrowserClient& client) {
    std::string origin = settings::idp_origin();
    HeaderMap h;
    h.insert("User-Agent", next_user_agent(client));
    h.insert("Content-Type", "application/json");
    h.insert("Accept", "application/json, text/javascript, */*; q=0.01");
    h.insert("Accept-Language", "ca-ES,ca;q=0.9,es;q=0.8,en;q=0.7");
    h.insert("Origin", origin);
    h.insert("Referer", origin + "/");
    return h;
}

namespace {

// A try that got no answer head: what went wrong, and whether trying again can help.
struct SendFailure {
    std::string reason;
    bool retryable = true;
};

// Runs the transfer with two time limits of `limit` each: one until the answer's head
// has arrived (connecting and sending included), and then one for reading its body.
// A body that is still arriving then is cut off as a failed read.
CURLcode perform_with_limits(CURL* h, Exchange& ex, std::chrono::milliseconds limit, std::string& why) {
    using clock = std::chrono::steady_clock;
    struct Multi {
        std::vector<int> own;
        CURLM* handle = init_multi(own);
        ~Multi() {
            util::ForkSafeSection section;  // closing its connection is OpenSSL's work
            if (handle != nullptr) cleanup_multi(handle, own);
        }
    } multi;
    if (multi.handle == nullptr) return CURLE_OUT_OF_MEMORY;
    const auto start = clock::now();
    return run_transfer(multi.handle, h, [&]() -> std::expected<std::chrono::milliseconds, CURLcode> {
        const auto deadline = (ex.head_complete ? ex.head_at : start) + limit;
        const auto now = clock::now();
        if (now >= deadline) {
            why = fmt::format("{} timed out after {} ms", ex.head_complete ? "reading the body" : "waiting for the answer",
                              limit.count());
            return std::unexpected(CURLE_OPERATION_TIMEDOUT);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    });
}

// One try. Without an answer head the result is the transport's description.
std::expected<Response, SendFailure> send_once(const BrowserClient& client, std::string_view method,
                                               const std::string& url, const HeaderMap& headers,
                                               const std::string* body) {
    TlsWork work;
    EasyPtr easy(curl_easy_init(), &close_easy);
    if (!easy) return std::unexpected(SendFailure{"cannot create a transfer"});
    CURL* h = easy.get();
    if (auto tls = apply_tls(h); !tls) return std::unexpected(SendFailure{tls.error()});

    SlistPtr list(nullptr, &curl_slist_free_all);
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : headers.items()) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Bodies are always accepted compressed. When the header set does not ask for it
    // itself, the request asks for the three encodings after its own headers.
    if (headers.find("Accept-Encoding") == nullptr) add("Accept-Encoding: gzip, deflate, br");
    add("Expect:");  // never wait for 100-continue

    Exchange ex;
    ex.response.url = url;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Whole seconds, at least one, for each of the two limits.
    const auto limit = std::chrono::milliseconds(
        1000 * std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(client.config.timeout).count()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * limit.count() + 1000));  // a backstop only
    {
        util::ForkSafeSection section;  // setting the share takes its lock
        curl_easy_setopt(h, CURLOPT_SHARE, client.cookies->share());
    }
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    std::string verb(method);
    if (body != nullptr) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
    if (verb == "GET" && body == nullptr) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (!(verb == "POST" && body != nullptr)) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    std::string why;
    CURLcode rc = perform_with_limits(h, ex, limit, why);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    std::string reason = ex.too_large ? std::string(kAnswerTooLarge) : !why.empty() ? why : transfer_failure(rc, errbuf);
    if (rc != CURLE_OK && !(ex.head_complete && status > 0)) {
        return std::unexpected(SendFailure{std::move(reason), !unusable_url(rc)});
    }
    if (rc != CURLE_OK) ex.response.body_error = reason;
    ex.response.status = static_cast<std::uint16_t>(status);
    return std::move(ex.response);
}

}  // namespace

Result<Response> send_with_retries(const BrowserClient& client, std::string_view method, const std::string& url,
                                   const HeaderMap& headers, const std::string* body) {
    const std::uint32_t max_retries = client.config.max_retries;
    auto pause = [&](std::uint32_t attempt) {
        if (client.backoff_pause) client.backoff_pause(backoff_delay(attempt, client.backoff_unit));
        else backoff_sleep(attempt, client.backoff_unit);
    };
    for (std::uint32_t attempt = 0;; ++attempt) {
        auto sent = send_once(client, method, url, headers, body);
        if (!sent) {
            // A URL that cannot be used fails at once: retrying never makes it usable.
            // Nor is a try that the caller stopped made again.
            if (attempt >= max_retries || !sent.error().retryable || util::thread_stop_requested()) {
                return fail(Error::network(fmt::format("Request failed: {}", sent.error().reason)));
            }
            pause(attempt);
            continue;
        }
        Response& r = *sent;
        if (is_inspected(r.status)) {
            if (firewall_answer(r)) return fail(Error::waf_blocked(r.status));
            if (r.status == 429 || r.status == 503) return fail(Error::rate_limited(retry_after_seconds(r)));
        }
        if (r.status >= 400 && r.status <= 599) {
            if ((r.status == 502 || r.status == 504) && attempt < max_retries) {
                log::warn(kTarget, "HTTP {} for {} \u2014 retrying (attempt {}/{})", r.status, log::redact_url(url),
                          attempt + 1, max_retries);
                pause(attempt);
                continue;
            }
            return fail(Error::http(r.status, fmt::format("for {}", log::redact_url(url))));
        }
        return std::move(r);
    }
}

Result<std::string> read_text(const Response& response) {
    if (response.body_error) return fail(Error::network(fmt::format("body read failed: {}", *response.body_error)));
    auto text = decode_charset(response.body, response.header("Content-Type").value_or(""));
    if (!text) return fail(Error::network(fmt::format("body read failed: {}", text.error())));
    return std::move(*text);
}

Result<Page> get_following_redirects(const BrowserClient& client, const std::string& url) {
    std::string current = url;
    for (int hops = 0;;) {
        jitter_sleep(client.config.request_delay);
        auto r = send_with_retries(client, "GET", current, browser_headers(client), nullptr);
        if (!r) return fail(std::move(r.error()));
        if (is_redirect(r->status)) {
            current = resolve_location(current, r->header("Location").value_or(""));
            log::debug(kTarget, "GET redirect \u2192 {}", log::redact_url(current));
            if (++hops >= kMaxRedirectRequests) return fail(Error::too_many_redirects(log::redact_url(url)));
            continue;
        }
        auto text = read_text(*r);
        if (!text) return fail(std::move(text.error()));
        return Page{current, std::move(*text)};
    }
}

Result<Page> post_form(const BrowserClient& client, const std::string& url, const Pairs& fields,
                       const Pairs& extra_headers) {
    const std::string body = form_encode(fields);
    std::string current = url;
    for (int hop = 0;; ++hop) {
        jitter_sleep(client.config.request_delay);
        HeaderMap headers = browser_headers(client);
        if (hop == 0) headers.insert("Content-Type", "application/x-www-form-urlencoded");
        for (const auto& [name, value] : extra_headers) {
            if (token_name(name) && sendable_value(value)) headers.insert(name, value);
        }
        auto r = hop == 0 ? send_with_retries(client, "POST", current, headers, &body)
                          : send_with_retries(client, "GET", current, headers, nullptr);
        if (!r) return fail(std::move(r.error()));
        log::debug(kTarget, "post_form status={} url={}", r->status, log::redact_url(current));
        if (is_redirect(r->status)) {
            std::string next = resolve_location(current, r->header("Location").value_or(""));
            log::debug(kTarget, "redirect {} \u2192 {}", log::redact_url(current), log::redact_url(next));
            current = std::move(next);
            if (hop + 1 >= kMaxRedirectRequests) return fail(Error::too_many_redirects(log::redact_url(url)));
            continue;
        }
        auto text = read_text(*r);
        if (!text) return fail(std::move(text.error()));
        return Page{current, std::move(*text)};
    }
}

Result<std::string> post_json(const BrowserClient& client, const std::string& url, const std::string& json) {
    HeaderMap headers = json_headers(client);
    jitter_sleep(client.config.request_delay);
    auto r = send_with_retries(client, "POST", url, headers, &json);
    if (!r) return fail(std::move(r.error()));
    return read_text(*r);
}

// ---- cookies ----------------------------------------------------------------------

std::unordered_map<std::string, std::string> cookie_header(const BrowserClient& client, const std::string& url) {
    std::unordered_map<std::string, std::string> out;
    auto target = split_url(url);
    if (!target) return out;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The Cookie header value the store would send, by the usual rules of domain,
    // path, secure flag and expiry; then read back piece by piece.
    std::string header;
    for (const std::string& line : client.cookies->lines()) {
        auto cookie = parse_cookie_line(line);
        if (!cookie || !cookie->matches(*target, now.count())) continue;
        if (!header.empty()) header += "; ";
        header += cookie->name.empty() ? cookie->value : cookie->name + "=" + cookie->value;
    }
    if (header.empty() || !visible_ascii(header)) return out;
    std::string_view rest = header;
    while (true) {
        auto semi = rest.find(';');
        std::string piece(util::trim_ascii_space(rest.substr(0, semi)));
        if (auto eq = piece.find('='); eq != std::string::npos) {
            std::string value(util::trim_ascii_space(std::string_view(piece).substr(eq + 1)));
            if (!value.empty()) out[std::string(util::trim_ascii_space(std::string_view(piece).substr(0, eq)))] = std::move(value);
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

// ---- pauses -----------------------------------------------------------------------

namespace {

// A pause that the calling thread's stop check ends early (util/stop.hpp).
void pause_unless_stopped(std::chrono::milliseconds span) {
    util::sleep_unless_stopped(
        span, [](std::chrono::nanoseconds piece) { std::this_thread::sleep_for(piece); }, util::thread_stop_check());
}

}  // namespace

void jitter_sleep(std::chrono::nanoseconds request_delay) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request_delay).count();
    if (ms < 0) ms = 0;
    double product = static_cast<double>(ms) * uniform(0.5, 1.5);
    if (!(product > 0)) return;
    pause_unless_stopped(std::chrono::milliseconds(static_cast<std::int64_t>(product)));
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::chrono::milliseconds unit) {
    const std::uint64_t u = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unit.count()));
    const std::uint64_t cap = u * 30;
    std::uint64_t base = u;
    for (std::uint32_t i = 0; i < attempt && base < cap; ++i) base *= 2;
    std::uint64_t capped = std::min(base, cap);
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(capped) * uniform(0.75, 1.25)));
}

void backoff_sleep(std::uint32_t attempt, std::chrono::milliseconds unit) {
    auto d = backoff_delay(attempt, unit);
    if (d.count() > 0) pause_unless_stopped(d);
}

}  // namespace vorna::http
