// A platform session as both fronts hold it: where it comes from (an API key, the
// cache or a sign-in), the one client that carries all of its calls, and the rule
// that signs in again once when the platform refuses the token. The fronts add only
// how they talk to their user: the command line its spinner and notes, the Python
// module its exceptions and its interpreter lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/types.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/waits.hpp"

namespace vorna::session {

inline constexpr std::string_view API_KEY_VAR = "VORNA_API_KEY";

// A user name as the sign-in takes it: "@" and the e-mail domain added unless it
// already holds an "@".
std::string normalize_username(std::string_view username);

// A date-time as messages show it: "2026-05-01 14:30 UTC".
std::string format_minutes_utc(DateTime t);

// The session cached for the platform at `base_url`, counted only for the user that
// a sign-in would use (`named_user` normalised; any user when none is named).
std::optional<Session> cached_session(std::string_view base_url, const std::optional<std::string>& named_user);

// The line that tells the user that a sign-in as `signed_in` took the place of the
// cached session of another account, `replaced` (creds_cache::cached_account before
// the sign-in); nothing when the cache held no session or one of the same account.
// `user_file` is the working folder's `.env` that named the user, when one did: a
// cloned folder's file may name an account that is not the user's. The names and the
// path are shown escaped and cut.
std::optional<std::string> replaced_session_note(const std::optional<std::string>& replaced,
                                                 std::string_view signed_in,
                                                 const std::optional<std::string>& user_file);

// Whether the platform refused the session's token: HTTP 401 or 403.
bool token_refused(const Error& e);

// The sign-in-again-once rule of both fronts, for a call that failed with `e`:
// when the platform refused the token, the session can be renewed (`renewable`) and
// was not just signed in (`fresh`), `sign_in_again` replaces it and the call may run
// once more (nothing returned). Otherwise the error the call ends with: `e` itself,
// or for a failed sign-in the sign-in's error, but the refusal for a 403 (the
// token may be good and the role short of the call). `fresh` is set by the sign-in
// and cleared by the first call that succeeds (a bool or an atomic).
template <class Flag, class SignInAgain>
Status renew_after_refusal(Flag& fresh, bool renewable, const Error& e, SignInAgain&& sign_in_again) {
    if (!renewable || !token_refused(e) || fresh) return fail(e);
    Status again = sign_in_again();
    if (!again) {
        if (e.status() == 403) return fail(e);
        return fail(std::move(again.error()));
    }
    fresh = true;
    return {};
}

// `attempt` under the rule: run, and after a refusal and a sign-in, run once more.
template <class Flag, class Attempt, class SignInAgain>
auto sign_in_again_once(Flag& fresh, bool renewable, Attempt&& attempt, SignInAgain&& sign_in_again)
    -> decltype(attempt()) {
    auto first = attempt();
    if (first) {
        fresh = false;
        return first;
    }
    Status renewed = renew_after_refusal(fresh, renewable, first.error(), std::forward<SignInAgain>(sign_in_again));
    if (!renewed) return fail(std::move(renewed.error()));
    auto second = attempt();
    if (second) fresh = false;
    return second;
}

// The session of one run of a front: the session, how to sign in again, the one
// client for all of its calls and the clock of its waits.
class PlatformSession {
public:
    // A fresh sign-in, which caches its session; `replaced` is the account whose
    // session the cache held before (removed just before the sign-in), so that the
    // front can say when the sign-in took another account's place.
    using SignIn = std::function<Result<Session>(const std::optional<std::string>& replaced)>;

    PlatformSession() = default;
    PlatformSession(Session session, SignIn sign_in, bool fresh_sign_in, bool api_key);

    // The client on the default base URL, made at the first call and kept for the
    // session's life; it always carries `session`. An error when it cannot be made
    // (the next call tries again).
    Result<const vornavdi::ApiClient*> client() const;

    // `op(client)` under the sign-in-again-once rule; `sign_in_again` renews the
    // session (see renew) and may say more around it.
    template <class Op, class SignInAgain>
    auto call(Op&& op, SignInAgain&& sign_in_again) -> decltype(op(std::declval<const vornavdi::ApiClient&>())) {
        using Out = decltype(op(std::declval<const vornavdi::ApiClient&>()));
        return sign_in_again_once(
            reauthenticated, !api_key_mode,
            [&]() -> Out {
                auto c = client();
                if (!c) return fail(std::move(c.error()));
                return op(**c);
            },
            std::forward<SignInAgain>(sign_in_again));
    }

    // `op(client)` once: a refused token is returned as it is.
    template <class Op>
    auto once(Op&& op) const -> decltype(op(std::declval<const vornavdi::ApiClient&>())) {
        auto c = client();
        if (!c) return fail(std::move(c.error()));
        return op(**c);
    }

    // Replaces the session by a fresh sign-in (`relogin`), the cached one dropped
    // first so that a refused session never outlives a failed sign-in.
    Status renew();

    // The clock of this session's waits (the steady clock unless replaced).
    vornavdi::WaitClock& wait_clock() const { return *clock_; }
    void set_wait_clock(std::shared_ptr<vornavdi::WaitClock> clock);

    Session session;
    // How to sign in again.
    SignIn relogin;
    // Set by a sign-in made during this run until a call succeeds with it.
    bool reauthenticated = false;
    // The session is the key in VORNA_API_KEY; it is never renewed by signing in.
    bool api_key_mode = false;

private:
    std::shared_ptr<vornavdi::WaitClock> clock_ = vornavdi::steady_wait_clock();
    mutable std::optional<vornavdi::ApiClient> client_;
};

// The session of a command on the default platform: the API key in VORNA_API_KEY,
// else the session cached for this platform and the user NORDEL_USERNAME names,
// else `sign_in` (a stale or unreadable cache is removed first: it must not survive
// a failed sign-in). A platform or sign-in URL that is not https is refused first.
Result<PlatformSession> bootstrap(PlatformSession::SignIn sign_in);

// Which front reads the API key. The two differ in one thing: a key of white space
// alone is a key to the command line (an empty token, which the platform refuses),
// and no key to the module's connect(), which then goes on as if it were unset.
enum class KeyReader { CommandLine, Module };

// The session of the key in VORNA_API_KEY, the one reader of that variable: nothing
// when it is unset, empty or not text, or for the module when it is white space
// alone. The key goes without the white space around it (every Unicode space, so a
// key pasted with a no-break space works) and with the user name "api-key"; an
// expired key is refused, in the words of the reader's front.
Result<std::optional<Session>> api_key_from_environment(KeyReader reader);

// The command line's session of an API key read as api_key_from_environment reads
// it, in API-key mode.
Result<PlatformSession> from_api_key(std::string_view raw, PlatformSession::SignIn sign_in);

}  // namespace vorna::session
