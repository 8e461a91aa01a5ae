// PCRE2 regular expressions: UTF-8 subjects (malformed bytes never match but never
// fail), Unicode-aware \w and \d. A compiled pattern is immutable and may be shared
// by threads; patterns that never change are kept in function-local statics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::util {

class Regex {
public:
    // Nothing when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern);

    // The capture groups of the first match (group 0 is the whole match; a group
    // that took no part is absent), or nothing when there is no match.
    std::optional<std::vector<std::optional<std::string>>> search(std::string_view subject) const;
    bool is_match(std::string_view subject) const { return search(subject).has_value(); }
    // Group `group` of the first match, when it matched.
    std::optional<std::string> capture(std::string_view subject, std::size_t group = 1) const;

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

// The text with every ASCII character other than letters and digits escaped, so
// that it matches itself literally inside a pattern.
std::string regex_escape(std::string_view literal);

}  // namespace vorna::util
