// Near-miss candidates and the labels and lists that name them.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/resolve/resolve.hpp"
#include "cli/ui/ui.hpp"
#include "util/unicode.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::cli::resolve {

namespace {

// The text as characters. A byte that starts no valid character stands for itself,
// mapped to a lone surrogate so it equals only the same byte.
std::u32string characters(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::int32_t cp;
        const std::size_t n = util::decode_utf8(text, i, cp);
        // The byte is read as unsigned, so 0xFF becomes 0xDCFF; a signed char would be negative
        // and land below 0xDC00.
        out.push_back(cp < 0 ? char32_t(0xDC00 + static_cast<unsigned char>(text[i])) : char32_t(cp));
        // A byte that fails to decode must still give an n of at least 1, or this loop would not
        // end.
        i += n;
    }
    return out;
}

// The mean of three ratios: matches over each length, and the share of matches in order. "martha"
// and "marhta" have 6 matches with 2 out of order, so t is 1 and the score is (1 + 1 + 5/6) / 3,
// about 0.944.
double jaro(const std::u32string& a, const std::u32string& b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t longest = std::max(a.size(), b.size());
    // Equal characters count only this far apart: 2 places for a longest length of 6. The test
    // keeps a length of 1 from wrapping 0 - 1 to a huge unsigned value.
    const std::size_t window = longest / 2 >= 1 ? longest / 2 - 1 : 0;
    std::vector<bool> a_matched(a.size(), false), b_matched(b.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        // Exclusive end. When `a` is much longer than `b`, it can fall at or below `lo`, and the
        // inner loop then does nothing.
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // A character of `b` is used up by its first match, so repeated letters in `a` cannot
            // count it twice.
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    // Without this the last ratio would divide by zero.
    if (matches == 0) return 0.0;
    std::size_t out_of_order = 0;
    // Walks the matched characters of both texts in step. Both have the same number of marks,
    // which is why the inner search for the next mark in `b` needs no bounds check.
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++out_of_order;
        ++j;
    }
    const double m = static_cast<double>(matches);
    // A swapped pair is seen from both sides, hence the half; integer division drops an odd one,
    // so 3 gives 1.
    const double t = static_cast<double>(out_of_order / 2);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

constexpr double kPrefixScale = 0.1;
constexpr std::size_t kMaxPrefix = 4;
constexpr double kBoostThreshold = 0.7;
constexpr double kCandidateScore = 0.8;

double winkler(const std::u32string& a, const std::u32string& b) {
    const double j = jaro(a, b);
    if (j <= kBoostThreshold) return j;
    std::size_t prefix = 0;
    while (prefix < kMaxPrefix && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    // Closes up to 0.4 of the gap to 1, so the score cannot pass 1. "martha" and "marhta" share 3
    // leading characters: 0.944 + 0.3 * 0.056 is about 0.961.
    return j + static_cast<double>(prefix) * kPrefixScale * (1.0 - j);
}

// The candidate rule over any record with a `name`.
template <class Record>
std::vector<const Record*> suggest(const std::vector<Record>& records, std::string_view query) {
    const std::string q = vornavdi::lower_key(query);
    const std::u32string q_chars = characters(q);
    using Scored = std::pair<const Record*, double>;
    std::vector<Scored> containing, similar;
    for (const Record& r : records) {
        const std::string name = vornavdi::lower_key(r.name);
        const double score = winkler(characters(name), q_chars);
        // An empty key is found in any name, so it makes every record a candidate.
        if (name.find(q) != std::string::npos) {
            // Containing names scoring below the floor tie at 0.8 and so stay in list order:
            // "my-dev-box" against "dev" scores about 0.767 and is raised.
            containing.emplace_back(&r, std::max(score, kCandidateScore));
        } else if (score >= kCandidateScore) {
            similar.emplace_back(&r, score);
        }
    }
    std::vector<Scored>& chosen = containing.empty() ? similar : containing;
    std::stable_sort(chosen.begin(), chosen.end(), [](const Scored& a, const Scored& b) { return a.second > b.second; });
    std::vector<const Record*> out;
    out.reserve(chosen.size());
    for (const auto& c : chosen) out.push_back(c.first);
    return out;
}

}  // namespace

double jaro_winkler(std::string_view a, std::string_view b) { return winkler(characters(a), characters(b)); }

// The results point into `desktops`, so they hold only while that vector lives and is not resized.
std::vector<const Desktop*> suggest_desktops(const std::vector<Desktop>& desktops, std::string_view query) {
    return suggest(desktops, query);
}

std::vector<const Template*> suggest_templates(const std::vector<Template>& templates, std::string_view query) {
    return suggest(templates, query);
}

std::vector<std::string> desktop_label(const std::vector<const Desktop*>& desktops) {
    std::vector<std::string> out;
    out.reserve(desktops.size());
    for (const Desktop* d : desktops) out.push_back(fmt::format("{}  ({})", d->name, d->state));
    return out;
}

std::vector<std::string> template_label(const std::vector<const Template*>& templates) {
    std::vector<std::string> out;
    out.reserve(templates.size());
    for (const Template* t : templates) {
        // An os that is present but empty counts as none, which avoids a bare "[]".
        out.push_back(t->os && !t->os->empty() ? fmt::format("{}  [{}]", t->name, *t->os) : t->name);
    }
    return out;
}

std::vector<std::string> quoted_name(const std::vector<Desktop>& desktops) {
    std::vector<std::string> out;
    out.reserve(desktops.size());
    for (const Desktop& d : desktops) out.push_back(fmt::format("\"{}\"", ui::one_line(d.name)));
    return out;
}

std::vector<char32_t> invalid_name_chars(std::string_view name) {
    std::vector<char32_t> out;
    for (char32_t c : characters(name)) {
        // Explicit ASCII ranges, independent of locale. A stray byte, mapped into the surrogates,
        // fails them all and is reported as that mapped value.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) out.push_back(c);
    }
    return out;
}

}  // namespace vorna::cli::resolve
