// A record's arguments, each written once: bound to the member it fills, in one list
// per command from which both the grammar declaration and the reading of the record
// derive (cli/grammar/records.hpp walks the lists).
//
//     Options<StartArgs> StartArgs::options() {
//         return {
//             name_arg(&StartArgs::name),
//             flag(&StartArgs::wait, 'w', "wait"),
//             seconds(&StartArgs::timeout, "timeout"),
//             option(&StartArgs::book_minutes, "book-minutes").help("Booking length"),
//         };
//     }
//
// The member's type says what the argument takes: `bool` is a flag; `std::string`
// any text; `std::filesystem::path` a non-empty path; an integer or `double` a number
// (`seconds` a duration); `std::optional` of one is absent when not given; a
// `std::vector<std::string>` takes every value given. An option on a plain member is
// either `required()` or defaults to the member's initialiser, shown in help in its
// shortest form ("300", never "300.0"). An argument's identifier (what overrides and
// requirements name, and what its value name is made of) is its long name with '-'
// as '_'; a positional one's is given. Arguments are declared, shown and read in
// list order.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/grammar/grammar.hpp"
#include "cli/record.hpp"

namespace vorna::cli::grammar {

// One argument of record `R`: its declaration, and how it fills its member back from
// the parse result.
template <class R>
class Binding {
public:
    using Reader = std::function<std::optional<UsageError>(R&, Matches&)>;

    Binding(Arg arg, Reader reader) : arg_(std::move(arg)), reader_(std::move(reader)) {}

    const Arg& arg() const { return arg_; }
    // Fills the member; a value that should be there and is not is a usage error.
    std::optional<UsageError> read(R& record, Matches& m) const { return reader_(record, m); }

    Binding& value(std::string name) {
        arg_.value(std::move(name));
        return *this;
    }
    Binding& help(std::string text) {
        arg_.help_text(std::move(text));
        return *this;
    }
    // Must be given; a required argument has no default.
    Binding& required() {
        arg_.required_arg();
        arg_.default_value.reset();
        return *this;
    }
    // A positional whose first value makes every later word a value too.
    Binding& trailing() {
        arg_.trailing_values();
        return *this;
    }
    // A value may begin with "-".
    Binding& hyphen_values() {
        arg_.hyphen_values();
        return *this;
    }
    // A duration refuses a negative value and not-a-number as a usage error.
    Binding& zero_or_more() {
        arg_.seconds_from_zero();
        return *this;
    }
    Binding& one_of(std::vector<std::string> words) {
        arg_.one_of(std::move(words));
        return *this;
    }
    Binding& range(std::int64_t lo, std::int64_t hi) {
        arg_.range(lo, hi);
        return *this;
    }
    // Given, it cancels the argument `id` given before it (the last one given wins).
    Binding& overrides(std::string id) {
        arg_.overrides_with(std::move(id));
        return *this;
    }
    // Given, the argument `id` must be given too.
    Binding& requires_arg(std::string id) {
        arg_.requires_arg(std::move(id));
        return *this;
    }

private:
    Arg arg_;
    Reader reader_;
};

// The arguments of record `R`, in the order they are declared, shown and read.
template <class R>
struct Options {
    Options(std::initializer_list<Binding<R>> list) : bindings(list) {}
    std::vector<Binding<R>> bindings;
};

// The shortest decimal text that reads back as `v`: 300 gives "300", never "300.0".
inline std::string real_text(double v) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), end);
}

// A long about: the about as its first sentence, then the rest after a blank line.
inline std::string long_text(std::string_view about, std::string_view rest) {
    return std::string(about) + ".\n\n" + std::string(rest);
}

namespace bind_detail {

// What a member's value type takes on the command line: the kind of its values, the
// type the parse result holds them as, and the text of a default.
template <class V>
struct Field;

template <>
struct Field<bool> {
    static constexpr ValueKind kind = ValueKind::Flag;
    using Raw = bool;
    static bool from(bool v) { return v; }
};

template <>
struct Field<std::string> {
    static constexpr ValueKind kind = ValueKind::Text;
    using Raw = std::string;
    static std::string from(std::string v) { return v; }
    static std::string text(const std::string& v) { return v; }
};

template <>
struct Field<std::filesystem::path> {
    static constexpr ValueKind kind = ValueKind::Path;
    using Raw = std::string;
    static std::filesystem::path from(std::string v) { return std::filesystem::path(std::move(v)); }
    static std::string text(const std::filesystem::path& v) { return v.string(); }
};

template <>
struct Field<double> {
    static constexpr ValueKind kind = ValueKind::Real;
    using Raw = double;
    static double from(double v) { return v; }
    static std::string text(double v) { return real_text(v); }
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct Field<I> {
    static constexpr ValueKind kind = ValueKind::Integer;
    using Raw = std::int64_t;
    // The grammar holds a narrower member's values to its range (`range`).
    static I from(std::int64_t v) { return static_cast<I>(v); }
    static std::string text(I v) { return std::to_string(v); }
};

// How many values a member holds: exactly one, one or none, or any number.
enum class Count { One, Optional, Many };

template <class M>
struct Shape {
    using Value = M;
    static constexpr Count count = Count::One;
};
template <class V>
struct Shape<std::optional<V>> {
    using Value = V;
    static constexpr Count count = Count::Optional;
};
template <>
struct Shape<std::vector<std::string>> {
    using Value = std::string;
    static constexpr Count count = Count::Many;
};

inline std::string id_of(std::string_view long_name) {
    std::string id(long_name);
    for (char& c : id)
        if (c == '-') c = '_';
    return id;
}

// `arg` (its id and kind set) bound to `member`.
template <class R, class M>
Binding<R> bind(M R::*member, Arg arg) {
    using S = Shape<M>;
    using F = Field<typename S::Value>;
    if constexpr (S::count == Count::Many) arg.multiple = true;
    if constexpr (S::count == Count::One && F::kind != ValueKind::Flag) arg.default_value = F::text(R{}.*member);
    std::string id = arg.id;
    return Binding<R>(std::move(arg), [member, id = std::move(id)](R& record, Matches& m) -> std::optional<UsageError> {
        if constexpr (S::count == Count::Many) {
            record.*member = take_strings(m, id);
        } else if constexpr (S::count == Count::Optional) {
            record.*member = take_optional<typename F::Raw>(m, id).transform(F::from);
        } else {
            auto v = take_required<typename F::Raw>(m, id);
            if (!v) return std::move(v.error());
            record.*member = F::from(std::move(*v));
        }
        return std::nullopt;
    });
}

template <class R, class M>
Binding<R> bind_option(M R::*member, char short_name, std::string_view long_name, ValueKind kind) {
    Arg arg = Arg::option(id_of(long_name), kind).long_(std::string(long_name));
    if (short_name) arg.short_(short_name);
    return bind(member, std::move(arg));
}

template <class M>
constexpr ValueKind kind_of() {
    return Field<typename Shape<M>::Value>::kind;
}

}  // namespace bind_detail

// ---- the argument kinds ----------------------------------------------------------------

// "--long" or "-s": true when given.
template <class R>
Binding<R> flag(bool R::*member, char short_name, std::string_view long_name) {
    Arg arg = Arg::flag(bind_detail::id_of(long_name)).long_(std::string(long_name));
    if (short_name) arg.short_(short_name);
    return bind_detail::bind(member, std::move(arg));
}
template <class R>
Binding<R> flag(bool R::*member, std::string_view long_name) {
    return flag(member, 0, long_name);
}

// "--long VALUE" or "-s VALUE", of the member's kind.
template <class R, class M>
Binding<R> option(M R::*member, char short_name, std::string_view long_name) {
    static_assert(bind_detail::kind_of<M>() != ValueKind::Flag, "a bool member is a flag");
    return bind_detail::bind_option(member, short_name, long_name, bind_detail::kind_of<M>());
}
template <class R, class M>
Binding<R> option(M R::*member, std::string_view long_name) {
    return option(member, 0, long_name);
}

// "--long SECONDS": a duration in seconds. Any number is taken: a negative one or
// not-a-number is a wait of 0 seconds, a larger one than MAX_DURATION_SECONDS (infinity
// included) is that limit. `.zero_or_more()` refuses negative and not-a-number values.
template <class R, class M>
Binding<R> seconds(M R::*member, std::string_view long_name) {
    static_assert(std::is_same_v<typename bind_detail::Shape<M>::Value, double>, "seconds are a double");
    return bind_detail::bind_option(member, 0, long_name, ValueKind::Duration);
}

// A positional argument, named `id`.
template <class R, class M>
Binding<R> positional(M R::*member, std::string id) {
    static_assert(bind_detail::kind_of<M>() != ValueKind::Flag, "a flag is never positional");
    return bind_detail::bind(member, Arg::positional_arg(std::move(id), bind_detail::kind_of<M>()));
}

// ---- arguments several records declare alike --------------------------------------------

// The desktop (or media) a command is about: the required first positional.
template <class R>
Binding<R> name_arg(std::string R::*member, std::string value_name = "NAME") {
    return positional(member, "name").value(std::move(value_name)).required();
}

// "--identity, -i": the SSH private key.
template <class R>
Binding<R> identity_arg(std::optional<std::filesystem::path> R::*member) {
    return option(member, 'i', "identity")
        .help("SSH private key (default: ~/.ssh/id_ed25519, else ~/.ssh/id_rsa, else a new one)");
}

// "--long FILE".
template <class R, class M>
Binding<R> file_arg(M R::*member, char short_name, std::string_view long_name) {
    return option(member, short_name, long_name).value("FILE");
}
template <class R, class M>
Binding<R> file_arg(M R::*member, std::string_view long_name) {
    return file_arg(member, 0, long_name);
}

// "--dry-run" of a command that runs a program.
template <class R>
Binding<R> dry_run_command_arg(bool R::*member) {
    return flag(member, "dry-run").help("Print the command, don't run it");
}

}  // namespace vorna::cli::grammar
