#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include <pcre2.h>

namespace vorna::util {

struct Regex::Code {
    pcre2_code* code = nullptr;
    std::uint32_t match_options = 0;
    ~Code() {
        if (code != nullptr) pcre2_code_free(code);
    }
};

std::optional<Regex> Regex::compile(std::string_view pattern, Subjects subjects) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // Matching tolerant of malformed UTF-8 checks the subject from the start of each
    // match to its end (or first fault), whatever the options of the match.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (subjects == Subjects::Any ? PCRE2_MATCH_INVALID_UTF : 0);
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
    if (code == nullptr) return std::nullopt;
    auto holder = std::make_shared<Code>();
    holder->code = code;
    holder->match_options = subjects == Subjects::Utf8 ? PCRE2_NO_UTF_CHECK : 0;
    return Regex(std::move(holder));
}

std::optional<std::vector<std::optional<std::string>>> Regex::search(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!md) return std::nullopt;
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         code_->match_options, md.get(), nullptr);
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::vector<std::optional<std::string>> groups;
    for (int i = 0; i < rc; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) {
            groups.emplace_back(std::nullopt);
        } else {
            groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
        }
    }
    return groups;
}

std::optional<std::string> Regex::capture(std::string_view subject, std::size_t group) const {
    auto groups = search(subject);
    if (!groups || group >= groups->size()) return std::nullopt;
    return (*groups)[group];
}

std::optional<std::vector<std::optional<Regex::Span>>> Regex::match_at(std::string_view subject,
                                                                       std::size_t offset) const {
    if (offset > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!md) return std::nullopt;
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                         PCRE2_ANCHORED | code_->match_options, md.get(), nullptr);
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::vector<std::optional<Span>> groups;
    for (int i = 0; i < rc; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) {
            groups.emplace_back(std::nullopt);
        } else {
            groups.emplace_back(Span{ov[2 * i], ov[2 * i + 1]});
        }
    }
    return groups;
}

Regex constant_regex(std::string_view pattern, Regex::Subjects subjects) {
    auto r = Regex::compile(pattern, subjects);
    if (!r) std::abort();
    return std::move(*r);
}

std::string regex_escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        auto u = static_cast<unsigned char>(c);
        if (u == 0) {
            out += "\\x{0}";
        } else if (u < 0x80 && !std::isalnum(u)) {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace vorna::util
