// Declaring arguments and commands, and the parse result.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/grammar/grammar.hpp"

namespace vorna::cli::grammar {

// Builds the descriptions that the parser and the help pages read, and holds what a parse found.
// The setters of an argument or a command change it in place and return it, so that declarations
// chain. A deferred command stays a name and a function until its details are read or changed, and
// then makes itself once. Parsed values are moved out by the readers, so each identifier is good
// for one take.
Arg Arg::flag(std::string id) {
    Arg a;
    a.id = std::move(id);
    a.kind = ValueKind::Flag;
    return a;
}

Arg Arg::option(std::string id, ValueKind kind) {
    Arg a;
    // Copied before the identifier is moved away below. The identifier "book_minutes" gives the
    // value name "BOOK_MINUTES", unless value() replaces it later.
    a.value_name = id;
    std::transform(a.value_name.begin(), a.value_name.end(), a.value_name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    a.id = std::move(id);
    a.kind = kind;
    return a;
}

Arg Arg::positional_arg(std::string id, ValueKind kind) {
    Arg a = option(std::move(id), kind);
    a.positional = true;
    return a;
}

Arg& Arg::short_(char c) {
    short_name = c;
    return *this;
}
Arg& Arg::long_(std::string name) {
    long_name = std::move(name);
    return *this;
}
Arg& Arg::value(std::string name) {
    value_name = std::move(name);
    return *this;
}
Arg& Arg::help_text(std::string text) {
    help = std::move(text);
    return *this;
}
Arg& Arg::required_arg() {
    required = true;
    return *this;
}
Arg& Arg::repeatable() {
    multiple = true;
    return *this;
}
Arg& Arg::trailing_values() {
    trailing = true;
    return *this;
}
Arg& Arg::hyphen_values() {
    allow_hyphen_values = true;
    return *this;
}
Arg& Arg::seconds_from_zero() {
    zero_or_more = true;
    return *this;
}
Arg& Arg::default_text(std::string text) {
    default_value = std::move(text);
    return *this;
}
// Replaces the kind chosen when the argument was created, as range() does too; of the two, the one
// called last decides the kind.
Arg& Arg::one_of(std::vector<std::string> words) {
    kind = ValueKind::Choice;
    choices = std::move(words);
    return *this;
}
Arg& Arg::range(std::int64_t lo, std::int64_t hi) {
    kind = ValueKind::RangedInteger;
    min = lo;
    max = hi;
    return *this;
}
Arg& Arg::overrides_with(std::string other) {
    overrides.push_back(std::move(other));
    return *this;
}
Arg& Arg::requires_arg(std::string other) {
    requires_.push_back(std::move(other));
    return *this;
}

// A required, repeatable positional reads "<NAME>...", an optional single one "[NAME]". The short
// name appears only when there is no long one.
std::string Arg::display() const {
    if (positional) {
        std::string s = required ? fmt::format("<{}>", value_name) : fmt::format("[{}]", value_name);
        return multiple ? s + "..." : s;
    }
    std::string s = long_name.empty() ? fmt::format("-{}", short_name) : fmt::format("--{}", long_name);
    if (kind != ValueKind::Flag) s += fmt::format(" <{}>", value_name);
    return s;
}

Command Command::deferred(std::string name, Command (*make)()) {
    Command c(std::move(name));
    c.make_ = make;
    return c;
}

// Follows one step only: the accessors read the fields of the result directly, so the function
// must return a plain command, not another deferred one. Copies taken after the first use share
// the made command; a copy taken before makes its own.
const Command& Command::made() const {
    if (make_ == nullptr) return *this;
    if (!made_) made_ = std::make_shared<const Command>(make_());
    return *made_;
}

Command& Command::changeable() {
    // Accessors of a deferred command read the made one, so a change written to the outer object
    // would not be seen. The temporary copy matters: assigning releases the made command that it
    // was copied from.
    if (make_ != nullptr) *this = Command(made());  // a plain command from here on
    return *this;
}

Command& Command::about(std::string text) {
    changeable();
    about_ = std::move(text);
    return *this;
}
Command& Command::long_about(std::string text) {
    changeable();
    long_about_ = std::move(text);
    return *this;
}
Command& Command::arg(Arg a) {
    changeable();
    args_.push_back(std::move(a));
    return *this;
}
Command& Command::subcommand(Command c) {
    changeable();
    subcommands_.push_back(std::move(c));
    return *this;
}
Command& Command::subcommand_required() {
    changeable();
    subcommand_required_ = true;
    return *this;
}
Command& Command::help_when_empty() {
    changeable();
    help_when_empty_ = true;
    return *this;
}

// The pointer leads into the command's own list, so adding another argument may leave it dangling.
// The same holds for find_subcommand and added subcommands.
const Arg* Command::find_arg(std::string_view id) const {
    for (const auto& a : args())
        if (a.id == id) return &a;
    return nullptr;
}

const Command* Command::find_subcommand(std::string_view name) const {
    for (const auto& c : subcommands())
        if (c.name() == name) return &c;
    return nullptr;
}

std::size_t Matches::count(const std::string& id) const {
    auto it = values_.find(id);
    return it == values_.end() ? 0 : it->second.size();
}

std::vector<Value> Matches::take(const std::string& id) {
    // Extracting removes the entry itself, so a second take of the same identifier gives an empty
    // list and contains() turns false.
    auto node = values_.extract(id);
    if (node.empty()) return {};
    return std::move(node.mapped());
}

void Matches::set_subcommand(std::string name, Matches sub) {
    sub_name_ = std::move(name);
    // Held through a pointer because a class cannot contain itself by value. Copies of this result
    // share the nested one, so taking it through one copy empties it for the others.
    sub_ = std::make_shared<Matches>(std::move(sub));
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
    if (!sub_) return std::nullopt;
    std::pair<std::string, Matches> out{std::move(sub_name_), std::move(*sub_)};
    sub_.reset();
    sub_name_.clear();
    return out;
}

std::vector<std::string> take_strings(Matches& m, const std::string& id) {
    std::vector<std::string> out;
    for (auto& v : m.take(id))
        if (auto* s = std::get_if<std::string>(&v)) out.push_back(std::move(*s));
    return out;
}

UsageError UsageError::missing_argument(std::string_view id) {
    return {Kind::MissingRequiredArgument, fmt::format("the following required argument was not provided: {}", id)};
}

UsageError UsageError::missing_subcommand() {
    return {Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

UsageError UsageError::invalid_subcommand(std::string_view name) {
    return {Kind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}

}  // namespace vorna::cli::grammar
