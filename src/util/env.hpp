// Environment variables read as text.
#pragma once

#include <optional>
#include <string>

namespace vorna::util {

// The variable's value when it is set, not empty and valid UTF-8. A value that is
// not text counts as unset, as an empty one does.
std::optional<std::string> env_text(const char* name);

}  // namespace vorna::util
