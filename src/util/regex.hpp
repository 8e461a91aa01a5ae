// PCRE2 regular expressions: UTF-8 subjects (malformed bytes never match but never
// fail, unless the pattern is for subjects checked beforehand), Unicode-aware \w and \d. A compiled pattern is immutable and may be shared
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
    // What subjects the pattern is matched against: any bytes (malformed UTF-8
    // never matches but never fails), or text that the caller has checked to be
    // valid UTF-8 once, so that no match checks it again.
    enum class Subjects { Any, Utf8 };

    // Nothing when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, Subjects subjects = Subjects::Any);

    // The capture groups of the first match (group 0 is the whole match; a group
    // that took no part is absent), or nothing when there is no match.
    std::optional<std::vector<std::optional<std::string>>> search(std::string_view subject) const;
    bool is_match(std::string_view subject) const { return search(subject).has_value(); }
    // Group `group` of the first match, when it matched.
    std::optional<std::string> capture(std::string_view subject, std::size_t group = 1) const;

    // Byte offsets of a group within the subject.
    struct Span {
        std::size_t begin = 0, end = 0;
    };
    // The groups of a match that begins exactly at `offset` (group 0 is the whole
    // match; a group that took no part is absent), or nothing. With a pattern for
    // checked UTF-8 subjects the work is that of one attempt at one place, so a
    // scanner can try many places in linear time (any other pattern looks over the
    // rest of the subject first).
    std::optional<std::vector<std::optional<Span>>> match_at(std::string_view subject, std::size_t offset) const;

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

// A pattern written in the code: one that does not compile is a programming fault
// and ends the process.
Regex constant_regex(std::string_view pattern, Regex::Subjects subjects = Regex::Subjects::Any);

// The text with every ASCII character other than letters and digits escaped, so
// that it matches itself literally inside a pattern.
std::string regex_escape(std::string_view literal);

}  // namespace vorna::util
