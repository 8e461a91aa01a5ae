#include "session/platform.hpp"

#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "creds_cache/creds_cache.hpp"
#include "util/env.hpp"
#include "util/settings.hpp"

namespace vorna::session {

std::string normalize_username(std::string_view username) {
    if (username.find('@') != std::string_view::npos) return std::string(username);
    return fmt::format("{}@{}", username, settings::email_domain());
}

std::string format_minutes_utc(DateTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(types::calendar_seconds(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

std::optional<Session> cached_session(std::string_view base_url, const std::optional<std::string>& named_user) {
    std::optional<std::string> user;
    if (named_user) user = normalize_username(*named_user);
    return creds_cache::load_session(base_url, user);
}

bool token_refused(const Error& e) {
    return e.is(Error::Kind::Http) && (e.status() == 401 || e.status() == 403);
}

PlatformSession::PlatformSession(Session session, SignIn sign_in, bool fresh_sign_in, bool api_key)
    : session(std::move(session)), relogin(std::move(sign_in)), reauthenticated(fresh_sign_in), api_key_mode(api_key) {}

Result<const vornavdi::ApiClient*> PlatformSession::client() const {
    if (!client_) {
        auto made = vornavdi::ApiClient::make(session, vornavdi::DEFAULT_BASE_URL());
        if (!made) return fail(std::move(made.error()));
        made->set_wait_clock(clock_);
        client_.emplace(std::move(*made));
    } else if (client_->session().token != session.token || client_->session().username != session.username) {
        client_->set_session(session);
    }
    return &*client_;
}

void PlatformSession::set_wait_clock(std::shared_ptr<vornavdi::WaitClock> clock) {
    clock_ = std::move(clock);
    if (client_) client_->set_wait_clock(clock_);
}

Status PlatformSession::renew() {
    creds_cache::clear_session();
    auto fresh = relogin();
    if (!fresh) return fail(std::move(fresh.error()));
    session = std::move(*fresh);
    if (client_) client_->set_session(session);
    reauthenticated = true;
    return {};
}

Result<PlatformSession> from_api_key(std::string_view raw, PlatformSession::SignIn sign_in) {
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
    return PlatformSession(std::move(s), std::move(sign_in), false, true);
}

Result<PlatformSession> bootstrap(PlatformSession::SignIn sign_in) {
    if (auto problem = settings::server_url_problem()) return fail(Error::other(std::move(*problem)));
    if (auto key = util::env_text(API_KEY_VAR.data())) return from_api_key(*key, std::move(sign_in));
    const std::string base_url = vornavdi::DEFAULT_BASE_URL();
    if (auto cached = cached_session(base_url, util::env_text("NORDEL_USERNAME")))
        return PlatformSession(std::move(*cached), std::move(sign_in), false, false);
    creds_cache::clear_session();
    auto fresh = sign_in();
    if (!fresh) return fail(std::move(fresh.error()));
    return PlatformSession(std::move(*fresh), std::move(sign_in), true, false);
}

}  // namespace vorna::session
