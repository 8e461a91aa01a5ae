// The commands whose bodies are not part of this build yet, and the one place that
// says so: dispatch answers each with "the '…' command is not available in this build
// yet". A command whose body is written leaves this list and defines its `run`.
#pragma once

#include "cli/args.hpp"

namespace vorna::cli {

template <class Record>
inline constexpr bool not_built = false;

// One line per command not built yet.
#define VORNA_NOT_BUILT(Record) \
    template <>                 \
    inline constexpr bool not_built<Record> = true

// clang-format off
// clang-format on

#undef VORNA_NOT_BUILT

}  // namespace vorna::cli
