// Help pages, usage lines and the layout of usage errors.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <utf8proc.h>

#include "cli/grammar/detail.hpp"

namespace vorna::cli::grammar {

namespace {

// Turns a Command description into terminal text, and scores mistyped words against known ones.
// render_help splits a command's arguments into positionals and options, lets arg_rows and
// command_rows align the columns, and sends the whole page through trim_line_ends, so those
// helpers may leave blanks at line ends. Column sums go through width, because padding by bytes
// would misalign non-ASCII text. The detail functions build usage lines and error messages, and
// similar ranks candidates by their jaro score. Nothing here keeps state between calls.
constexpr std::size_t kTermWidth = 100;          // help is laid out for this many columns
constexpr std::string_view kNextLineIndent = "          ";  // help text below its argument

// Display columns of a UTF-8 text (invalid bytes count one column each).
std::size_t width(std::string_view s) {
    std::size_t cols = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // No character could be decoded here. Stepping over a single byte keeps the loop moving
        // and lets decoding resume at the next one.
        if (n <= 0) {
            ++cols;
            n = 1;
        } else {
            int w = utf8proc_charwidth(cp);
            // Combining marks add 0 and wide characters 2, so two CJK characters count 4 columns
            // although they take 6 bytes.
            cols += w > 0 ? static_cast<std::size_t>(w) : 0;
        }
        p += n;
        left -= n;
    }
    return cols;
}

bool long_help_exists(const Command& cmd) { return !cmd.long_about_text().empty(); }

Arg help_arg(const Command& cmd, bool long_form) {
    std::string text = "Print help";
    // The hint points at the other form, so it appears only when a long text exists; otherwise
    // both forms print the same page.
    if (long_help_exists(cmd)) text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
    return Arg::flag("help").short_('h').long_("help").help_text(std::move(text));
}

// "[default: 120]", "[possible values: virtio, sata]".
std::vector<std::string> spec_values(const Arg& a) {
    std::vector<std::string> out;
    if (a.default_value && a.kind != ValueKind::Flag) {
        const std::string& d = *a.default_value;
        // A default with white space is quoted so its extent is visible: a b gives [default: "a
        // b"]. The unsigned char parameter matters, since std::isspace is undefined for negative
        // values.
        bool blank = std::any_of(d.begin(), d.end(), [](unsigned char c) { return std::isspace(c); });
        out.push_back(fmt::format("[default: {}]", blank ? fmt::format("\"{}\"", d) : d));
    }
    if (!a.choices.empty()) out.push_back(fmt::format("[possible values: {}]", fmt::join(a.choices, ", ")));
    return out;
}

// The first line gets no indent because the caller has already placed it. Empty lines do get one,
// which trim_line_ends removes later.
std::string indent_lines(const std::string& text, std::string_view indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

std::string arg_rows(const std::vector<Arg>& args, bool long_form) {
    std::size_t longest = 0;
    for (const auto& a : args) longest = std::max(longest, width(a.display()));

    // One decision for the whole list: a single argument whose help does not fit moves the help of
    // every row below its argument.
    bool next_line = long_form;
    const std::size_t taken = longest + 4;
    for (const auto& a : args) {
        auto spec = spec_values(a);
        std::size_t help_w = width(a.help) + (spec.empty() ? 0 : width(fmt::format("{}", fmt::join(spec, " "))) + 1);
        // With longest = 40, taken is 44: more than 40% of 100 columns, so help wider than 56
        // forces the next-line layout. The first test must stay first, as the unsigned subtraction
        // would wrap for taken above 100.
        if (kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 && help_w > kTermWidth - taken)
            next_line = true;
    }

    std::string out;
    bool first = true;
    for (const auto& a : args) {
        if (!first) out += long_form ? "\n\n" : "\n";
        first = false;
        std::string row = "  ";
        std::size_t pad = 2;
        if (!a.positional) {
            // Long names line up whether or not a short one precedes them: "-o, " and the four
            // blanks are equally wide. An option without a long name gets no such prefix, so its
            // pad is 6 instead of 2 and its help still starts in the common column.
            if (a.short_name && !a.long_name.empty())
                row += fmt::format("-{}, ", a.short_name);
            else if (!a.long_name.empty())
                row += "    ";
            else
                pad = 6;
        }
        std::string body = a.display();
        row += body;

        std::string text = a.help;
        auto spec = spec_values(a);
        if (!spec.empty()) {
            if (!text.empty()) text += long_form ? "\n\n" : " ";
            text += fmt::format("{}", fmt::join(spec, long_form ? "\n" : " "));
        }
        if (!text.empty()) {
            if (next_line) {
                row += "\n";
                row += kNextLineIndent;
                row += indent_lines(text, kNextLineIndent);
            } else {
                // Cannot go below zero, because longest is the maximum over these same display
                // texts.
                row += std::string(longest - width(body) + pad, ' ');
                // Continuation lines hang under the first help line; the row's width is taken
                // here, before any help text is added to it.
                row += indent_lines(text, std::string(width(row), ' '));
            }
        }
        out += row;
    }
    return out;
}

std::string command_rows(const std::vector<Command>& subs) {
    std::size_t longest = 0;
    for (const auto& c : subs) longest = std::max(longest, width(c.name()));
    std::string out;
    for (const auto& c : subs) {
        if (!out.empty()) out += "\n";
        // For "up" beside "restart" the longest name is 7, so "up" is followed by 7 - 2 + 2 = 7
        // blanks and both descriptions start in the same column.
        out += fmt::format("  {}{}{}", c.name(), std::string(longest - width(c.name()) + 2, ' '), c.about_text());
    }
    return out;
}

// Help is meant for reading: no line ends in blanks.
std::string trim_line_ends(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // The test is <= so that the piece after a final newline, possibly empty, is still visited;
    // the break below then ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        out += line;
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Trailing newlines were just stripped, so the page ends in exactly one, and empty input also
    // gives one newline.
    return out + "\n";
}

}  // namespace

std::string render_help(const Command& cmd, const std::string& path, bool long_form) {
    // A request for the long form falls back to the short one when there is no long text; the
    // layout of the rows follows this value too.
    long_form = long_form && long_help_exists(cmd);
    std::string out;
    const std::string& about = long_form ? cmd.long_about_text() : cmd.about_text();
    if (!about.empty()) out += about + "\n\n";
    out += fmt::format("Usage: {}\n\n", detail::full_usage(cmd, path));

    std::vector<Arg> positionals, options;
    for (const auto& a : cmd.args()) (a.positional ? positionals : options).push_back(a);
    // Appended last, so help closes the list and the options section is never empty.
    options.push_back(help_arg(cmd, long_form));

    if (!cmd.subcommands().empty()) out += "Commands:\n" + command_rows(cmd.subcommands()) + "\n\n";
    if (!positionals.empty()) out += "Arguments:\n" + arg_rows(positionals, long_form) + "\n\n";
    out += "Options:\n" + arg_rows(options, long_form) + "\n";
    return trim_line_ends(out);
}

std::string render_usage_error(const Command& root, const UsageError& error) {
    return detail::format_error(error.message, {}, detail::full_usage(root, root.name()));
}

double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal bytes count as a match only within this distance. The inner max keeps the unsigned
    // subtraction from wrapping for one-byte words: 1 / 2 = 0 is raised to 1, giving a window of
    // 0.
    const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
    std::vector<bool> a_hit(a.size()), b_hit(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > window ? i - window : 0;
        std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // Each byte of b can be matched once, so repeated letters in a are not counted twice
            // against one letter in b.
            if (b_hit[j] || a[i] != b[j]) continue;
            a_hit[i] = b_hit[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    // Walks the matched bytes of both words in order and counts positions that differ. Both sides
    // hold the same number of hits, so j always finds the next one.
    std::size_t transpositions = 0, j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        while (!b_hit[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    // A swapped pair was counted twice, hence the half. "psuh" against "push" has 4 matches and 2
    // differing positions: (1 + 1 + 3/4) / 3, about 0.92.
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

namespace detail {

// Optional options collapse into [OPTIONS], while required ones are spelled out. Two passes put
// options before positionals whatever their order in the command.
std::string full_usage(const Command& cmd, const std::string& path) {
    std::string out = path;
    bool optional_options = std::any_of(cmd.args().begin(), cmd.args().end(),
                                        [](const Arg& a) { return !a.positional && !a.required; });
    if (optional_options) out += " [OPTIONS]";
    for (const auto& a : cmd.args())
        if (!a.positional && a.required) out += " " + a.display();
    for (const auto& a : cmd.args())
        if (a.positional) out += " " + a.display();
    if (!cmd.subcommands().empty()) out += cmd.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
    return out;
}

// Narrower than full_usage: it names only arguments that are required or whose id is in used, and
// has no [OPTIONS] placeholder.
std::string smart_usage(const Command& cmd, const std::string& path, const std::set<std::string>& used) {
    std::string out = path;
    for (const auto& a : cmd.args())
        if (!a.positional && (a.required || used.contains(a.id))) out += " " + a.display();
    for (const auto& a : cmd.args())
        if (a.positional && (a.required || used.contains(a.id))) out += " " + a.display();
    if (cmd.is_subcommand_required()) out += " <COMMAND>";
    return out;
}

std::string format_error(const std::string& message, const std::vector<std::string>& tips,
                         const std::string& usage) {
    std::string out = "error: " + message;
    // The extra newline leaves one blank line before the first tip; further tips follow on
    // consecutive lines.
    if (!tips.empty()) {
        out += "\n";
        for (const auto& t : tips) out += "\n  tip: " + t;
    }
    if (!usage.empty()) out += "\n\nUsage: " + usage;
    out += "\n\nFor more information, try '--help'.\n";
    return out;
}

std::vector<std::string> similar(const std::string& typed, const std::vector<std::string>& candidates) {
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& c : candidates) {
        double score = jaro(typed, c);
        if (score > 0.7) scored.emplace_back(score, c);
    }
    // Best score first; the stable sort keeps candidates with equal scores in the order given.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::string> out;
    for (auto& [score, c] : scored) out.push_back(std::move(c));
    return out;
}

// Expects at least one entry: an empty list would take the plural form and name nothing.
std::string similar_tip(const std::string& what, const std::vector<std::string>& found) {
    std::vector<std::string> quoted;
    for (const auto& f : found) quoted.push_back(fmt::format("'{}'", f));
    if (found.size() == 1) return fmt::format("a similar {} exists: {}", what, quoted.front());
    return fmt::format("some similar {}s exist: {}", what, fmt::join(quoted, ", "));
}

}  // namespace detail

}  // namespace vorna::cli::grammar
