/*
 * Builds the program's error values and turns them into the text shown to the user. Each factory
 * fixes a kind and stores just the data that kind needs: a text, an HTTP status, a retry delay or
 * a shared detail record. Nothing is worded for display until fmt() runs, except where the stored
 * text is already the whole message, as with the long explanation that ApiUnavailableInfo::make
 * composes. I/O and JSON errors have no kind of their own; they become Other with a prefix in the
 * text.
 */
#include "types/types.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace vorna {

ApiUnavailableInfo ApiUnavailableInfo::make(std::string base_url, std::string path, std::uint16_t status,
                                            std::string content_type, std::optional<std::string> api_version) {
    constexpr std::string_view prefix = "/api/v4";
    std::string head = fmt::format("{} returned the VornaVDI web page instead of data (HTTP {}, {}).\n",
                                   util::shown_text(path),
                                   status, content_type.empty() ? std::string("unknown content type") : content_type);
    std::string message;
    // Whether a version is known picks the explanation: without one the host is described as not
    // answering API requests, with one the old API is described as removed and retrying as
    // useless.
    if (!api_version) {
        message = fmt::format(
            "{}The API is not answering on this host \u2014 requests to {}/\u2026 are being served the web UI "
            "instead.\nThis is a server-side condition, not a problem with your session or credentials. Check {} "
            "in a browser, then try again.",
            head, prefix, base_url);
    } else {
        message = fmt::format(
            "{}This deployment now runs VornaVDI API {}, and the {} API that this CLI is built on has been removed "
            "from it.\nThat is an upstream change, not a fault in your session or credentials \u2014 retrying will "
            "not help. The web UI keeps working because it uses a different transport.\n`vorna` needs to be ported "
            "to the new API before it can talk to this server.",
            head, *api_version, prefix);
    }
    // The strings are moved only now, since both messages above still read them.
    ApiUnavailableInfo info;
    info.base_url = std::move(base_url);
    info.path = std::move(path);
    info.content_type = std::move(content_type);
    info.message = std::move(message);
    info.api_version = std::move(api_version);
    info.status = status;
    return info;
}

Error Error::network(std::string text) { Error e(Kind::Network); e.text_ = std::move(text); return e; }
Error Error::http(std::uint16_t status, std::string message) {
    Error e(Kind::Http);
    e.status_ = status;
    e.text_ = std::move(message);
    return e;
}
Error Error::waf_blocked(std::uint16_t status) { Error e(Kind::WafBlocked); e.status_ = status; return e; }
// The delay is kept as given, zero included; fmt() decides whether it is worth showing.
Error Error::rate_limited(std::optional<std::uint64_t> retry_after) {
    Error e(Kind::RateLimited);
    e.retry_after_ = retry_after;
    return e;
}
Error Error::auth(AuthFailure failure) {
    // An empty correlation id counts as absent, so readers of the record need to test only for
    // presence.
    if (failure.correlation_id && failure.correlation_id->empty()) failure.correlation_id.reset();
    Error e(Kind::Auth);
    // The message is copied before the record is moved from; swapping these two lines would leave
    // text_ without it.
    e.text_ = failure.message;
    e.auth_ = std::make_shared<const AuthFailure>(std::move(failure));
    return e;
}
Error Error::login_page(std::string text) { return with_text(Kind::LoginPage, std::move(text)); }
Error Error::login_flow(std::string text) { return with_text(Kind::LoginFlow, std::move(text)); }
Error Error::saml_rejected(std::string text) { return with_text(Kind::SamlRejected, std::move(text)); }
Error Error::acs(std::string text) { return with_text(Kind::Acs, std::move(text)); }
Error Error::saml_parse(std::string text) { return with_text(Kind::SamlParse, std::move(text)); }
Error Error::too_many_redirects(std::string url) { return with_text(Kind::TooManyRedirects, std::move(url)); }
// The text is the bare desktop id, not a sentence, and may be empty; fmt() words both cases.
Error Error::booking_required(std::string desktop_id) {
    return with_text(Kind::BookingRequired, std::move(desktop_id));
}
Error Error::api_unavailable(ApiUnavailableInfo info) {
    Error e(Kind::ApiUnavailable);
    // Message and status are duplicated out of the record first, because the move below empties
    // it. fmt() can then print this kind without touching api_.
    e.text_ = info.message;
    e.status_ = info.status;
    e.api_ = std::make_shared<const ApiUnavailableInfo>(std::move(info));
    return e;
}
Error Error::installer(std::string text) { return with_text(Kind::Installer, std::move(text)); }
Error Error::unsupported_platform(std::string text) { return with_text(Kind::UnsupportedPlatform, std::move(text)); }
Error Error::timeout(std::string text) { return with_text(Kind::Timeout, std::move(text)); }
Error Error::other(std::string text) { return with_text(Kind::Other, std::move(text)); }
Error Error::from_io_error(const std::error_code& ec) { return other(fmt::format("I/O error: {}", ec.message())); }
Error Error::from_io_error(std::string_view description) { return other(fmt::format("I/O error: {}", description)); }
// The generic category reads the number as a POSIX errno value, so ENOENT gives "I/O error: No
// such file or directory".
Error errno_error(int err) { return Error::from_io_error(std::error_code(err, std::generic_category())); }
Error Error::from_json_error(std::string_view description) {
    return other(fmt::format("JSON error: {}", description));
}

// Inside this member, "fmt::" still names the library, because a name before "::" is looked up
// among namespaces and types only.
std::string Error::fmt() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("network: {}", text_);
        case Kind::Http: return fmt::format("HTTP {}: {}", status_, text_);
        case Kind::WafBlocked: return fmt::format("WAF blocked (HTTP {})", status_);
        case Kind::RateLimited:
            // A delay of 0 is worded like a missing one, so "retry after 0s" is not printed.
            if (retry_after_ && *retry_after_ > 0) return fmt::format("Rate limited; retry after {}s", *retry_after_);
            return "Rate limited";
        case Kind::TooManyRedirects: return fmt::format("too many redirects: {}", text_);
        case Kind::BookingRequired:
            if (text_.empty()) return "Desktop requires a booking before it can be started";
            return fmt::format("Desktop requires a booking before it can be started (desktop id: {})", text_);
        case Kind::Timeout: return fmt::format("timeout: {}", text_);
        // The remaining kinds carry a complete message and are shown without a prefix. A new kind
        // that leaves text_ empty needs its own case, as WafBlocked has, or it would print
        // nothing.
        default: return text_;
    }
}

Error Error::with_text(Kind k, std::string text) {
    Error e(k);
    e.text_ = std::move(text);
    return e;
}

}  // namespace vorna
