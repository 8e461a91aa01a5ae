// The command line's platform session: the core session (session/platform.hpp) with
// what the command line says around it. Every platform call of a command goes
// through `call`: the sign-in-again-once rule, with a running spinner's line cleared
// while a sign-in talks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/ui/ui.hpp"
#include "session/platform.hpp"
#include "types/types.hpp"
#include "vornavdi/client.hpp"

namespace vorna::cli::session {

using vorna::session::API_KEY_VAR;
using vorna::session::format_minutes_utc;
using vorna::session::normalize_username;
using vorna::session::replaced_session_note;

// The message of a refused API key.
Error api_key_rejected();

struct CliSession : vorna::session::PlatformSession {
    using PlatformSession::PlatformSession;
    CliSession() = default;
    explicit CliSession(PlatformSession core) : PlatformSession(std::move(core)) {}

    // `op(client)` under the sign-in-again-once rule; a sign-in clears the line of
    // `spinner` (when given) while it talks. An API key refused with 401 ends the
    // call with api_key_rejected.
    template <class Op>
    auto call(ui::Spinner* spinner, Op&& op) -> decltype(op(std::declval<const vornavdi::ApiClient&>())) {
        auto out = PlatformSession::call(std::forward<Op>(op), [&] {
            return spinner != nullptr ? reauthenticate_with_spinner(*spinner) : reauthenticate();
        });
        if (!out && refused_key(out.error())) return fail(api_key_rejected());
        return out;
    }

    // Whether `e` is the platform refusing this session's API key (HTTP 401).
    bool refused_key(const Error& e) const { return api_key_mode && e.is(Error::Kind::Http) && e.status() == 401; }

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

// The rule of CliSession::call as the re-login hook of a wait: the polls of a wait
// are calls like any other. A sign-in clears the line of `spinner` while it talks.
class WaitRelogin final : public vornavdi::WaitRelogin {
public:
    explicit WaitRelogin(CliSession& s) : s_(s) {}
    Status renew(const Error& error) override;
    void succeeded() override { s_.reauthenticated = false; }

    ui::Spinner* spinner = nullptr;

private:
    CliSession& s_;
};

struct Credentials {
    std::string username;
    std::string password;
    std::optional<std::string> user_file;  // the working folder's `.env` that named the user
};

// The session of a command (vorna::session::bootstrap), signing in with `login`.
Result<CliSession> bootstrap();
// bootstrap, then (when verbose) one line on standard error naming the source.
Result<CliSession> open(bool verbose);
Result<CliSession> from_api_key(std::string_view raw);
// Asks for credentials when needed, signs in, caches the session; says so when the
// session takes the cache from another account's, `replaced`.
Result<Session> login(const std::optional<std::string>& replaced);
Result<Credentials> prompt_credentials();

}  // namespace vorna::cli::session
