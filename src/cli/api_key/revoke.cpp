// `vorna api-key revoke`: clears the account's key (one already handed out keeps
// working until it expires).
#include "cli/api_key/api_key.hpp"
#include "cli/grammar/options.hpp"
#include "cli/session.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli::api_key {

// Opens a session, asks the server to expire the account's key and reports the outcome, without
// looking at the key's status first. The command record at the end has no fields, so its `run`
// just forwards to `revoke`. A failure of the session or of the call is returned as the result,
// and the closing note is then not printed.
CommandResult revoke() {
    auto s = session::bootstrap();
    if (!s) return s.error();
    ui::Spinner spinner("Revoking the API key...");
    auto revoked = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.expire_api_key(); });
    if (!revoked) {
        ui::fail(spinner, "Failed to revoke the API key");
        return revoked.error();
    }
    ui::succeed(spinner, "API key cleared from the account");
    // Follows each success, because the line above alone could be read as ending the key's use.
    ui::eprint_line(
        "A key already handed out still works until it expires: the server does not check revocation. Only expiry "
        "ends it.");
    return Done{};
}

}  // namespace vorna::cli::api_key

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyRevokeCommand::about() { return "Clear the account's key from its profile"; }
std::string ApiKeyRevokeCommand::long_about() {
    return long_text(about(),
                     "It does not stop a key already handed out: the server accepts it until "
                     "it expires (measured on Nordel, 2026-10-07). Keep --days short.");
}

CommandResult ApiKeyRevokeCommand::run() const { return api_key::revoke(); }

}  // namespace vorna::cli
