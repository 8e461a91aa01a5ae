// Quoting for a POSIX shell, for texts shown to the user or sent to a guest's sh.
#pragma once

#include <string>
#include <string_view>

namespace vorna::util {

// The text unchanged when every character is an ASCII letter, digit or one of
// "_@%+=:,./-"; '' for the empty text; otherwise wrapped in single quotes, each
// single quote inside written as '"'"'.
std::string sh_quote(std::string_view text);

}  // namespace vorna::util
