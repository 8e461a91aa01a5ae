// Walking UTF-8 text one character (Unicode scalar value) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <utf8proc.h>

#include "util/unicode.hpp"

namespace vorna::cli::ui::utf8 {

// Decodes the character at byte `i` into `cp` and returns its length in bytes; a
// byte that starts no valid character stands for itself (length 1, `cp` = -1).
inline std::size_t decode(std::string_view text, std::size_t i, std::int32_t& cp) {
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
        cp = -1;
        return 1;
    }
    return static_cast<std::size_t>(n);
}

inline bool valid(std::string_view text) { return util::valid_utf8(text); }

}  // namespace vorna::cli::ui::utf8
