// The command line's platform session: where it comes from (an API key, the cache
// or a sign-in), and the rule that signs in again once when a token is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/ui/ui.hpp"
#include "types/types.hpp"
#include "vornavdi/client.hpp"

namespace vorna::cli::session {

inline constexpr std::string_view API_KEY_VAR = "VORNA_API_KEY";

struct CliSession {
    Session session;
    // How to sign in again; always `login` outside tests.
    std::function<Result<Session>()> relogin;
    // Set by a sign-in made during this command until a call succeeds with it.
    bool reauthenticated = false;
    // The session is the key in VORNA_API_KEY; it is never renewed by signing in.
    bool api_key_mode = false;

    // A client on a copy of the session and the default base URL; calls made on it
    // are not retried after a sign-in.
    Result<vornavdi::ApiClient> client() const;
    // Replaces a refused session by a fresh sign-in (never in API-key mode).
    Status reauthenticate();
    // The same with a running spinner's line cleared while the sign-in talks.
    Status reauthenticate_with_spinner(ui::Spinner& spinner);
    // A session that ran out while a long download was being followed: says so and
    // signs in again with the spinner paused.
    Status refresh_during_download(ui::Spinner& spinner);

private:
    Status sign_in_again(std::string_view note);
};

struct Credentials {
    std::string username;
    std::string password;
};

Result<CliSession> bootstrap();
// bootstrap, then (when verbose) one line on standard error naming the source.
Result<CliSession> open(bool verbose);
Result<CliSession> from_api_key(std::string_view raw);
// Asks for credentials when needed, signs in, caches the session.
Result<Session> login();
Result<Credentials> prompt_credentials();
std::string normalize_username(std::string_view username);

// A date-time as messages show it: "2026-05-01 14:30 UTC".
std::string format_minutes_utc(DateTime t);

// The message of a refused API key.
Error api_key_rejected();

// Runs `call(session, args...)`; when the platform refuses the token (HTTP 401 or
// 403) signs in again once and runs it once more. The call reads the session
// afresh on each run, so the retry presents the new token.
template <class Call, class... Args>
auto with_reauth(CliSession& s, ui::Spinner* spinner, Call&& call, const Args&... args)
    -> decltype(call(std::as_const(s), args...)) {
    auto first = call(std::as_const(s), args...);
    if (first) {
        s.reauthenticated = false;
        return first;
    }
    const Error& e = first.error();
    const bool refused = e.is(Error::Kind::Http);
    if (s.api_key_mode) {
        if (refused && e.status() == 401) return fail(api_key_rejected());
        return first;
    }
    if (!refused || (e.status() != 401 && e.status() != 403) || s.reauthenticated) return first;
    Status again = spinner != nullptr ? s.reauthenticate_with_spinner(*spinner) : s.reauthenticate();
    if (!again) {
        if (e.status() == 403) return first;
        return fail(std::move(again.error()));
    }
    auto second = call(std::as_const(s), args...);
    if (second) s.reauthenticated = false;
    return second;
}

// ---- one platform call each, on a fresh client ------------------------------------
Result<std::vector<Desktop>> call_get_desktops(const CliSession& s, const std::optional<std::string>& name);
Result<std::string> call_start_desktop(const CliSession& s, const std::string& desktop_id);
Result<std::string> call_stop_desktop(const CliSession& s, const std::string& desktop_id);
Result<Json> call_get_domain_info(const CliSession& s, const std::string& desktop_id);
Status call_delete_desktop(const CliSession& s, const std::string& desktop_id);
Status call_delete_desktop_permanent(const CliSession& s, const std::string& desktop_id);

// ---- templates and media ----------------------------------------------------------------
Result<std::vector<Template>> call_get_templates(const CliSession& s, const std::optional<std::string>& category_id);
Result<std::string> call_promote_to_template(const CliSession& s, const std::string& desktop_id,
                                             const std::string& name, const std::optional<std::string>& description,
                                             bool enabled);
Result<std::vector<Media>> call_get_media(const CliSession& s);
Result<std::optional<Media>> call_find_media_by_name(const CliSession& s, const std::string& name);
Status call_add_media_from_url(const CliSession& s, const std::string& name, const std::string& url,
                               const std::optional<std::string>& description);
Status call_delete_media(const CliSession& s, const std::string& media_id);
Result<std::vector<InstallProfile>> call_get_media_installs(const CliSession& s);
Result<std::vector<ReadyStorage>> call_get_ready_storage(const CliSession& s);
// `created` keeps the desktop once the creating request has succeeded, so the
// retry after a sign-in never creates a second one (pass the same slot to both runs).
Result<Desktop> call_create_desktop_from_media(const CliSession& s, const vornavdi::FromMediaRequest& request,
                                               std::optional<Desktop>* created);

// Definition edits and creation.
Result<Desktop> call_create_desktop(const CliSession& s, const std::string& template_id, const std::string& name,
                                    const std::optional<std::string>& description);
Status call_update_desktop_config(const CliSession& s, const std::string& desktop_id, const Json& partial);
Status call_update_desktop_reservables(const CliSession& s, const std::string& desktop_id,
                                       std::optional<std::vector<std::string>> vgpus);
Status call_detach_media_from_desktop(const CliSession& s, const std::string& desktop_id);

// Bastion and VPN.
Result<BastionTarget> call_get_bastion(const CliSession& s, const std::string& desktop_id);
Result<BastionTarget> call_set_bastion(const CliSession& s, const std::string& desktop_id, bool ssh_enabled,
                                       std::int64_t ssh_port, std::optional<std::vector<std::string>> authorized_keys,
                                       bool http_enabled);
Result<BastionTarget> call_add_ssh_key(const CliSession& s, const std::string& desktop_id,
                                       const std::string& public_key);
Result<VpnConfig> call_get_vpn_config(const CliSession& s);

// Bookings, API keys and the hardware the account may choose.
Result<std::string> call_book_desktop_now(const CliSession& s, const std::string& desktop_id,
                                          std::chrono::seconds length);
Result<std::string> call_generate_api_key(const CliSession& s, std::uint32_t minutes);
Result<ApiKeyStatus> call_get_api_key_status(const CliSession& s);
Status call_expire_api_key(const CliSession& s);
Result<Json> call_get_allowed_hardware(const CliSession& s);

}  // namespace vorna::cli::session
