// Running the parsed command: `std::visit` over `Commands` reaches the record of the
// chosen command (through its group, for a nested one) and runs its body.
#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include "cli/not_built.hpp"
#include "cli/ui.hpp"

namespace vorna::cli {

namespace {

template <class T>
CommandResult run_record(const T& record, const Commands& command) {
    if constexpr (CommandGroup<T>) {
        return std::visit([&](const auto& nested) { return run_record(nested, command); }, record.chosen());
    } else if constexpr (not_built<T>) {
        return Error::other(
            fmt::format("the '{}' command is not available in this build yet", command_display_name(command)));
    } else {
        return record.run();
    }
}

}  // namespace

CommandResult dispatch(Commands command) {
    const auto run = [&](const auto& record) { return run_record(record, command); };
    if (std::holds_alternative<UpArgs>(command)) {
        // `up` reports progress on standard error only: standard output stays for data.
        ui::RouteToStderr route;
        return std::visit(run, command);
    }
    return std::visit(run, command);
}

}  // namespace vorna::cli
