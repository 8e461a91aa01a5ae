// Running the parsed command: `std::visit` over `Commands` reaches the record of the
// chosen command (through its group, for a nested one) and runs its body.
#include "cli/dispatch.hpp"

namespace vorna::cli {

namespace {

template <class T>
CommandResult run_record(const T& record) {
    if constexpr (CommandGroup<T>) {
        return std::visit([](const auto& nested) { return run_record(nested); }, record.chosen());
    } else {
        return record.run();
    }
}

}  // namespace

CommandResult dispatch(Commands command) {
    return std::visit([](const auto& record) { return run_record(record); }, command);
}

}  // namespace vorna::cli
