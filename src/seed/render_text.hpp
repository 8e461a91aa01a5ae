// Character-level helpers of the seed texts. Private to src/seed_render and src/seed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types/types.hpp"

namespace vorna::seed_render::detail {

// Refuses a value that is not UTF-8 or that holds a C0 or C1 control character,
// DEL, or U+2028/U+2029: every character that some reader of the installer texts
// takes as the end of a line.
Status check_single_line(std::string_view field, std::string_view value);

}  // namespace vorna::seed_render::detail
