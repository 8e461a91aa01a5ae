// The platform's blocking JSON transport: the replaceable interface and the
// libcurl implementation behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/types.hpp"

namespace vorna::http {

class ConnectionPool;

// One answer as a transport returns it.
struct TransportResponse {
    std::string content_type;  // Content-Type as sent; empty when missing or not visible ASCII
    std::string body;
    std::uint16_t status = 0;
};

using Header = std::pair<std::string_view, std::string>;

// Sends one request. Implementations must be safe to call from several threads
// at once; an error text means that no answer was obtained.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual std::expected<TransportResponse, std::string> send(std::string_view method, const std::string& url,
                                                               const std::vector<Header>& headers,
                                                               const Json* body,
                                                               std::optional<std::chrono::milliseconds> timeout) = 0;
};

// Which redirects a transport follows.
struct RedirectPolicy {
    int max_redirects = 10;
    bool https_only = false;  // every URL asked, the first one included, must be https
};

// The libcurl transport: TLS verified against the trusted roots of tls.hpp (the
// roots carried in the binary plus VORNA_CA_BUNDLE's), 30 s per request unless a
// request says otherwise, gzip/deflate/br decoded, no cookies. Redirects are
// followed here as the policy allows, each Location resolved by `util::parse_url`
// (util/url.hpp): never to a plain-http URL from https, and the Authorization and Cookie
// headers are dropped as soon as a redirect leaves the origin (`url_origin`).
class BlockingTransport final : public HttpTransport {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};
    static constexpr int MAX_REDIRECTS = RedirectPolicy{}.max_redirects;

    // Error text when the HTTP client cannot be set up (TLS roots unreadable...).
    static std::expected<std::unique_ptr<BlockingTransport>, std::string> make(RedirectPolicy policy = {});
    ~BlockingTransport() override;
    BlockingTransport(const BlockingTransport&) = delete;
    BlockingTransport& operator=(const BlockingTransport&) = delete;

    std::expected<TransportResponse, std::string> send(std::string_view method, const std::string& url,
                                                       const std::vector<Header>& headers, const Json* body,
                                                       std::optional<std::chrono::milliseconds> timeout) override;

private:
    BlockingTransport(ConnectionPool* pool, RedirectPolicy policy);
    ConnectionPool* pool_;  // the process's, never freed
    RedirectPolicy policy_;
};

}  // namespace vorna::http
