// Unicode helpers over UTF-8 text (utf8proc; locale-free).
#pragma once

#include <string_view>

namespace vorna::util {

// The text without Unicode white space (the White_Space property) at either end.
// Bytes that are not valid UTF-8 count as text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vorna::util
