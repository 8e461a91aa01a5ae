// `vorna api-key`: the group of the API-key commands; alone, it reports the status.
#include "cli/api_key/api_key.hpp"

#include <fmt/format.h>

#include "cli/grammar/options.hpp"
#include "cli/session.hpp"

namespace vorna::cli::api_key {

// Turns a key's status and a time given by the caller into one sentence, and supplies the help
// text of the command group. The cases run in order: no key, no readable expiry, expired, still
// valid, so the expiry is dereferenced only once it is known to be there.
std::string describe_expiry(const ApiKeyStatus& status, DateTime now) {
    if (!status.exists) return "No API key.";
    if (!status.expires) return "An API key exists, but the server cannot read its expiry.";
    const DateTime expires = *status.expires;
    const std::string when = session::format_minutes_utc(expires);
    // The exact moment of expiry already counts as expired, which also keeps the difference below
    // positive.
    if (now >= expires) return fmt::format("The API key expired on {}.", when);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(expires - now).count();
    // Whole days, rounded down: 47 hours are 169200 seconds and give 1 day, while 23 hours give 0
    // and are shown in hours.
    const auto days = seconds / 86400;
    std::string left;
    if (days == 0) {
        left = fmt::format("{} hours left", seconds / 3600);
    } else if (days == 1) {
        left = "1 day left";
    } else {
        left = fmt::format("{} days left", days);
    }
    return fmt::format("An API key is valid until {} ({}).", when, left);
}

}  // namespace vorna::cli::api_key

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyArgs::about() { return "Generate, check or revoke the account's long-lived API key"; }
std::string ApiKeyArgs::long_about() {
    return long_text(about(),
                     "A key is a bearer token valid for up to a year, where a login lasts 30 minutes. `create` prints "
                     "it to stdout, once; the CLI does not keep it. Needs the advanced role or above.");
}

}  // namespace vorna::cli
