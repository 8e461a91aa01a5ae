#include "seed/render_text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

namespace vorna::seed_render::detail {

namespace {

// Calls `visit(cp)` for each character; false when a byte sequence is not UTF-8.
template <class Visit>
bool each_char(std::string_view text, Visit&& visit) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = -1;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        visit(cp);
        p += n;
        left -= n;
    }
    return true;
}

bool breaks_lines(std::int32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

Status check_single_line(std::string_view field, std::string_view value) {
    bool clean = true;
    if (!each_char(value, [&](std::int32_t cp) { clean = clean && !breaks_lines(cp); })) {
        return fail(Error::other(fmt::format("{} must be valid UTF-8", field)));
    }
    if (!clean) {
        return fail(Error::other(fmt::format("{} must not contain control characters or line breaks", field)));
    }
    return {};
}

}  // namespace vorna::seed_render::detail
