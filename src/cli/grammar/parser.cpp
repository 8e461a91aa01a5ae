// Parsing an argument list against a command tree.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "cli/grammar/detail.hpp"
#include "cli/record.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::grammar {

namespace {

// An empty string gives false, which callers rely on: "1e" and a lone "-" are refused because
// nothing is left to check. The test compares against '0'..'9' directly, so locale plays no part.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// A decimal floating-point number: an optional sign, then "inf", "infinity", "nan"
// (any case) or digits with an optional point and an optional exponent. A value
// beyond the range of a double reads as infinity (or zero when it is too small).
std::expected<double, std::string> parse_real(std::string_view s) {
    // The sign is split off first because std::from_chars refuses a leading '+'. The scan below
    // then checks the whole shape before any conversion, and the sign goes back on at the end.
    if (s.empty()) return std::unexpected("cannot parse float from empty string");
    const std::string_view invalid = "invalid float literal";
    bool negative = false;
    std::string_view body = s;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (util::iequals_ascii(body, "inf") || util::iequals_ascii(body, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (util::iequals_ascii(body, "nan")) return std::nan("");

    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the point: "5.", ".5" and "5" pass, while
    // ".", "+" and "e5" fail. A second sign, as in "--5", also ends here, though std::from_chars
    // would have accepted the remaining minus.
    if (int_digits + frac_digits == 0) return std::unexpected(std::string(invalid));
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        // The exponent must be digits through to the end of the text, so "1e", "1e+" and "1e5x"
        // are refused. j is at most body.size(), which keeps substr within bounds.
        if (!all_digits(body.substr(j))) return std::unexpected(std::string(invalid));
        i = body.size();
    }
    if (i != body.size()) return std::unexpected(std::string(invalid));

    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: tell them apart by the sign of the exponent, or by a
        // mantissa that has digits before its point.
        auto e = body.find_first_of("eE");
        bool big = e == std::string_view::npos || body[e + 1] != '-';
        value = big ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::unexpected(std::string(invalid));
    }
    return negative ? -value : value;
}

// A signed 64-bit decimal integer with an optional sign.
std::expected<std::int64_t, std::string> parse_integer(std::string_view s) {
    // The digits are checked before the conversion, so the only failure std::from_chars can still
    // report is a value out of range.
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!all_digits(digits)) return std::unexpected("invalid digit found in string");
    // The minus goes back in front before converting, rather than negating afterwards, because
    // "-9223372036854775808" fits in 64 bits while its magnitude alone does not. A plus is
    // dropped, since std::from_chars refuses it.
    std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(negative ? "number too small to fit in target type"
                                        : "number too large to fit in target type");
    return value;
}

// A negative number given to a duration, as a word of its own: taken as the value (a
// wait of 0 seconds, or the refusal of a duration that must be 0 or more) instead of
// "a value is required".
bool negative_seconds(const Arg& a, std::string_view word) {
    // "-5", "-1.5" and "-inf" count as values here; "-" and "-x" do not, because parse_real
    // refuses them. take_option asks this only about a separate next word.
    return a.kind == ValueKind::Duration && word.starts_with('-') && parse_real(word).has_value();
}

// Parses the words of one command level. run sends each word to a take_ method, which checks it
// and stores the result; a subcommand gets a Parser of its own for the rest of the words, and
// finish then checks requirements and fills in defaults. The command and the argument list are
// borrowed and must outlive the object. Use an object for one run only, because finish moves the
// matches out.
class Parser {
public:
    Parser(const Command& cmd, std::string path, std::span<const std::string> args)
        : cmd_(cmd), path_(std::move(path)), args_(args) {
        for (const auto& a : cmd_.args())
            if (a.positional) positionals_.push_back(&a);
    }

    // `start` indexes the whole argument list, not a slice, so a nested Parser can share the same
    // span and carry on after the subcommand's name.
    std::expected<Matches, ParseFailure> run(std::size_t start);

private:
    using Step = std::expected<void, ParseFailure>;

    // Errors about a value pass with_usage = false and so carry an empty usage text; errors about
    // which arguments were given keep the usage.
    ParseFailure usage_failure(const std::string& message, std::vector<std::string> tips = {},
                               bool with_usage = true) const {
        return {ParseFailure::Kind::Usage,
                detail::format_error(message, tips, with_usage ? detail::full_usage(cmd_, path_) : "")};
    }

    // Null once the positionals are used up, or when the command has none. One that takes multiple
    // values stays current, because take_positional does not move past it.
    const Arg* current_positional() const { return pi_ < positionals_.size() ? positionals_[pi_] : nullptr; }
    const Arg* find_long(std::string_view name) const;
    const Arg* find_short(char c) const;

    std::expected<Value, ParseFailure> convert(const Arg& a, const std::string& raw) const;
    Step take_positional(const std::string& word);
    Step start_occurrence(const Arg& a);
    // `i` is the position in run's loop. It moves forward when the value is the following word, so
    // that the loop does not read that word again as an argument.
    Step take_option(const Arg& a, std::optional<std::string> attached, std::size_t& i);
    Step take_long(const std::string& word, std::size_t& i, bool& help, bool& long_help);
    Step take_short(const std::string& word, std::size_t& i, bool& help);
    ParseFailure unknown_argument(const std::string& shown, const std::string& word) const;
    std::expected<Matches, ParseFailure> finish(bool sub_chosen);

    const Command& cmd_;
    std::string path_;
    std::span<const std::string> args_;
    // Pointers to the command's own arguments in declaration order, which is also the order in
    // which words fill them.
    std::vector<const Arg*> positionals_;
    std::size_t pi_ = 0;
    // Set by "--", or by the first value of a positional that is both multiple and trailing. It is
    // not cleared again, so from then on even "-x" or "--" is a positional value.
    bool trailing_ = false;
    // Ids of arguments the user typed and no later option has overridden. Defaults are not entered
    // here, which lets finish tell a typed value from a filled-in one.
    std::set<std::string> given_;
    Matches matches_;
};

const Arg* Parser::find_long(std::string_view name) const {
    // The test for an empty long_name matters for a word such as "--=x": its name part is empty
    // and would otherwise match the first option that has no long name.
    for (const auto& a : cmd_.args())
        if (!a.positional && !a.long_name.empty() && a.long_name == name) return &a;
    return nullptr;
}

const Arg* Parser::find_short(char c) const {
    for (const auto& a : cmd_.args())
        if (!a.positional && a.short_name == c) return &a;
    return nullptr;
}

// Turns the text of one value into the type its kind asks for. Typed words and default values both
// pass through here, so a default obeys the same ranges and choices as user input.
std::expected<Value, ParseFailure> Parser::convert(const Arg& a, const std::string& raw) const {
    auto invalid = [&](const std::string& reason) {
        return std::unexpected(
            usage_failure(fmt::format("invalid value '{}' for '{}': {}", util::shown_text(raw), a.display(), reason), {},
                          false));
    };
    switch (a.kind) {
        case ValueKind::Flag:
            return Value{true};
        case ValueKind::Text:
            // Text must be valid UTF-8 but may be empty. A path is the reverse: its bytes are not
            // checked, but an empty one is refused.
            if (!util::valid_utf8(raw)) return std::unexpected(usage_failure("invalid UTF-8 was detected in one or more arguments"));
            return Value{raw};
        case ValueKind::Path:
            if (raw.empty())
                return std::unexpected(usage_failure(
                    fmt::format("a value is required for '{}' but none was supplied", a.display()), {}, false));
            return Value{raw};
        case ValueKind::Real:
        case ValueKind::Duration: {
            auto v = parse_real(raw);
            if (!v) return invalid(v.error());
            if (a.kind != ValueKind::Duration) return Value{*v};
            // NaN needs its own test because NaN < 0 is false. Negative zero passes for the same
            // kind of reason: -0.0 < 0 is false too.
            if (a.zero_or_more && (std::isnan(*v) || *v < 0)) return invalid("expected a number of seconds, 0 or more");
            return Value{usable_seconds(*v)};
        }
        case ValueKind::Integer:
        case ValueKind::RangedInteger: {
            auto v = parse_integer(raw);
            if (!v) return invalid(v.error());
            // Both bounds are allowed values. With min 1 and max 10, 10 passes and 11 gives "11 is
            // not in 1..=10".
            if (a.kind == ValueKind::RangedInteger && (*v < a.min || *v > a.max))
                return invalid(fmt::format("{} is not in {}..={}", *v, a.min, a.max));
            return Value{*v};
        }
        case ValueKind::Choice: {
            // The match is exact and case-sensitive; a near miss only earns a tip naming the
            // closest choice.
            if (std::find(a.choices.begin(), a.choices.end(), raw) != a.choices.end()) return Value{raw};
            std::string message =
                raw.empty() ? fmt::format("a value is required for '{}' but none was supplied", a.display())
                            : fmt::format("invalid value '{}' for '{}'", util::shown_text(raw), a.display());
            message += fmt::format("\n  [possible values: {}]", fmt::join(a.choices, ", "));
            std::vector<std::string> tips;
            if (auto found = detail::similar(raw, a.choices); !found.empty())
                tips.push_back(detail::similar_tip("value", {found.front()}));
            return std::unexpected(usage_failure(message, tips, false));
        }
    }
    // Each case above returns, so only a kind without a case would get here.
    return Value{raw};
}

Parser::Step Parser::take_positional(const std::string& word) {
    const Arg* p = current_positional();
    if (!p) return std::unexpected(usage_failure(fmt::format("unexpected argument '{}' found", util::shown_text(word))));
    // Conversion comes before any state changes, so a refused word neither counts as given nor
    // uses up the positional.
    auto v = convert(*p, word);
    if (!v) return std::unexpected(v.error());
    matches_.add(p->id, std::move(*v));
    given_.insert(p->id);
    // A multiple positional keeps its place and takes the later positional words as well, so a
    // positional declared after it gets none. If it is also trailing, its first value ends option
    // parsing: in "prog -x", "-x" is then a second value.
    if (p->multiple) {
        if (p->trailing) trailing_ = true;
    } else {
        ++pi_;
    }
    return {};
}

Parser::Step Parser::start_occurrence(const Arg& a) {
    // Repetition is judged before overrides are applied. An option that a later one has overridden
    // is no longer in given_, so it may be typed again without this error.
    if (given_.contains(a.id) && !a.multiple)
        return std::unexpected(
            usage_failure(fmt::format("the argument '{}' cannot be used multiple times", a.display())));
    // The later option wins. The overridden one leaves both given_ and matches_; left in given_,
    // it would still pull in its requirements in finish, and left in matches_, its old value would
    // be returned.
    for (const auto& other : a.overrides) {
        given_.erase(other);
        matches_.remove(other);
    }
    given_.insert(a.id);
    return {};
}

Parser::Step Parser::take_option(const Arg& a, std::optional<std::string> attached, std::size_t& i) {
    if (auto s = start_occurrence(a); !s) return s;
    if (a.kind == ValueKind::Flag) {
        if (attached)
            return std::unexpected(usage_failure(
                fmt::format("unexpected value '{}' for '{}' found; no more were expected", util::shown_text(*attached),
                            a.display())));
        matches_.set(a.id, true);
        return {};
    }
    // A joined value is taken whatever it looks like. A separate word is taken if the option
    // allows hyphens, if the word is shorter than two characters ("" or "-"), if it does not start
    // with '-', or if it is a negative number for a duration. So for an integer option without
    // allow_hyphen_values, "--n=-5" works but "--n -5" reports a missing value.
    std::string raw;
    if (attached) {
        raw = *attached;
    } else if (i + 1 < args_.size() && (a.allow_hyphen_values || args_[i + 1].size() < 2 ||
                                        args_[i + 1].front() != '-' || negative_seconds(a, args_[i + 1]))) {
        raw = args_[++i];
    } else {
        std::string message = fmt::format("a value is required for '{}' but none was supplied", a.display());
        if (!a.choices.empty()) message += fmt::format("\n  [possible values: {}]", fmt::join(a.choices, ", "));
        return std::unexpected(usage_failure(message, {}, false));
    }
    auto v = convert(a, raw);
    if (!v) return std::unexpected(v.error());
    matches_.add(a.id, std::move(*v));
    return {};
}

ParseFailure Parser::unknown_argument(const std::string& shown, const std::string& word) const {
    std::vector<std::string> tips;
    if (shown.starts_with("--")) {
        // "help" is added by hand because take_long answers it without an Arg; this lets a typo
        // such as "--hlep" be matched against it.
        std::vector<std::string> longs{"help"};
        for (const auto& a : cmd_.args())
            if (!a.positional && !a.long_name.empty()) longs.push_back(a.long_name);
        if (auto found = detail::similar(shown.substr(2), longs); !found.empty())
            tips.push_back(detail::similar_tip("argument", {"--" + found.front()}));
    }
    // A word with a joined value is not repeated back: the value may be a secret
    // given to a mistyped option ("--pasword=...").
    if (current_positional() && word.find('=') == std::string::npos)
        tips.push_back(fmt::format("to pass '{0}' as a value, use '-- {0}'", util::shown_text(word)));
    return usage_failure(fmt::format("unexpected argument '{}' found", util::shown_text(shown)), tips);
}

Parser::Step Parser::take_long(const std::string& word, std::size_t& i, bool& help, bool& long_help) {
    // Only the first '=' splits, so "--name=a=b" gives the name "name" and the value "a=b".
    // "--name=" gives an empty value, which is not the same as no value.
    auto eq = word.find('=');
    std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = word.substr(eq + 1);
    // Tested before the command's own arguments, so an option with the long name "help" would not
    // be reached. Only the flags are set here; run does the rendering.
    if (name == "help") {
        if (attached)
            return std::unexpected(usage_failure(
                fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                            util::shown_text(*attached))));
        help = long_help = true;
        return {};
    }
    if (const Arg* a = find_long(name)) return take_option(*a, std::move(attached), i);
    // Known options come first. Only an unknown one falls through to a positional that allows
    // hyphens, and it is then stored whole, '=' and all.
    if (const Arg* p = current_positional(); p && p->allow_hyphen_values) return take_positional(word);
    return std::unexpected(unknown_argument("--" + name, word));
}

Parser::Step Parser::take_short(const std::string& word, std::size_t& i, bool& help) {
    const std::string_view cluster = std::string_view(word).substr(1);
    if (const Arg* p = current_positional(); p && p->allow_hyphen_values) {
        // The word counts as options only if every character is a known short name or 'h'. With
        // only -v defined, "-v" is the option while "-5" and "-vx" go whole to the positional.
        bool all_known = std::all_of(cluster.begin(), cluster.end(), [&](char c) { return c == 'h' || find_short(c); });
        if (!all_known) return take_positional(word);
    }
    // Flags can be chained, and the first option that takes a value claims the rest of the word.
    // "-vn5" sets v and gives n the value "5"; "-vn 5" leaves nothing over, so take_option looks
    // at the next word.
    for (std::size_t k = 0; k < cluster.size(); ++k) {
        const char c = cluster[k];
        const bool value_follows = k + 1 < cluster.size() && cluster[k + 1] == '=';
        if (c == 'h') {
            if (value_follows)
                return std::unexpected(usage_failure(fmt::format(
                    "unexpected value '{}' for '--help' found; no more were expected",
                    util::shown_text(cluster.substr(k + 2)))));
            // Letters before the 'h' have already been applied; those after it are not looked at,
            // since run stops at the help request.
            help = true;
            return {};
        }
        const Arg* a = static_cast<unsigned char>(c) < 0x80 ? find_short(c) : nullptr;
        if (!a) {
            // A byte of 0x80 or more belongs to a multi-byte character. The rest of the cluster is
            // shown instead of that single byte, which would be broken UTF-8 in the message.
            std::string shown = static_cast<unsigned char>(c) < 0x80 ? std::string("-") + c
                                                                      : "-" + std::string(cluster.substr(k));
            return std::unexpected(unknown_argument(shown, word));
        }
        if (a->kind == ValueKind::Flag) {
            std::optional<std::string> attached;
            // A value joined to a flag is passed on so that take_option reports it: "-v=1" fails
            // with the value "1" named. The loop therefore goes on only when no '=' follows.
            if (value_follows) attached = std::string(cluster.substr(k + 2));
            if (auto s = take_option(*a, attached, i); !s) return s;
            continue;
        }
        std::string_view rest = cluster.substr(k + 1);
        std::optional<std::string> attached;
        // One '=' is dropped, so "-n5" and "-n=5" both give "5", "-n==5" gives "=5", and "-n="
        // gives an empty value instead of taking the next word.
        if (!rest.empty()) attached = std::string(rest.front() == '=' ? rest.substr(1) : rest);
        return take_option(*a, std::move(attached), i);
    }
    return {};
}

std::expected<Matches, ParseFailure> Parser::run(std::size_t start) {
    for (std::size_t i = start; i < args_.size(); ++i) {
        const std::string& word = args_[i];
        // This comes before all other tests, so that after "--" a word is not read as an option, a
        // help request or a subcommand.
        if (trailing_) {
            if (auto s = take_positional(word); !s) return std::unexpected(s.error());
            continue;
        }
        if (word == "--") {
            trailing_ = true;
            continue;
        }
        bool help = false, long_help = false;
        // A default-constructed Step is a success; each branch below that does not return
        // overwrites it.
        Step step;
        // The length tests send a lone "-" and an empty word on to the subcommand or positional
        // branches, and they guard the call to front().
        if (word.size() > 2 && word.starts_with("--")) {
            step = take_long(word, i, help, long_help);
        } else if (word.size() > 1 && word.front() == '-') {
            step = take_short(word, i, help);
        } else if (!cmd_.subcommands().empty() && positionals_.empty()) {
            // Words name subcommands only in a command without positionals; otherwise they fill
            // the positionals.
            const Command* sub = cmd_.find_subcommand(word);
            if (!sub) {
                std::vector<std::string> names;
                for (const auto& c : cmd_.subcommands()) names.push_back(c.name());
                std::vector<std::string> tips;
                if (auto found = detail::similar(word, names); !found.empty())
                    tips.push_back(detail::similar_tip("subcommand", found));
                return std::unexpected(
                    usage_failure(fmt::format("unrecognized subcommand '{}'", util::shown_text(word)), tips));
            }
            // The nested parser reads everything after the name, so this loop does not resume.
            // This command's own options must therefore come before the subcommand: "--verbose"
            // after it is looked up in the subcommand. The path grows with each level, as in
            // "tool" to "tool run", for usage and help texts.
            auto sub_matches = Parser(*sub, path_ + " " + sub->name(), args_).run(i + 1);
            if (!sub_matches) return sub_matches;
            matches_.set_subcommand(sub->name(), std::move(*sub_matches));
            return finish(true);
        } else {
            step = take_positional(word);
        }
        if (!step) return std::unexpected(step.error());
        // Help travels as a failure and ends the parse at once, before finish, so it works even
        // when required arguments are missing. Words after it are not checked.
        if (help) return std::unexpected(ParseFailure{ParseFailure::Kind::Help, render_help(cmd_, path_, long_help)});
    }
    return finish(false);
}

std::expected<Matches, ParseFailure> Parser::finish(bool sub_chosen) {
    if (!sub_chosen) {
        // This must precede the checks below, or a bare call would report a missing subcommand or
        // argument instead of showing the help. The kind is Usage, not Help, because the user did
        // not ask for it.
        if (cmd_.is_help_when_empty() && given_.empty())
            return std::unexpected(ParseFailure{ParseFailure::Kind::Usage, render_help(cmd_, path_, false)});
        if (cmd_.is_subcommand_required()) {
            std::vector<std::string> names;
            for (const auto& c : cmd_.subcommands()) names.push_back(c.name());
            return std::unexpected(usage_failure(fmt::format("'{}' requires a subcommand but one was not provided\n"
                                                             "  [subcommands: {}]",
                                                             path_, fmt::join(names, ", "))));
        }
    }

    std::set<std::string> needed;
    for (const auto& a : cmd_.args()) {
        if (a.required) needed.insert(a.id);
        // Requirements follow only from arguments actually typed. If a given option requires "b",
        // then "b" must be typed too; a default for "b" does not count, because given_ is tested
        // and defaults are filled in later.
        if (given_.contains(a.id)) needed.insert(a.requires_.begin(), a.requires_.end());
    }
    std::vector<std::string> missing;
    std::set<std::string> used = given_;
    // Two passes list the missing options first and then the positionals, each in declaration
    // order. The set `used` gathers the given and the missing arguments for the usage line.
    for (bool positional : {false, true}) {
        for (const auto& a : cmd_.args()) {
            if (a.positional != positional || !needed.contains(a.id) || given_.contains(a.id)) continue;
            missing.push_back("  " + a.display());
            used.insert(a.id);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(ParseFailure{
            ParseFailure::Kind::Usage,
            detail::format_error(fmt::format("the following required arguments were not provided:\n{}",
                                             fmt::join(missing, "\n")),
                                 {}, detail::smart_usage(cmd_, path_, used))});
    }

    // Defaults come last so they cannot hide a missing required argument. Afterwards each flag of
    // this command has a value, false if it was not given, while another argument with neither
    // input nor default stays absent.
    for (const auto& a : cmd_.args()) {
        if (matches_.contains(a.id)) continue;
        if (a.kind == ValueKind::Flag) {
            matches_.set(a.id, false);
        } else if (a.default_value) {
            auto v = convert(a, *a.default_value);
            if (!v) return std::unexpected(v.error());
            matches_.set(a.id, std::move(*v));
        }
    }
    return std::move(matches_);
}

}  // namespace

// Parsing starts at index 0, so `args` must not include the program name; the root command's name
// begins the path instead.
std::expected<Matches, ParseFailure> parse(const Command& root, std::span<const std::string> args) {
    return Parser(root, root.name(), args).run(0);
}

}  // namespace vorna::cli::grammar
