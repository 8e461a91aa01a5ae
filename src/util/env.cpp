#include "util/env.hpp"

#include <cstdlib>

#include "util/unicode.hpp"

namespace vorna::util {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::string text(v);
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace vorna::util
