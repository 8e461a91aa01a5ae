// A small table-driven command-line grammar: commands with nested subcommands,
// long and short options, flags, positional arguments, defaults, help pages and
// usage errors.
//
// Parsing rules, in short:
// - options take exactly one value, as the next word or joined ("--timeout=30",
//   "-c4", "-c=4"); short flags cluster ("-wb"); "--" ends the options;
// - a word that begins with "-" is never taken as an option's value unless that
//   option allows it or it is a number given to a duration; the joined form always
//   works ("--vcpus=-2");
// - an argument given twice is an error unless it is repeatable; two arguments that
//   override each other cancel, the one given last winning;
// - a trailing positional takes every word after its first one as a value;
// - names are matched in full and case-sensitively; every command has -h/--help
//   (-h: the short about, --help: the long about where one exists).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

namespace vorna::cli::grammar {

enum class ValueKind {
    Flag,           // no value: true when given
    Text,           // any valid UTF-8 text, the empty text included
    Path,           // any non-empty text, unchanged
    Real,           // a decimal floating-point number
    Duration,       // a number of seconds, read as usable_seconds makes it (see Arg::zero_or_more)
    Integer,        // a signed 64-bit decimal integer
    RangedInteger,  // an integer within [min, max]
    Choice,         // one of a fixed list of words, case-sensitive
};

struct Arg {
    std::string id;  // the record field it fills
    ValueKind kind = ValueKind::Text;
    bool positional = false;
    char short_name = 0;
    std::string long_name;
    std::string value_name;
    std::string help;
    bool required = false;
    bool multiple = false;             // positional: one or more values; option: repeatable
    bool trailing = false;             // positional: after its first value every word is a value
    bool allow_hyphen_values = false;  // a value may begin with "-"
    bool zero_or_more = false;         // a duration: a negative value or not-a-number is refused
    std::optional<std::string> default_value;
    std::vector<std::string> choices;
    std::int64_t min = 0, max = 0;
    std::vector<std::string> overrides;  // ids cancelled when this one is given
    std::vector<std::string> requires_;  // ids that must be given with this one

    static Arg flag(std::string id);
    static Arg option(std::string id, ValueKind kind = ValueKind::Text);
    static Arg positional_arg(std::string id, ValueKind kind = ValueKind::Text);

    Arg& short_(char c);
    Arg& long_(std::string name);
    Arg& value(std::string name);
    Arg& help_text(std::string text);
    Arg& required_arg();
    Arg& repeatable();
    Arg& trailing_values();
    Arg& hyphen_values();
    Arg& seconds_from_zero();
    Arg& default_text(std::string text);
    Arg& one_of(std::vector<std::string> words);
    Arg& range(std::int64_t lo, std::int64_t hi);
    Arg& overrides_with(std::string other);
    Arg& requires_arg(std::string other);

    // "--name <NAME>", "--flag", "<NAME>", "[COMMAND]..." as messages show it.
    std::string display() const;
};

class Command {
public:
    explicit Command(std::string name = {}) : name_(std::move(name)) {}

    // A command known by its name until something asks for more (its texts, its
    // arguments, its own subcommands), when `make` is called once to make it: a
    // command line names one subcommand, and making every command's arguments at
    // each start would cost more than the rest of a short command. The command that
    // `make` returns has this name.
    static Command deferred(std::string name, Command (*make)());

    Command& about(std::string text);
    Command& long_about(std::string text);
    Command& arg(Arg a);
    Command& subcommand(Command c);
    Command& subcommand_required();
    // Given nothing at all, the command shows its help as a usage error.
    Command& help_when_empty();

    const std::string& name() const { return name_; }
    const std::string& about_text() const { return made().about_; }
    const std::string& long_about_text() const { return made().long_about_; }
    const std::vector<Arg>& args() const { return made().args_; }
    const std::vector<Command>& subcommands() const { return made().subcommands_; }
    bool is_subcommand_required() const { return made().subcommand_required_; }
    bool is_help_when_empty() const { return made().help_when_empty_; }

    const Arg* find_arg(std::string_view id) const;
    // By name alone: the other subcommands stay unmade.
    const Command* find_subcommand(std::string_view name) const;

private:
    // This command, or the deferred one, made on first use (a command line is parsed
    // on one thread).
    const Command& made() const;
    // Makes a deferred command now, before it is changed.
    Command& changeable();

    std::string name_;
    Command (*make_)() = nullptr;
    mutable std::shared_ptr<const Command> made_;
    std::string about_;
    std::string long_about_;
    std::vector<Arg> args_;
    std::vector<Command> subcommands_;
    bool subcommand_required_ = false;
    bool help_when_empty_ = false;
};

using Value = std::variant<bool, std::string, double, std::int64_t>;

// The parse result of one command: the values of its arguments (defaults filled in)
// and the chosen subcommand with its own result. Readers take values out of it.
class Matches {
public:
    void add(const std::string& id, Value v) { values_[id].push_back(std::move(v)); }
    void set(const std::string& id, Value v) { values_[id] = {std::move(v)}; }
    void remove(const std::string& id) { values_.erase(id); }
    bool contains(const std::string& id) const { return values_.contains(id); }
    std::size_t count(const std::string& id) const;

    // Takes every value of `id` out; empty when absent.
    std::vector<Value> take(const std::string& id);

    void set_subcommand(std::string name, Matches sub);
    // Takes the chosen subcommand out; absent when none was chosen.
    std::optional<std::pair<std::string, Matches>> take_subcommand();

private:
    std::map<std::string, std::vector<Value>> values_;
    std::string sub_name_;
    std::shared_ptr<Matches> sub_;
};

// An error found while reading records out of a parse result: a kind and a message,
// rendered against the top-level command.
struct UsageError {
    enum class Kind { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };
    Kind kind;
    std::string message;

    static UsageError missing_argument(std::string_view id);
    static UsageError missing_subcommand();
    static UsageError invalid_subcommand(std::string_view name);
};

struct ParseFailure {
    enum class Kind {
        Help,   // a help request: show `text` on standard output, exit 0
        Usage,  // a usage error or help shown as one: standard error, exit 2
    };
    Kind kind;
    std::string text;  // complete output, ending with a line feed
};

// Parses `args` (without the program name) against `root`.
std::expected<Matches, ParseFailure> parse(const Command& root, std::span<const std::string> args);

// The help page of `cmd`; `path` is the command as typed ("vorna template create").
std::string render_help(const Command& cmd, const std::string& path, bool long_form);

// A reader error as the user sees it, with the usage of `root`.
std::string render_usage_error(const Command& root, const UsageError& error);

// Jaro similarity of two texts, 0 to 1, for "a similar ... exists" tips.
double jaro(std::string_view a, std::string_view b);

// Reader helpers: take one value of `id` out of `m`.
template <class T>
std::optional<T> take_optional(Matches& m, const std::string& id) {
    auto values = m.take(id);
    if (values.empty()) return std::nullopt;
    if (auto* v = std::get_if<T>(&values.back())) return std::move(*v);
    return std::nullopt;
}

template <class T>
std::expected<T, UsageError> take_required(Matches& m, const std::string& id) {
    if (auto v = take_optional<T>(m, id)) return std::move(*v);
    return std::unexpected(UsageError::missing_argument(id));
}

std::vector<std::string> take_strings(Matches& m, const std::string& id);

// Applies `f` to a reader's value, passing its error on.
template <class T, class F>
auto map_ok(std::expected<T, UsageError> r, F f) -> std::expected<std::invoke_result_t<F, T>, UsageError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return f(std::move(*r));
}

}  // namespace vorna::cli::grammar
