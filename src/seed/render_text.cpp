#include "seed/render_text.hpp"

#include <array>

#include <fmt/format.h>
#include <utf8proc.h>

#include "util/regex.hpp"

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

namespace {

// Characters written escaped: control characters and line breaks, and what a YAML
// reader refuses to see unescaped or may drop (surrogates, the byte-order mark, the
// two non-characters at the end of the basic plane).
bool yaml_needs_escape(std::int32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0xD800 && cp <= 0xDFFF) ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Plain texts that YAML resolves to something other than that text: null, booleans
// (YAML 1.1's whole set), integers and reals (1.1 and 1.2 forms), dates, and the merge
// and value keys.
bool yaml_resolves_to_non_text(std::string_view value) {
    static const std::array<util::Regex, 9> forms = {
        util::constant_regex(R"(^(?:~|null|Null|NULL)$)"),
        util::constant_regex(R"(^(?:y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$)"),
        // integers, YAML 1.1 then 1.2
        util::constant_regex(R"(^[-+]?(?:0b[0-1_]+|0[0-7_]+|(?:0|[1-9][0-9_]*)|0x[0-9a-fA-F_]+|[1-9][0-9_]*(?::[0-5]?[0-9])+)$)"),
        util::constant_regex(R"(^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$)"),
        // reals, YAML 1.1 then 1.2
        util::constant_regex(R"(^(?:[-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9_]+(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)"),
        util::constant_regex(R"(^(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)"),
        // dates, and date-times
        util::constant_regex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)"),
        util::constant_regex(R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?$)"),
        util::constant_regex(R"(^(?:<<|=)$)"),
    };
    for (const auto& form : forms) {
        if (form.is_match(value)) return true;
    }
    return false;
}

// Whether YAML reads the value, written plain after "key: ", back as the same text.
bool yaml_plain_reads_back(std::string_view value) {
    if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
    static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(value.front()) != std::string_view::npos) {
        // "-", "?" and ":" may begin a plain text when something other than a blank follows.
        const bool may_begin = value.front() == '-' || value.front() == '?' || value.front() == ':';
        if (!may_begin || value.size() == 1 || value[1] == ' ') return false;
    }
    if (value.back() == ':' || value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) {
        return false;
    }
    bool printable = true;
    if (!each_char(value, [&](std::int32_t cp) { printable = printable && !yaml_needs_escape(cp); })) {
        return false;
    }
    return printable && !yaml_resolves_to_non_text(value);
}

}  // namespace

std::string yaml_in_quotes(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    const bool utf8 = each_char(value, [&](std::int32_t cp) {
        if (cp == '\\' || cp == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (yaml_needs_escape(cp)) {
            out += cp <= 0xFF ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
        } else {
            utf8proc_uint8_t buf[4];
            const auto n = utf8proc_encode_char(cp, buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
    });
    // Renderers check every value for UTF-8 first; anything else is passed on untouched.
    return utf8 ? out : std::string(value);
}

std::string yaml_scalar(std::string_view value) {
    if (yaml_plain_reads_back(value)) return std::string(value);
    return "\"" + yaml_in_quotes(value) + "\"";
}

std::string kickstart_in_quotes(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string kickstart_word(std::string_view value) {
    // Kickstart lines are split like shell words: blanks separate, quotes and "\\"
    // are taken away, and "#" starts a comment anywhere in a word.
    static constexpr std::string_view special = " \t\r\n\"'\\#";
    if (!value.empty() && value.find_first_of(special) == std::string_view::npos) return std::string(value);
    return "\"" + kickstart_in_quotes(value) + "\"";
}

}  // namespace vorna::seed_render::detail
