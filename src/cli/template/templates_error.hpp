// What a user is told when the template list cannot be read.
#pragma once

#include <string>
#include <vector>

#include "types/types.hpp"

namespace vorna::cli::template_ {

// The explanation of a failed template fetch, line by line.
std::vector<std::string> templates_error_lines(const Error& e);
// Those lines on standard error.
void print_templates_error(const Error& e);

}  // namespace vorna::cli::template_
