// Records, errors, sessions and times shared by every module.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorna {

using Json = nlohmann::ordered_json;

// UTC instant with nanosecond precision. Nanoseconds in 64 bits reach only the
// years 1677 to 2262; 128 bits hold every year of the calendar (and "never"
// expiry dates such as 9999-12-31).
__extension__ typedef __int128 TimeCount;
using Nanoseconds = std::chrono::duration<TimeCount, std::nano>;
using DateTime = std::chrono::sys_time<Nanoseconds>;

// A refused sign-in: the sentence shown to the user plus the identity
// provider's own code and correlation id when they are known.
struct AuthFailure {
    std::string message;
    std::optional<std::string> code;            // "AADSTS" and a number
    std::optional<std::string> correlation_id;  // never an empty text

    // The failure with correlation_id set to the id, or cleared when it is empty.
    AuthFailure with_correlation_id(std::string id) const;
};

// What an API path answered with the platform's web page carries.
struct ApiUnavailableInfo {
    std::string base_url;
    std::string path;
    std::string content_type;  // media type, may be empty
    std::string message;       // composed explanation, the error's message
    std::optional<std::string> api_version;
    std::uint16_t status = 0;

    static ApiUnavailableInfo make(std::string base_url, std::string path, std::uint16_t status,
                                   std::string content_type, std::optional<std::string> api_version);
};

// The one error type. The kind order is fixed: consumers classify by index.
class Error {
public:
    enum class Kind : std::uint8_t {
        Network = 0,
        Http,
        WafBlocked,
        RateLimited,
        Auth,
        LoginPage,
        LoginFlow,
        SamlRejected,
        Acs,
        SamlParse,
        SessionExpired,
        TooManyRedirects,
        BookingRequired,
        ApiUnavailable,
        Installer,
        UnsupportedPlatform,
        Timeout,
        Other,
    };

    static Error network(std::string text);
    static Error http(std::uint16_t status, std::string message);
    static Error waf_blocked(std::uint16_t status);
    static Error rate_limited(std::optional<std::uint64_t> retry_after);
    static Error auth(AuthFailure failure);
    static Error login_page(std::string text);
    static Error login_flow(std::string text);
    static Error saml_rejected(std::string text);
    static Error acs(std::string text);
    static Error saml_parse(std::string text);
    static Error too_many_redirects(std::string url);
    static Error booking_required(std::string desktop_id);
    static Error api_unavailable(ApiUnavailableInfo info);
    static Error installer(std::string text);
    static Error unsupported_platform(std::string text);
    static Error timeout(std::string text);
    static Error other(std::string text);
    static Error from_io_error(const std::error_code& ec);
    static Error from_io_error(std::string_view description);
    static Error from_json_error(std::string_view description);

    Kind kind() const { return kind_; }
    int index() const { return static_cast<int>(kind_); }
    bool is(Kind k) const { return kind_ == k; }

    // The message shown to users, composed by the kind's template.
    std::string fmt() const;

    // Payload fields. text(): the single text of the text-carrying kinds, the
    // message of Http, the URL of TooManyRedirects, the desktop id of
    // BookingRequired.
    const std::string& text() const { return text_; }
    std::uint16_t status() const { return status_; }
    std::optional<std::uint64_t> retry_after() const { return retry_after_; }
    const AuthFailure* auth_failure() const { return auth_.get(); }
    const ApiUnavailableInfo* api_unavailable_info() const { return api_.get(); }
    const std::string& desktop_id() const { return text_; }

private:
    explicit Error(Kind k) : kind_(k) {}
    static Error with_text(Kind k, std::string text);
    Kind kind_;
    std::string text_;
    std::uint16_t status_ = 0;
    std::optional<std::uint64_t> retry_after_;
    std::shared_ptr<const AuthFailure> auth_;
    std::shared_ptr<const ApiUnavailableInfo> api_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The I/O error that the errno value `err` names ("I/O error: No such file or directory").
Error errno_error(int err);

// ---- times -----------------------------------------------------------------
namespace types {

DateTime now_utc();
std::optional<DateTime> jwt_expiry(std::string_view token);
std::string format_datetime(DateTime t);
std::optional<DateTime> parse_datetime(std::string_view text);
bool within_validity_window(std::optional<DateTime> not_before, std::optional<DateTime> not_on_or_after,
                            std::int64_t skew_seconds);
// Seconds since the epoch to an instant; nothing when outside the calendar.
std::optional<DateTime> from_unix_seconds(std::int64_t seconds);
// The first and last instants of the calendar that dates are read and written in
// (the years 0 to 9999: a date text has a four-digit year).
DateTime first_calendar_instant();
DateTime last_calendar_instant();
// Whole seconds of an instant (rounded down), clamped to the calendar.
std::chrono::sys_seconds calendar_seconds(DateTime t);

// Shared member readers.
std::optional<std::string> json_string(const Json& value, std::string_view member);
std::int64_t json_port(const Json* value, std::int64_t fallback);
std::optional<std::string> os_from_image(const Json* value);
bool json_truth(const Json& value);

}  // namespace types

// ---- session -----------------------------------------------------------------
struct Session {
    std::string token;
    std::string username;
    DateTime expires_at{};

    // A session for the token, expiring when its JWT says (a default lifetime when
    // the token carries no expiry).
    static Session make(std::string token, std::string username);
    bool is_valid() const;
    Json to_json() const;
    static Result<Session> from_json(const Json& value);
};

// ---- platform records ----------------------------------------------------------
struct Desktop {
    std::string id;
    std::string name;
    std::string state;
    std::optional<std::string> ip;
    std::optional<std::string> description;
    std::optional<std::string> os;
    std::optional<std::string> image;
    std::optional<std::string> template_id;
    std::optional<std::int64_t> vcpus;
    std::optional<std::int64_t> memory_mb;
    std::optional<std::string> status_reason;

    static Desktop from_json(const Json& value);
};

struct Template {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> os;
    std::optional<std::string> category;
    std::optional<std::string> category_name;
    bool enabled = true;
    std::optional<std::int64_t> vcpus;
    std::optional<std::int64_t> memory_mb;
    std::optional<std::int64_t> disk_size_gb;

    static Template from_json(const Json& value);
};

struct Media {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> status;
    std::optional<std::string> kind;
    std::optional<std::string> size;
    std::optional<std::string> progress;
    bool owned = false;
    std::optional<std::string> url;  // where the platform downloaded it from, when it says

    static Media from_json(const Json& value, bool owned);
};

struct VpnConfig {
    std::string content;
    std::string name;
    std::string ext;

    static VpnConfig from_json(const Json& value);
};

struct BastionSsh {
    bool enabled = false;
    std::int64_t port = 22;
    std::vector<std::string> authorized_keys;

    static BastionSsh from_json(const Json* value);
};

struct BastionHttp {
    bool enabled = false;
    std::int64_t http_port = 80;
    std::int64_t https_port = 443;
    bool proxy_protocol = false;

    static BastionHttp from_json(const Json* value);
};

struct BastionTarget {
    std::string id;
    std::string desktop_id;
    std::string user_id;
    BastionSsh ssh;
    BastionHttp http;
    std::vector<std::string> domains;

    static Result<BastionTarget> from_json(const Json& value);
};

struct ApiKeyStatus {
    bool exists = false;
    std::optional<DateTime> expires;

    static ApiKeyStatus from_json(const Json& value);
};

struct InstallProfile {
    std::string id;
    std::string name;

    static InstallProfile from_json(const Json& value);
};

struct ReadyStorage {
    std::string id;
    std::vector<std::string> domain_ids;

    static ReadyStorage from_json(const Json& value);
};

}  // namespace vorna
