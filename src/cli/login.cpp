// `vorna login`.
#include "cli/login.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "auth/signin.hpp"
#include "cli/basic_args.hpp"
#include "cli/grammar/options.hpp"
#include "cli/session.hpp"
#include "cli/ui/ui.hpp"
#include "creds_cache/creds_cache.hpp"
#include "util/settings.hpp"
#include "vornavdi/saml_login.hpp"

namespace vorna::cli {

namespace {

// Text from the two sign-ins passes through one_line before it is printed. Both validity lines and
// the time left are measured against one reading of the clock, so they cannot disagree about a
// session that expires during printing.
void print_summary(const auth::IdpSession& idp, const Session& platform) {
    const auto& u = idp.user_info;
    ui::print_line("");
    ui::print_line("-- Nordel Session --", ui::Style::bold());
    ui::print_line(fmt::format("Username       : {}", ui::one_line(u.username)));
    ui::print_line(fmt::format("Display name   : {}", ui::one_line(u.display_name)));
    ui::print_line(fmt::format("Email          : {}", ui::one_line(u.email)));
    const std::pair<const char*, const std::optional<std::string>*> optional_lines[] = {
        {"Given name", &u.given_name},
        {"Family name", &u.family_name},
        {"Organization", &u.organization},
        {"Role", &u.role},
    };
    for (const auto& [label, value] : optional_lines) {
        // An absent or empty value drops its line. The label is padded to 15 columns, which puts
        // the colon under those of the fixed labels.
        if (*value && !(*value)->empty()) ui::print_line(fmt::format("{:<15}: {}", label, ui::one_line(**value)));
    }
    ui::print_line(fmt::format("Session ID     : {}", ui::one_line(idp.session_id)));
    auto expiry = types::calendar_seconds(idp.expires_at);
    ui::print_line(fmt::format("Expires at     : {:%Y-%m-%d %H:%M:%S} UTC", expiry));
    const auto now = types::now_utc();
    auto left = std::chrono::duration_cast<std::chrono::seconds>(idp.expires_at - now).count();
    // An expired session shows 00:00:00 instead of a negative time.
    if (left < 0) left = 0;
    // Hours are not wrapped into days: 3725 seconds give 01:02:05, and 90000 give 25:00:00.
    ui::print_line(fmt::format("Expires in     : {:02}:{:02}:{:02}", left / 3600, left / 60 % 60, left % 60));
    ui::print_line(fmt::format("Nordel valid   : {}", now < idp.expires_at ? "Yes" : "No"));
    ui::print_line(fmt::format("VornaVDI valid : {}", now < platform.expires_at ? "Yes" : "No"));
}

}  // namespace

// Each step returns its error at once, and what earlier steps did stays done. A server URL problem
// is caught before the cache is touched, so it costs the user no cached session.
CommandResult login() {
    if (auto problem = settings::server_url_problem()) return Error::other(std::move(*problem));
    // Must be read before the sessions are cleared; the closing note about a replaced session
    // needs it.
    const auto replaced = creds_cache::cached_account();
    creds_cache::clear_sessions();
    auto creds = session::prompt_credentials();
    if (!creds) return creds.error();

    ui::print_line_str("Authenticating with Nordel...");
    auto idp = auth::login(creds->username, creds->password);
    if (!idp) return idp.error();
    const std::string base_url = vornavdi::DEFAULT_BASE_URL();
    // Saved before the platform sign-in starts, so if that fails the command returns an error with
    // this session already cached.
    auto idp_path = creds_cache::save_idp_session(*idp, base_url);
    if (!idp_path) return idp_path.error();
    ui::print_line(fmt::format("Nordel session cached at {}", idp_path->string()));

    ui::print_line_str("Authenticating with VornaVDI...");
    // Signs in with the username and password again; the session obtained above is not passed on.
    auto client = vornavdi::saml_login(creds->username, creds->password, base_url, std::nullopt);
    if (!client) return client.error();
    Session platform = vornavdi::ApiClient::into_session(std::move(*client));
    auto platform_path = creds_cache::save_session(platform, base_url);
    if (!platform_path) return platform_path.error();
    ui::print_line(fmt::format("VornaVDI session cached at {}", platform_path->string()));
    // Compares against the username in the platform session, not the one typed, and only once both
    // sessions are stored.
    if (auto note = session::replaced_session_note(replaced, platform.username, creds->user_file))
        ui::eprint_line(*note);

    print_summary(*idp, platform);
    return Done{};
}

std::string LoginArgs::about() { return "Log in to Nordel (SAML) and VornaVDI, then show the session summary"; }
std::string LoginArgs::long_about() {
    return grammar::long_text(about(), fmt::format("Always authenticates fresh — any cached session is cleared first. The @{} suffix "
                               "is added automatically.",
                               settings::email_domain()));
}

CommandResult LoginArgs::run() const { return login(); }

}  // namespace vorna::cli
