#include "vornavdi/sorting.hpp"

#include <utf8proc.h>

namespace vorna::vornavdi {

std::string lower_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t pos = 0; pos < size;) {
        utf8proc_int32_t c = -1;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (n <= 0) {  // not UTF-8: the byte stands for itself
            out.push_back(text[static_cast<std::size_t>(pos)]);
            ++pos;
            continue;
        }
        pos += n;
        if (c == 0x130) {  // capital I with dot above lowers to "i" and a combining dot
            out += "i\xCC\x87";
            continue;
        }
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(c), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

}  // namespace vorna::vornavdi
