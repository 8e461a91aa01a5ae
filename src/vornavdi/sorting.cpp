/*
 * Makes the lower-cased key that name sorting and status matching compare.
 */
#include "vornavdi/sorting.hpp"

#include "util/unicode.hpp"

namespace vorna::vornavdi {

std::string lower_key(std::string_view text) { return util::lowercase(text); }

}  // namespace vorna::vornavdi
