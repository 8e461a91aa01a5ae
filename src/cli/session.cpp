#include "cli/session.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "creds_cache/creds_cache.hpp"
#include "util/env.hpp"
#include "util/settings.hpp"
#include "vornavdi/paths.hpp"
#include "vornavdi/saml_login.hpp"

namespace vorna::cli::session {

std::string format_minutes_utc(DateTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(types::calendar_seconds(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

Error api_key_rejected() {
    return Error::other(fmt::format(
        "the API key in {0} was rejected (401). Make a new one with `vorna api-key create`, or unset {0} to log in "
        "instead.",
        API_KEY_VAR));
}

Result<vornavdi::ApiClient> CliSession::client() const {
    return vornavdi::ApiClient::make(session, vornavdi::DEFAULT_BASE_URL());
}

Status CliSession::reauthenticate() { return sign_in_again("Cached VornaVDI session expired, re-authenticating..."); }

Status CliSession::refresh_during_download(ui::Spinner& spinner) {
    spinner.finish();
    Status outcome = sign_in_again("Session expired during ISO download; refreshing...");
    spinner.start();
    return outcome;
}

Status CliSession::sign_in_again(std::string_view note) {
    if (api_key_mode) return fail(api_key_rejected());
    creds_cache::clear_session();
    ui::eprint_line(note);
    auto fresh = relogin();
    if (!fresh) return fail(std::move(fresh.error()));
    session = std::move(*fresh);
    reauthenticated = true;
    return {};
}

Status CliSession::reauthenticate_with_spinner(ui::Spinner& spinner) {
    spinner.finish();
    Status outcome = reauthenticate();
    spinner.start();
    return outcome;
}

Result<CliSession> from_api_key(std::string_view raw) {
    std::string_view key = raw;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    Session s = Session::make(std::string(key), "api-key");
    if (!(types::now_utc() < s.expires_at)) {
        return fail(Error::other(fmt::format(
            "the API key in {0} expired on {1}. Make a new one with `vorna api-key create` (unset {0} to log in "
            "instead).",
            API_KEY_VAR, format_minutes_utc(s.expires_at))));
    }
    return CliSession{std::move(s), login, false, true};
}

Result<CliSession> bootstrap() {
    if (auto problem = settings::server_url_problem()) return fail(Error::other(std::move(*problem)));
    if (auto key = util::env_text(API_KEY_VAR.data())) return from_api_key(*key);
    // The cache counts only for the platform and the user that this sign-in would use.
    std::optional<std::string> user;
    if (auto named = util::env_text("NORDEL_USERNAME")) user = normalize_username(*named);
    if (auto cached = creds_cache::load_session(vornavdi::DEFAULT_BASE_URL(), user))
        return CliSession{std::move(*cached), login, false, false};
    // A stale or unreadable cache must not survive a failed sign-in.
    creds_cache::clear_session();
    auto fresh = login();
    if (!fresh) return fail(std::move(fresh.error()));
    return CliSession{std::move(*fresh), login, true, false};
}

Result<CliSession> open(bool verbose) {
    auto s = bootstrap();
    if (!s || !verbose) return s;
    if (s->api_key_mode) {
        ui::eprint_line(fmt::format("Using the API key in {}.", API_KEY_VAR));
    } else if (!s->reauthenticated) {
        ui::eprint_line("Using cached VornaVDI session.");
    }
    return s;
}

std::string normalize_username(std::string_view username) {
    if (username.find('@') != std::string_view::npos) return std::string(username);
    return fmt::format("{}@{}", username, settings::email_domain());
}

Result<Credentials> prompt_credentials() {
    auto user = util::env_text("NORDEL_USERNAME");
    auto pass = util::env_text("NORDEL_PASSWORD");
    if (user && pass) return Credentials{normalize_username(*user), std::move(*pass)};
    if (!ui::stdin_is_terminal()) {
        return fail(Error::other(
            "stdin is not a terminal: cannot prompt for credentials. Set NORDEL_USERNAME/NORDEL_PASSWORD (e.g. in a "
            ".env file), or run from an interactive shell."));
    }
    if (!user) {
        ui::eprint_line(fmt::format("Enter your Nordel username. The @{} suffix is added automatically.",
                                    settings::email_domain()));
        auto answer = ui::prompt_text("Username", "");
        if (!answer) return fail(std::move(answer.error()));
        user = std::move(*answer);
    }
    std::string username = normalize_username(*user);
    if (!pass) {
        auto answer = ui::prompt_password("Password: ");
        if (!answer) return fail(std::move(answer.error()));
        pass = std::move(*answer);
    }
    return Credentials{std::move(username), std::move(*pass)};
}

Result<Session> login() {
    auto creds = prompt_credentials();
    if (!creds) return fail(std::move(creds.error()));
    ui::eprint_line("Authenticating with VornaVDI...");
    const std::string base_url = vornavdi::DEFAULT_BASE_URL();
    auto client = vornavdi::saml_login(creds->username, creds->password, base_url, std::nullopt);
    if (!client) return fail(std::move(client.error()));
    Session fresh = vornavdi::ApiClient::into_session(std::move(*client));
    auto path = creds_cache::save_session(fresh, base_url);
    if (!path) return fail(std::move(path.error()));
    ui::eprint_line(fmt::format("VornaVDI session cached at {}", path->string()));
    return fresh;
}

// ---- call closures ------------------------------------------------------------------

namespace {
template <class F>
auto on_fresh_client(const CliSession& s, F&& f) -> decltype(f(std::declval<const vornavdi::ApiClient&>())) {
    auto client = s.client();
    if (!client) return fail(std::move(client.error()));
    return f(*client);
}
}  // namespace

Result<std::vector<Desktop>> call_get_desktops(const CliSession& s, const std::optional<std::string>& name) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.get_desktops(name); });
}
Result<std::string> call_start_desktop(const CliSession& s, const std::string& desktop_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop_id); });
}
Result<std::string> call_stop_desktop(const CliSession& s, const std::string& desktop_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.stop_desktop(desktop_id, false); });
}
Result<Json> call_get_domain_info(const CliSession& s, const std::string& desktop_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.get_domain_info(desktop_id); });
}
Status call_delete_desktop(const CliSession& s, const std::string& desktop_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.delete_desktop(desktop_id); });
}
Status call_delete_desktop_permanent(const CliSession& s, const std::string& desktop_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.delete_desktop_permanent(desktop_id); });
}

Result<std::vector<Template>> call_get_templates(const CliSession& s, const std::optional<std::string>& category_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.get_templates(category_id); });
}
Result<std::string> call_promote_to_template(const CliSession& s, const std::string& desktop_id,
                                             const std::string& name, const std::optional<std::string>& description,
                                             bool enabled) {
    return on_fresh_client(
        s, [&](const vornavdi::ApiClient& c) { return c.promote_to_template(desktop_id, name, description, enabled); });
}
Result<std::vector<Media>> call_get_media(const CliSession& s) {
    return on_fresh_client(s, [](const vornavdi::ApiClient& c) { return c.get_media(); });
}
Result<std::optional<Media>> call_find_media_by_name(const CliSession& s, const std::string& name) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.find_media_by_name(name); });
}
Status call_add_media_from_url(const CliSession& s, const std::string& name, const std::string& url,
                               const std::optional<std::string>& description) {
    return on_fresh_client(s,
                           [&](const vornavdi::ApiClient& c) { return c.add_media_from_url(name, url, description); });
}
Status call_delete_media(const CliSession& s, const std::string& media_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.delete_media(media_id); });
}
Result<std::vector<InstallProfile>> call_get_media_installs(const CliSession& s) {
    return on_fresh_client(s, [](const vornavdi::ApiClient& c) { return c.get_media_installs(); });
}
Result<std::vector<ReadyStorage>> call_get_ready_storage(const CliSession& s) {
    return on_fresh_client(s, [](const vornavdi::ApiClient& c) { return c.get_ready_storage(); });
}
Result<Desktop> call_create_desktop_from_media(const CliSession& s, const vornavdi::FromMediaRequest& request,
                                               std::optional<Desktop>* created) {
    return on_fresh_client(
        s, [&](const vornavdi::ApiClient& c) { return c.create_desktop_from_media(request, *created); });
}

Result<Desktop> call_create_desktop(const CliSession& s, const std::string& template_id, const std::string& name,
                                    const std::optional<std::string>& description) {
    return on_fresh_client(
        s, [&](const vornavdi::ApiClient& c) { return c.create_desktop(template_id, name, description); });
}
Status call_update_desktop_config(const CliSession& s, const std::string& desktop_id, const Json& partial) {
    return on_fresh_client(
        s, [&](const vornavdi::ApiClient& c) { return c.update_desktop_config(desktop_id, partial); });
}
Status call_update_desktop_reservables(const CliSession& s, const std::string& desktop_id,
                                       std::optional<std::vector<std::string>> vgpus) {
    return on_fresh_client(
        s, [&](const vornavdi::ApiClient& c) { return c.update_desktop_reservables(desktop_id, vgpus); });
}
Status call_detach_media_from_desktop(const CliSession& s, const std::string& desktop_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.detach_media_from_desktop(desktop_id); });
}

Result<BastionTarget> call_get_bastion(const CliSession& s, const std::string& desktop_id) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.get_bastion(desktop_id); });
}
Result<BastionTarget> call_set_bastion(const CliSession& s, const std::string& desktop_id, bool ssh_enabled,
                                       std::int64_t ssh_port, std::optional<std::vector<std::string>> authorized_keys,
                                       bool http_enabled) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) {
        return c.set_bastion(desktop_id, ssh_enabled, ssh_port, std::move(authorized_keys), http_enabled);
    });
}
Result<BastionTarget> call_add_ssh_key(const CliSession& s, const std::string& desktop_id,
                                       const std::string& public_key) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.add_ssh_key(desktop_id, public_key); });
}
Result<VpnConfig> call_get_vpn_config(const CliSession& s) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.get_vpn_config(); });
}

Result<std::string> call_book_desktop_now(const CliSession& s, const std::string& desktop_id,
                                          std::chrono::seconds length) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.book_desktop_now(desktop_id, length); });
}
Result<std::string> call_generate_api_key(const CliSession& s, std::uint32_t minutes) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.generate_api_key(minutes); });
}
Result<ApiKeyStatus> call_get_api_key_status(const CliSession& s) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.get_api_key_status(); });
}
Status call_expire_api_key(const CliSession& s) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) { return c.expire_api_key(); });
}
Result<Json> call_get_allowed_hardware(const CliSession& s) {
    return on_fresh_client(s, [&](const vornavdi::ApiClient& c) {
        return c.request("GET", fmt::format("{}/item/user/get-allowed-hardware", vornavdi::API_PREFIX));
    });
}

}  // namespace vorna::cli::session
