/*
 * Opens the command line's platform session and renews it when the platform refuses it, talking to
 * the user on the way. bootstrap and from_api_key hand `login` to the core session, which calls
 * back here when a sign-in is needed; login gathers credentials, signs in and caches the result.
 * Renewals during calls, waits and downloads meet in sign_in_again, which refuses in API-key mode.
 * A running spinner is stopped before a sign-in talks and started again afterwards.
 */
#include "cli/session.hpp"

#include <fmt/format.h>

#include "creds_cache/creds_cache.hpp"
#include "util/env.hpp"
#include "util/settings.hpp"
#include "vornavdi/saml_login.hpp"

namespace vorna::cli::session {

Error api_key_rejected() {
    return Error::other(fmt::format(
        "the API key in {0} was rejected (401). Make a new one with `vorna api-key create`, or unset {0} to log in "
        "instead.",
        API_KEY_VAR));
}

Status CliSession::reauthenticate() { return sign_in_again("Cached VornaVDI session expired, re-authenticating..."); }

Status CliSession::refresh_during_download(ui::Spinner& spinner) {
    spinner.finish();
    Status outcome = sign_in_again("Session expired during ISO download; refreshing...");
    // Restarted even when the sign-in failed, so the caller gets back a running spinner either way
    // and must end it itself.
    spinner.start();
    return outcome;
}

Status CliSession::sign_in_again(std::string_view note) {
    // A sign-in cannot replace a refused key, so this returns before the note announces one.
    if (api_key_mode) return fail(api_key_rejected());
    ui::eprint_line(note);
    return renew();
}

Status CliSession::reauthenticate_with_spinner(ui::Spinner& spinner) {
    spinner.finish();
    Status outcome = reauthenticate();
    spinner.start();
    return outcome;
}

Status WaitRelogin::renew(const Error& error) {
    // The core rule gets the session's own `reauthenticated` flag, shared with ordinary calls, and
    // whether signing in is possible at all. The callback runs the sign-in, through the spinner if
    // one is set.
    Status renewed = vorna::session::renew_after_refusal(s_.reauthenticated, !s_.api_key_mode, error, [&] {
        return spinner != nullptr ? s_.reauthenticate_with_spinner(*spinner) : s_.reauthenticate();
    });
    // Turns a bare 401 for an API key into the message that tells the user how to replace it.
    if (!renewed && s_.refused_key(renewed.error())) return fail(api_key_rejected());
    return renewed;
}

Result<CliSession> from_api_key(std::string_view raw) {
    auto core = vorna::session::from_api_key(raw, login);
    if (!core) return fail(std::move(core.error()));
    return CliSession(std::move(*core));
}

Result<CliSession> bootstrap() {
    auto core = vorna::session::bootstrap(login);
    if (!core) return fail(std::move(core.error()));
    return CliSession(std::move(*core));
}

Result<CliSession> open(bool verbose) {
    auto s = bootstrap();
    // A failed bootstrap is returned as it is, verbose or not; below this line `s` holds a
    // session.
    if (!s || !verbose) return s;
    if (s->api_key_mode) {
        ui::eprint_line(fmt::format("Using the API key in {}.", API_KEY_VAR));
    } else if (!s->reauthenticated) {
        ui::eprint_line("Using cached VornaVDI session.");
    }
    return s;
}

Result<Credentials> prompt_credentials() {
    auto user = util::env_text("NORDEL_USERNAME");
    auto pass = util::env_text("NORDEL_PASSWORD");
    std::optional<std::string> user_file;
    // Looked up only when the environment gave the name; a typed name has no file to blame.
    if (user) user_file = util::working_folder_file_of("NORDEL_USERNAME");
    if (user && pass) return Credentials{normalize_username(*user), std::move(*pass), std::move(user_file)};
    // Checked before either prompt, so a script with only one of the two variables set fails with
    // advice instead of waiting for input.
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
    // A name from the environment and a typed one both pass through here, so they end in the same
    // form.
    std::string username = normalize_username(*user);
    if (!pass) {
        auto answer = ui::prompt_password("Password: ");
        if (!answer) return fail(std::move(answer.error()));
        pass = std::move(*answer);
    }
    return Credentials{std::move(username), std::move(*pass), std::move(user_file)};
}

Result<Session> login(const std::optional<std::string>& replaced) {
    auto creds = prompt_credentials();
    if (!creds) return fail(std::move(creds.error()));
    ui::eprint_line("Authenticating with VornaVDI...");
    // Kept in one variable so that the session is cached under the same address it was signed in
    // to.
    const std::string base_url = vornavdi::DEFAULT_BASE_URL();
    auto client = vornavdi::saml_login(creds->username, creds->password, base_url, std::nullopt);
    if (!client) return fail(std::move(client.error()));
    Session fresh = vornavdi::ApiClient::into_session(std::move(*client));
    auto path = creds_cache::save_session(fresh, base_url);
    // A session that cannot be cached fails the login, although the sign-in itself succeeded.
    if (!path) return fail(std::move(path.error()));
    ui::eprint_line(fmt::format("VornaVDI session cached at {}", path->string()));
    if (auto note = replaced_session_note(replaced, fresh.username, creds->user_file)) ui::eprint_line(*note);
    return fresh;
}

}  // namespace vorna::cli::session
