// Number readers shared by the record readers and the token-expiry reader.
// Private to src/types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/types.hpp"

namespace vorna::types::detail {

// A signed 64-bit decimal: optional "+" or "-", then digits only; nothing on a
// lone sign, an empty text, any other character or an overflow. The text is
// trimmed of Unicode white space first.
std::optional<std::int64_t> parse_trimmed_i64(std::string_view text);

// A JSON number as whole units: integers unchanged (unsigned ones above the
// signed maximum saturate to it), reals truncated toward zero and saturated.
// Nothing for a value that is not a number.
std::optional<std::int64_t> number_as_i64(const Json& value);

}  // namespace vorna::types::detail
