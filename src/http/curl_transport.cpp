// BlockingTransport: each request borrows a libcurl handle from the process's
// connection pool, so one transport serves concurrent callers and a new client
// reuses the connection an earlier one opened. Only reads go over a reused
// connection; a request that changes something gets a connection of its own, so that
// it is never sent twice.
#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/curl_share.hpp"
#include "http/tls.hpp"
#include "http/transport.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace vorna::http {

namespace {

// A handle of the process's pool for the length of one request.
struct Lease {
    ConnectionPool* pool;
    ConnectionPool::Handle handle;
    ~Lease() { pool->release(handle); }
};

bool is_token_char(unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_method(std::string_view m) {
    return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Header values must not be able to start another header line.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
}

// A header line without the spaces, tabs and line ends around it (not the other
// white-space bytes: those stay part of the value).
std::string_view trim_header_blanks(std::string_view s) { return util::trim_bytes(s, " \t\r\n"); }

struct Capture {
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> location;  // the Location header as sent
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* cap = static_cast<Capture*>(user);
    if (size * n > kMaxAnswerBytes - cap->body.size()) {
        cap->too_large = true;
        return 0;  // libcurl ends the transfer
    }
    cap->body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* cap = static_cast<Capture*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response (after 1xx): forget the previous headers.
        cap->content_type.reset();
        cap->location.reset();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trim_header_blanks(line.substr(0, colon));
        const std::string_view value = trim_header_blanks(line.substr(colon + 1));
        if (util::iequals_ascii(name, "content-type")) cap->content_type = std::string(value);
        if (util::iequals_ascii(name, "location")) cap->location = std::string(value);
    }
    return size * n;
}

struct Hop {
    long status = 0;
    std::optional<std::string> location;  // the Location header of a redirect, as sent
    TransportResponse response;
};

// Whether libcurl may send the request again on its own. On a reused connection that
// turns out to be closed, libcurl silently resends the request on a new one; for a
// request that changes something that can do it twice (the first one may have been
// carried out before the connection died), so only reads go over reused connections.
bool repeatable(std::string_view method) { return method == "GET" || method == "HEAD"; }

// A failed request that reached the server: its effect is unknown.
std::string lost_answer(std::string reason) {
    return reason + " \u2014 the request was sent but no answer came back, so it may have been carried out";
}

std::expected<Hop, std::string> perform(ConnectionPool& pool, ConnectionPool::Handle handle, std::string_view method, const std::string& url,
                                        const std::vector<Header>& headers, const std::string* body,
                                        std::chrono::milliseconds timeout) {
    CURL* h = handle.easy;
    if (auto ready = pool.prepare(h); !ready) return std::unexpected(ready.error());

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
    }
    if (body != nullptr) list = curl_slist_append(list, "Expect:");

    Capture cap;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string method_text(method);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &cap);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &cap);
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || body != nullptr) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    if (body != nullptr) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
    const bool once = !repeatable(method);
    if (once) {
        // A connection of its own, opened for this request and closed after it: libcurl
        // resends only what it sent over a reused connection.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    // libcurl ends the transfer at its time limit; the waits themselves need no limit.
    CURLcode rc = run_transfer(handle.multi, h, [] { return std::chrono::milliseconds(1000); });
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
        if (cap.too_large) return std::unexpected(std::string(kAnswerTooLarge));
        std::string reason = transfer_failure(rc, errbuf);
        long sent = 0;
        if (once && curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) {
            return std::unexpected(lost_answer(std::move(reason)));
        }
        return std::unexpected(std::move(reason));
    }
    Hop hop;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
    if (hop.status >= 300 && hop.status < 400) hop.location = std::move(cap.location);
    hop.response.status = static_cast<std::uint16_t>(hop.status);
    hop.response.body = std::move(cap.body);
    if (cap.content_type && visible_ascii(*cap.content_type)) hop.response.content_type = std::move(*cap.content_type);
    return hop;
}

}  // namespace

BlockingTransport::BlockingTransport(ConnectionPool* pool, RedirectPolicy policy) : pool_(pool), policy_(policy) {}
BlockingTransport::~BlockingTransport() = default;

std::expected<std::unique_ptr<BlockingTransport>, std::string> BlockingTransport::make(RedirectPolicy policy) {
    // Proves the TLS set-up (the roots, VORNA_CA_BUNDLE) before the first request.
    auto pool = [] {
        TlsWork work;
        return http::shared_connections();
    }();
    if (!pool) return std::unexpected(pool.error());
    return std::unique_ptr<BlockingTransport>(new BlockingTransport(*pool, policy));
}

std::expected<TransportResponse, std::string> BlockingTransport::send(
    std::string_view method, const std::string& url, const std::vector<Header>& headers, const Json* body,
    std::optional<std::chrono::milliseconds> timeout) {
    if (!valid_method(method)) return std::unexpected(std::string("invalid HTTP method"));
    for (const auto& [name, value] : headers) {
        if (!valid_method(name) || !valid_header_value(value)) return std::unexpected(std::string("invalid header"));
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout.value_or(DEFAULT_TIMEOUT);

    std::string current_method(method);
    std::string current_url = url;
    std::optional<std::string> payload;
    if (body != nullptr) payload = util::dump_compact(*body);
    std::vector<Header> current_headers = headers;
    if (policy_.https_only) {
        auto first = util::url_origin(current_url);
        if (!first || first->scheme != "https") return std::unexpected(std::string("only https URLs are allowed"));
    }

    for (int redirects = 0;; ++redirects) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("operation timed out"));
        TlsWork work;
        Lease lease{pool_, pool_->acquire()};
        if (lease.handle.easy == nullptr) return std::unexpected(std::string("cannot create a libcurl handle"));
        auto hop = perform(*pool_, lease.handle, current_method, current_url, current_headers,
                           payload ? &*payload : nullptr, left);
        if (!hop) return std::unexpected(hop.error());
        if (!hop->location) return std::move(hop->response);

        if (redirects >= policy_.max_redirects) return std::unexpected(std::string("too many redirects"));
        // The target is resolved and judged by this system's URL parser, and libcurl is
        // given that reading, so what goes with the request is decided on the host it
        // goes to.
        auto base = util::parse_url(current_url);
        auto target = base ? util::parse_url(*hop->location, &*base) : std::nullopt;
        auto from = base ? util::url_origin(*base) : std::nullopt;
        auto to = target ? util::url_origin(*target) : std::nullopt;
        if (!from || !to || (to->scheme != "https" && to->scheme != "http")) {
            return std::unexpected(std::string("redirect to an unsupported URL"));
        }
        if (from->scheme == "https" && to->scheme != "https") {
            return std::unexpected(std::string("redirect from https to plain http refused"));
        }
        if (policy_.https_only && to->scheme != "https") {
            return std::unexpected(std::string("redirect to a URL that is not https refused"));
        }
        if (*from != *to) {
            // Credentials belong to the origin they were given for.
            std::erase_if(current_headers, [](const Header& hd) {
                return util::iequals_ascii(hd.first, "authorization") || util::iequals_ascii(hd.first, "cookie");
            });
        }
        const bool to_get = hop->status == 303 ? current_method != "HEAD"
                                               : (hop->status == 301 || hop->status == 302) && current_method == "POST";
        if (to_get) {
            current_method = "GET";
            payload.reset();
            std::erase_if(current_headers, [](const Header& hd) { return util::iequals_ascii(hd.first, "content-type"); });
        }
        current_url = target->serialize(true);
    }
}

}  // namespace vorna::http
