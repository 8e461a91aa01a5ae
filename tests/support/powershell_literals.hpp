// A command line for a Windows guest read as PowerShell reads its single-quoted
// literals: the ASCII quote and U+2018, U+2019, U+201A, U+201B each open and close
// one, and inside one two of them in a row stand for the second. Tests read the
// commands sent to Windows guests with it, to see which values stand whole inside
// a literal and what is left outside, where PowerShell would run it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/unicode.hpp"

namespace vorna::test {

struct PsReading {
    std::vector<std::string> literals;  // the values of the literals, in order
    std::string outside;                // everything else, literals left out
    bool unterminated = false;          // a literal still open at the end
};

inline PsReading read_ps_literals(std::string_view command) {
    const auto quote_at = [&](std::size_t i, std::size_t& len) {
        std::int32_t cp = 0;
        len = util::decode_utf8(command, i, cp);
        return cp == '\'' || (cp >= 0x2018 && cp <= 0x201B);
    };
    PsReading reading;
    bool inside = false;
    std::string literal;
    for (std::size_t i = 0; i < command.size();) {
        std::size_t len = 0;
        const bool quote = quote_at(i, len);
        const std::string_view ch = command.substr(i, len);
        i += len;
        if (!inside) {
            if (quote) {
                inside = true;
                literal.clear();
            } else {
                reading.outside += ch;
            }
            continue;
        }
        if (!quote) {
            literal += ch;
            continue;
        }
        std::size_t next_len = 0;
        if (i < command.size() && quote_at(i, next_len)) {
            literal += command.substr(i, next_len);
            i += next_len;
            continue;
        }
        inside = false;
        reading.literals.push_back(literal);
    }
    reading.unterminated = inside;
    return reading;
}

}  // namespace vorna::test
