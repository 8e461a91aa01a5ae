// `vorna api-key status`: whether the account has a key, and until when.
#include "cli/api_key/api_key.hpp"
#include "cli/grammar/options.hpp"
#include "cli/session.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli::api_key {

// Asks the service for the key's status over a bootstrapped session and prints one line from
// describe_expiry, measured against the current UTC time. A failed bootstrap or a failed call
// becomes the command's result unchanged.
CommandResult status() {
    auto s = session::bootstrap();
    if (!s) return s.error();
    ui::Spinner spinner("Checking the API key...");
    auto current = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_api_key_status(); });
    // Ended before the result is looked at, so neither the error nor the status line is written
    // while the spinner runs.
    spinner.finish();
    if (!current) return current.error();
    ui::print_line(describe_expiry(*current, types::now_utc()));
    return Done{};
}

}  // namespace vorna::cli::api_key

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyStatusCommand::about() { return "Say whether the account has a key, and until when it is valid"; }
std::string ApiKeyStatusCommand::long_about() { return {}; }

CommandResult ApiKeyStatusCommand::run() const { return api_key::status(); }

}  // namespace vorna::cli
