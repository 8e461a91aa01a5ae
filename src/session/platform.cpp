/*
 * Decides which session a run uses and keeps it usable. bootstrap checks the server URL, then
 * takes the API key from the environment, else a cached session, else a new sign-in; from_api_key
 * starts from a key handed in. The resulting PlatformSession makes its client at the first call
 * and keeps the client's session in step with its own. renew replaces both and, like the sign-in
 * in bootstrap, clears the cache before signing in.
 */
#include "session/platform.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "creds_cache/creds_cache.hpp"
#include "util/env.hpp"
#include "util/settings.hpp"
#include "util/unicode.hpp"

namespace vorna::session {

std::string normalize_username(std::string_view username) {
    if (username.find('@') != std::string_view::npos) return std::string(username);
    return fmt::format("{}@{}", username, settings::email_domain());
}

std::string format_minutes_utc(DateTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(types::calendar_seconds(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // "2026-05-01 14:30 UTC" is 20 characters, so 32 leaves room. The seconds are cut off, not
    // rounded: 14:30:59 shows as 14:30.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

std::optional<Session> cached_session(std::string_view base_url, const std::optional<std::string>& named_user) {
    std::optional<std::string> user;
    if (named_user) user = normalize_username(*named_user);
    return creds_cache::load_session(base_url, user);
}

std::optional<std::string> replaced_session_note(const std::optional<std::string>& replaced,
                                                 std::string_view signed_in,
                                                 const std::optional<std::string>& user_file) {
    if (!replaced || replaced->empty() || *replaced == signed_in) return std::nullopt;
    std::string note = fmt::format("Signed in as '{}': the cached VornaVDI session of '{}' is replaced",
                                   util::shown_text(signed_in), util::shown_text(*replaced));
    if (user_file) note += fmt::format(" (NORDEL_USERNAME is set in {})", util::shown_text(*user_file));
    note += '.';
    return note;
}

namespace {

// Signs in in place of the cached session, which goes first so that it never
// outlives a failed sign-in; the sign-in learns whose session that was.
Result<Session> sign_in_in_place_of_cache(const PlatformSession::SignIn& sign_in) {
    // Read before the clear, after which the cache can no longer tell whose session it held.
    const auto replaced = creds_cache::cached_account();
    creds_cache::clear_session();
    return sign_in(replaced);
}

}  // namespace

bool token_refused(const Error& e) {
    return e.is(Error::Kind::Http) && (e.status() == 401 || e.status() == 403);
}

PlatformSession::PlatformSession(Session session, SignIn sign_in, bool fresh_sign_in, bool api_key)
    : session(std::move(session)), relogin(std::move(sign_in)), reauthenticated(fresh_sign_in), api_key_mode(api_key) {}

// The pointer leads into this object's own client_, so it must not be used once the
// PlatformSession is moved from or destroyed.
Result<const vornavdi::ApiClient*> PlatformSession::client() const {
    if (!client_) {
        auto made = vornavdi::ApiClient::make(session, vornavdi::DEFAULT_BASE_URL());
        if (!made) return fail(std::move(made.error()));
        made->set_wait_clock(clock_);
        client_.emplace(std::move(*made));
    } else if (client_->session().token != session.token || client_->session().username != session.username) {
        // `session` is a public member and may have been replaced since the last call. The client
        // is updated in place, so pointers handed out earlier stay valid.
        client_->set_session(session);
    }
    return &*client_;
}

void PlatformSession::set_wait_clock(std::shared_ptr<vornavdi::WaitClock> clock) {
    clock_ = std::move(clock);
    // Reaches a client already made; one made later picks up clock_ in client(). The clock must
    // not be null, as wait_clock() dereferences it.
    if (client_) client_->set_wait_clock(clock_);
}

Status PlatformSession::renew() {
    auto fresh = sign_in_in_place_of_cache(relogin);
    // On failure `session` and the client keep the old token, though the cache has already been
    // cleared.
    if (!fresh) return fail(std::move(fresh.error()));
    session = std::move(*fresh);
    if (client_) client_->set_session(session);
    reauthenticated = true;
    return {};
}

namespace {

Result<Session> api_key_session(std::string_view raw, KeyReader reader) {
    Session s = Session::make(std::string(util::trim_unicode_space(raw)), "api-key");
    if (s.is_valid()) return s;
    const std::string when = format_minutes_utc(s.expires_at);
    if (reader == KeyReader::Module) {
        return fail(Error::other(fmt::format(
            "the API key in {} expired on {}; make a new one with `vorna api-key create`", API_KEY_VAR, when)));
    }
    return fail(Error::other(fmt::format(
        "the API key in {0} expired on {1}. Make a new one with `vorna api-key create` (unset {0} to log in instead).",
        API_KEY_VAR, when)));
}

}  // namespace

Result<std::optional<Session>> api_key_from_environment(KeyReader reader) {
    auto raw = util::env_text(API_KEY_VAR);
    if (!raw) return std::nullopt;
    if (reader == KeyReader::Module && util::trim_unicode_space(*raw).empty()) return std::nullopt;
    auto s = api_key_session(*raw, reader);
    if (!s) return fail(std::move(s.error()));
    return std::optional<Session>(std::move(*s));
}

Result<PlatformSession> from_api_key(std::string_view raw, PlatformSession::SignIn sign_in) {
    auto s = api_key_session(raw, KeyReader::CommandLine);
    if (!s) return fail(std::move(s.error()));
    // The sign-in is stored, but call() does not renew in API-key mode: a refused key ends the
    // call with its error.
    return PlatformSession(std::move(*s), std::move(sign_in), false, true);
}

Result<PlatformSession> bootstrap(PlatformSession::SignIn sign_in) {
    if (auto problem = settings::server_url_problem()) return fail(Error::other(std::move(*problem)));
    auto key = api_key_from_environment(KeyReader::CommandLine);
    // A key that is set but expired ends here instead of falling back to the cache or a sign-in.
    if (!key) return fail(std::move(key.error()));
    if (*key) return PlatformSession(std::move(**key), std::move(sign_in), false, true);
    const std::string base_url = vornavdi::DEFAULT_BASE_URL();
    if (auto cached = cached_session(base_url, util::env_text("NORDEL_USERNAME")))
        return PlatformSession(std::move(*cached), std::move(sign_in), false, false);
    auto fresh = sign_in_in_place_of_cache(sign_in);
    if (!fresh) return fail(std::move(fresh.error()));
    // Marked as just signed in, so a refusal of this token does not make call() sign in again
    // before a call has succeeded. A cached session is not marked and may be renewed at its first
    // refusal.
    return PlatformSession(std::move(*fresh), std::move(sign_in), true, false);
}

}  // namespace vorna::session
