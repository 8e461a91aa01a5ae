#include "auth/page_scan.hpp"

#include <vector>

#include <utf8proc.h>

#include "util/regex.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::auth::scan {

namespace {

using Match = std::vector<std::optional<util::Regex::Span>>;

const util::Regex& input_tag() {
    static const util::Regex r = util::constant_regex(R"((?i)<input)", util::Regex::Subjects::Utf8);
    return r;
}
const util::Regex& form_tag() {
    static const util::Regex r = util::constant_regex(R"((?i)<form)", util::Regex::Subjects::Utf8);
    return r;
}
const util::Regex& value_attribute() {
    static const util::Regex r = util::constant_regex(R"((?i)value=["']([^"']*)["'])", util::Regex::Subjects::Utf8);
    return r;
}
const util::Regex& action_attribute() {
    static const util::Regex r = util::constant_regex(R"((?i)action=["']([^"']+)["'])", util::Regex::Subjects::Utf8);
    return r;
}
const util::Regex& method_attribute() {
    static const util::Regex r = util::constant_regex(R"((?i)method=["'](\w+)["'])", util::Regex::Subjects::Utf8);
    return r;
}

// One stretch of the page that is valid UTF-8, as the patterns see it.
class Text {
public:
    Text(std::string_view s, Work* work) : s_(s), work_(work) {}

    std::string_view text() const { return s_; }
    std::size_t size() const { return s_.size(); }
    char operator[](std::size_t i) const { return s_[i]; }
    void step() const {
        if (work_ != nullptr) ++work_->steps;
    }
    std::optional<Match> attempt(const util::Regex& re, std::size_t at) const {
        step();
        return re.match_at(s_, at);
    }
    std::string group(const Match& m, std::size_t g) const {
        if (g >= m.size() || !m[g]) return {};
        return std::string(s_.substr(m[g]->begin, m[g]->end - m[g]->begin));
    }

private:
    std::string_view s_;
    Work* work_;
};

// The first result of `scan` over the page's runs of valid UTF-8, left to right.
// Bytes that are not UTF-8 match no part of any pattern, so no match spans them.
template <class Scan>
std::optional<std::string> by_runs(std::string_view page, Work* work, Scan scan) {
    if (util::valid_utf8(page)) return scan(Text(page, work));
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(page.data());
    std::size_t run = 0, i = 0;
    while (i <= page.size()) {
        utf8proc_int32_t cp = 0;
        auto len = i < page.size() ? utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(page.size() - i), &cp) : -1;
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            continue;
        }
        if (i > run) {
            if (auto found = scan(Text(page.substr(run, i - run), work))) return found;
        }
        run = ++i;
    }
    return std::nullopt;
}

// Calls `in_stretch(lo, hi)` for each stretch of the tag, left to right, until it
// gives a value: lo is where the tag's name ends, hi the first barrier at or after
// lo (or the end). A stretch without a match ends every try that starts inside it.
template <class InStretch>
std::optional<std::string> each_stretch(const Text& t, const util::Regex& tag, InStretch in_stretch) {
    for (std::size_t from = 0;;) {
        auto lt = t.text().find('<', from);
        if (lt == std::string_view::npos) return std::nullopt;
        auto m = t.attempt(tag, lt);
        if (!m) {
            from = lt + 1;
            continue;
        }
        std::size_t lo = (*m)[0]->end, hi = lo;
        while (hi < t.size() && t[hi] != '>') {
            t.step();
            ++hi;
        }
        if (auto found = in_stretch(lo, hi)) return found;
        if (hi >= t.size()) return std::nullopt;
        from = hi + 1;
    }
}

// The right-most place in (lo, hi) where `re` matches, trying only places whose
// byte is one of `first` (the pattern's possible first bytes).
std::optional<Match> last_match(const Text& t, const util::Regex& re, std::string_view first, std::size_t lo,
                                std::size_t hi) {
    for (std::size_t i = hi; i-- > lo + 1;) {
        t.step();
        if (first.find(t[i]) == std::string_view::npos) continue;
        if (auto m = t.attempt(re, i)) return m;
    }
    return std::nullopt;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string> hidden_input(std::string_view page, std::string_view name, Work* work) {
    if (name.find('>') != std::string_view::npos) return std::nullopt;
    auto name_attribute =
        util::Regex::compile("(?i)name=[\"']" + util::regex_escape(name) + "[\"']", util::Regex::Subjects::Utf8);
    if (!name_attribute) return std::nullopt;

    // Name first: the last "value=" of the stretch, then the last name before it.
    auto name_first = [&](const Text& t) {
        return each_stretch(t, input_tag(), [&](std::size_t lo, std::size_t hi) -> std::optional<std::string> {
            auto value = last_match(t, value_attribute(), "vV", lo, hi);
            if (!value) return std::nullopt;
            std::size_t value_at = (*value)[0]->begin;
            for (std::size_t i = hi; i-- > lo + 1;) {
                t.step();
                if (t[i] != 'n' && t[i] != 'N') continue;
                auto m = t.attempt(*name_attribute, i);
                if (m && (*m)[0]->end <= value_at) return t.group(*value, 1);
            }
            return std::nullopt;
        });
    };
    // Value first: the last "value=" of the stretch that a name follows before the
    // next '>'. Whether one follows is known for every place from one pass from
    // the right.
    auto value_first = [&](const Text& t) {
        std::vector<bool> name_follows;
        auto name_ahead = [&](std::size_t at) {
            if (name_follows.empty()) {
                name_follows.assign(t.size() + 1, false);
                for (std::size_t i = t.size(); i-- > 0;) {
                    t.step();
                    if (t[i] == '>') continue;
                    name_follows[i] =
                        name_follows[i + 1] || ((t[i] == 'n' || t[i] == 'N') && t.attempt(*name_attribute, i));
                }
            }
            return name_follows[at];
        };
        return each_stretch(t, input_tag(), [&](std::size_t lo, std::size_t hi) -> std::optional<std::string> {
            for (std::size_t i = hi; i-- > lo + 1;) {
                t.step();
                if (t[i] != 'v' && t[i] != 'V') continue;
                auto value = t.attempt(value_attribute(), i);
                if (value && name_ahead((*value)[0]->end)) return t.group(*value, 1);
            }
            return std::nullopt;
        });
    };
    if (auto found = by_runs(page, work, name_first)) return found;
    return by_runs(page, work, value_first);
}

std::optional<std::string> form_action(std::string_view page, Work* work) {
    return by_runs(page, work, [](const Text& t) {
        return each_stretch(t, form_tag(), [&](std::size_t lo, std::size_t hi) -> std::optional<std::string> {
            auto m = last_match(t, action_attribute(), "aA", lo, hi);
            return m ? std::optional<std::string>(t.group(*m, 1)) : std::nullopt;
        });
    });
}

std::optional<std::string> form_method(std::string_view page, Work* work) {
    return by_runs(page, work, [](const Text& t) {
        return each_stretch(t, form_tag(), [&](std::size_t lo, std::size_t hi) -> std::optional<std::string> {
            auto m = last_match(t, method_attribute(), "mM", lo, hi);
            return m ? std::optional<std::string>(t.group(*m, 1)) : std::nullopt;
        });
    });
}

// ---- the first form, flat ------------------------------------------------------------

namespace {

// An HTML tokenizer's view of the page, enough to find where each tag ends.
class Tokens {
public:
    Tokens(std::string_view s, Work* work) : s_(s), work_(work) {}

    struct Tag {
        bool end = false;
        std::string name;  // lower case
        std::string_view text;  // from '<' to '>' inclusive
    };

    // The next start or end tag, passing over text, comments and declarations;
    // nothing at the end of the page (a tag cut off by the end is no tag).
    std::optional<Tag> next() {
        while (true) {
            auto lt = s_.find('<', pos_);
            if (lt == std::string_view::npos) return std::nullopt;
            pos_ = lt;
            std::string_view rest = s_.substr(pos_);
            if (rest.starts_with("<!--")) {
                if (!skip_comment()) return std::nullopt;
                continue;
            }
            if (rest.starts_with("<!") || rest.starts_with("<?")) {  // declarations, bogus comments
                if (!skip_past('>', pos_ + 2)) return std::nullopt;
                continue;
            }
            bool end = rest.starts_with("</");
            std::size_t name_at = pos_ + (end ? 2 : 1);
            if (name_at >= s_.size()) return std::nullopt;
            if (!ascii_letter(s_[name_at])) {
                if (end && s_[name_at] == '>') {
                    pos_ = name_at + 1;  // "</>" is nothing
                } else if (end) {
                    if (!skip_past('>', name_at)) return std::nullopt;
                } else {
                    pos_ = name_at;  // a '<' of the text
                }
                continue;
            }
            Tag tag;
            tag.end = end;
            std::size_t i = name_at;
            while (i < s_.size() && !html_space(s_[i]) && s_[i] != '/' && s_[i] != '>') {
                step();
                tag.name.push_back(util::ascii_lower(s_[i++]));
            }
            auto close = tag_end(i);
            if (!close) return std::nullopt;
            tag.text = s_.substr(pos_, *close + 1 - pos_);
            pos_ = *close + 1;
            return tag;
        }
    }

    // After the start tag of a raw-text element: moves to its end tag, or to the
    // end of the page when there is none.
    void skip_raw_text(std::string_view name) {
        for (std::size_t at = pos_;;) {
            auto lt = s_.find("</", at);
            if (lt == std::string_view::npos) {
                pos_ = s_.size();
                return;
            }
            step();
            std::size_t i = lt + 2, k = 0;
            while (k < name.size() && i + k < s_.size() && util::ascii_lower(s_[i + k]) == name[k]) ++k;
            std::size_t after = i + k;
            if (k == name.size() && after < s_.size() && (html_space(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
                pos_ = lt;
                return;
            }
            at = lt + 2;
        }
    }

    void to_end() { pos_ = s_.size(); }

private:
    void step() {
        if (work_ != nullptr) ++work_->steps;
    }

    bool skip_past(char c, std::size_t from) {
        auto at = s_.find(c, from);
        if (at == std::string_view::npos) return false;
        pos_ = at + 1;
        return true;
    }

    // "<!-->" and "<!--->" end at once; otherwise at "-->" or "--!>".
    bool skip_comment() {
        std::size_t body = pos_ + 4;
        if (s_.substr(body).starts_with(">")) return pos_ = body + 1, true;
        if (s_.substr(body).starts_with("->")) return pos_ = body + 2, true;
        for (auto dashes = s_.find("--", body); dashes != std::string_view::npos; dashes = s_.find("--", dashes + 1)) {
            step();
            std::string_view after = s_.substr(dashes + 2);
            if (after.starts_with(">")) return pos_ = dashes + 3, true;
            if (after.starts_with("!>")) return pos_ = dashes + 4, true;
        }
        return false;
    }

    // The '>' that ends a tag whose attributes begin at `i`: attribute values in
    // quotes may hold '>'.
    std::optional<std::size_t> tag_end(std::size_t i) {
        auto unquoted_end = [&](std::size_t k) {
            while (k < s_.size() && !html_space(s_[k]) && s_[k] != '>') {
                step();
                ++k;
            }
            return k;
        };
        while (i < s_.size()) {
            step();
            char c = s_[i];
            if (c == '>') return i;
            if (html_space(c) || c == '/') {
                ++i;
                continue;
            }
            // An attribute name (its first character may be anything, '=' too).
            ++i;
            while (i < s_.size() && !html_space(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') {
                step();
                ++i;
            }
            while (i < s_.size() && html_space(s_[i])) ++i;
            if (i >= s_.size() || s_[i] != '=') continue;
            ++i;
            while (i < s_.size() && html_space(s_[i])) ++i;
            if (i >= s_.size()) return std::nullopt;
            if (s_[i] == '"' || s_[i] == '\'') {
                auto close = s_.find(s_[i], i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                i = close + 1;
            } else if (s_[i] != '>') {
                i = unquoted_end(i);
            }
        }
        return std::nullopt;
    }

    std::string_view s_;
    Work* work_;
    std::size_t pos_ = 0;
};

// Elements whose content the tokenizer reads as text up to their end tag.
bool raw_text(std::string_view name) {
    for (std::string_view n : {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"}) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace

std::string form_skeleton(std::string_view page, Work* work) {
    Tokens tokens(page, work);
    std::string out;
    bool in_form = false;
    while (auto tag = tokens.next()) {
        if (tag->end) {
            if (in_form && tag->name == "form") break;
            continue;
        }
        if (tag->name == "form" && !in_form) {  // a form inside the first one is not a form
            out += tag->text;
            in_form = true;
        } else if (tag->name == "input" && in_form) {
            out += tag->text;
        } else if (tag->name == "plaintext") {
            tokens.to_end();
        } else if (raw_text(tag->name)) {
            tokens.skip_raw_text(tag->name);
        }
    }
    if (in_form) out += "</form>";
    return out;
}

}  // namespace vorna::auth::scan
