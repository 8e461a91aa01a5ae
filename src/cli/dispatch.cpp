// Running the parsed command: one body per `Commands` variant.
#include <fmt/format.h>

#include "cli/account.hpp"
#include "cli/desktop.hpp"
#include "cli/login.hpp"
#include "cli/dispatch.hpp"
#include "cli/seed.hpp"
#include "cli/ui.hpp"

namespace vorna::cli {

namespace {

// The bodies of these commands are not part of this build yet.
CommandResult not_available(const Commands& command) {
    return Error::other(
        fmt::format("the '{}' command is not available in this build yet", command_display_name(command)));
}

}  // namespace

CommandResult dispatch(Commands command) {
    if (std::holds_alternative<LoginArgs>(command)) return login();
    if (std::holds_alternative<LogoutArgs>(command)) return logout();
    if (std::holds_alternative<VersionArgs>(command)) return version();
    if (auto* list = std::get_if<ListArgs>(&command)) return desktop::list(*list);
    if (auto* seed = std::get_if<SeedArgs>(&command)) {
        if (auto* cidata = std::get_if<SeedCidataArgs>(&seed->command)) return seed::cidata(*cidata);
        return seed::oemdrv(std::get<SeedOemdrvArgs>(seed->command));
    }
    if (std::holds_alternative<UpArgs>(command)) {
        // `up` reports progress on standard error only: standard output stays for data.
        ui::RouteToStderr route;
        return not_available(command);
    }
    return not_available(command);
}

}  // namespace vorna::cli
