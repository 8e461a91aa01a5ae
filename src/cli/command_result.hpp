// What a command body hands back to start-up.
#pragma once

#include <variant>

#include "types/types.hpp"

namespace vorna::cli {

struct Done {};
// The command has reported its outcome itself; the process ends with this code.
struct Exit {
    int code = 0;
};

class CommandResult {
public:
    CommandResult(Done) : v_(Done{}) {}
    CommandResult(Exit e) : v_(e) {}
    CommandResult(Error e) : v_(std::move(e)) {}
    CommandResult(std::unexpected<Error> e) : v_(std::move(e.error())) {}

    bool done() const { return std::holds_alternative<Done>(v_); }
    const Exit* exit() const { return std::get_if<Exit>(&v_); }
    const Error* error() const { return std::get_if<Error>(&v_); }

private:
    std::variant<Done, Exit, Error> v_;
};

}  // namespace vorna::cli
