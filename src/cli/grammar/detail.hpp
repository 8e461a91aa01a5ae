// Shared inside the grammar engine: usage lines and the layout of error messages.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cli/grammar/grammar.hpp"

namespace vorna::cli::grammar::detail {

// The usage of a help page: every argument, "[OPTIONS]" for the optional ones.
std::string full_usage(const Command& cmd, const std::string& path);

// The usage of a missing-argument error: the required arguments and those in `used`.
std::string smart_usage(const Command& cmd, const std::string& path, const std::set<std::string>& used);

// "error: {message}", the tips, the usage (when not empty) and the pointer to --help.
std::string format_error(const std::string& message, const std::vector<std::string>& tips,
                         const std::string& usage);

// The candidates most like `typed` (Jaro similarity above 0.7), best first.
std::vector<std::string> similar(const std::string& typed, const std::vector<std::string>& candidates);

// "a similar {what} exists: 'x'" or "some similar {what}s exist: 'x', 'y'".
std::string similar_tip(const std::string& what, const std::vector<std::string>& found);

}  // namespace vorna::cli::grammar::detail
