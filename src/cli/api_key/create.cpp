// `vorna api-key create`: a new key for a number of days, printed once. Everything
// else goes to standard error, so that standard output carries the key alone.
#include <optional>

#include <fmt/format.h>

#include "cli/api_key/api_key.hpp"
#include "cli/grammar/options.hpp"
#include "cli/session.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli::api_key {

namespace {
// Looks up the account's current key, declines to replace a live one unless told to, then asks the
// server for a new key and prints it. The argument record at the end bounds the number of days and
// passes itself to `create`, which makes both calls through one session. The lifetime is sent in
// minutes, so 30 days go out as 43200.
constexpr std::uint32_t kMinutesPerDay = 1440;
}  // namespace

CommandResult create(const ApiKeyCreateArgs& args) {
    // An optional, so that the redirection can be ended by hand just before the key is printed; on
    // the early returns its destructor ends it.
    std::optional<ui::RouteToStderr> route(std::in_place);
    auto s = session::bootstrap();
    if (!s) return s.error();
    if (s->api_key_mode) {
        return Error::other(fmt::format("a new API key needs a login, not an API key: unset {} and run again.",
                                        session::API_KEY_VAR));
    }

    // Declared outside the block so that the status outlives the first spinner, which is gone
    // before the second one starts.
    ApiKeyStatus current;
    {
        ui::Spinner spinner("Checking the API key...");
        auto status = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_api_key_status(); });
        spinner.finish();
        if (!status) return status.error();
        current = *status;
    }
    const DateTime now = types::now_utc();
    // A key with an unknown expiry counts as valid and so needs --replace too; an expired one is
    // replaced without it.
    const bool still_valid = current.exists && (!current.expires || *current.expires > now);
    if (still_valid && !args.replace) {
        ui::eprint_line(describe_expiry(current, now));
        ui::eprint_line("A new key replaces it. Run again with --replace to do that.");
        return Exit{1};
    }

    ui::Spinner spinner("Generating the API key...");
    auto key =
        s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.generate_api_key(args.days * kMinutesPerDay); });
    if (!key) {
        ui::fail(spinner, "Failed to generate the API key");
        const Error& e = key.error();
        // The hint only adds to the error, which is still returned below.
        if (e.is(Error::Kind::Http) && e.status() == 403) {
            ui::eprint_line("Only the advanced, manager and admin roles can have an API key.");
        }
        return e;
    }
    spinner.finish();
    // Must come before the key is printed, or the key would go to standard error and a pipe would
    // receive nothing.
    route.reset();
    ui::print_plain(*key);
    ui::eprint_line(fmt::format("API key valid for {}. It is shown only this once: keep it like a password.",
                                args.days == 1 ? std::string("1 day") : fmt::format("{} days", args.days)));
    return Done{};
}

}  // namespace vorna::cli::api_key

namespace vorna::cli {

using namespace grammar;

std::string ApiKeyCreateArgs::about() { return "Generate a key and print it to stdout, once. Needs the advanced role"; }
std::string ApiKeyCreateArgs::long_about() {
    return long_text(about(),
                     "It replaces the account's current key, so an active one is only replaced "
                     "with --replace.");
}

// The range is enforced here and not in `create`; its upper end, 365 days, gives 525600 minutes,
// far within 32 bits.
Options<ApiKeyCreateArgs> ApiKeyCreateArgs::options() {
    return {
        option(&ApiKeyCreateArgs::days, "days").range(1, 365).help("How long it is valid, in days (1 to 365)"),
        flag(&ApiKeyCreateArgs::replace, "replace").help("Replace the account's key even if it is still valid"),
    };
}

CommandResult ApiKeyCreateArgs::run() const { return api_key::create(*this); }

}  // namespace vorna::cli
