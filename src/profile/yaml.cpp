/*
 * Parses YAML text into a tree of Yaml values with core-schema types and source positions.
 * `parse_yaml_stream` first scans the text with `stuck_document`, then lets yaml-cpp build its
 * nodes, and one Converter turns each document into a Yaml by recursion. Plain scalars are typed
 * by `resolve_plain`, while quoted and tagged ones follow their tag. Errors inside the conversion
 * are thrown and become a message with line and column at the outer function, so callers see no
 * exception from parsing or conversion.
 */
#include "profile/yaml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace vorna::profile {

namespace {

// yaml-cpp expands the `!!` shorthand to this prefix, so `!!int` arrives as the prefix followed by
// "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// A build profile is a few dozen nodes; these bounds only stop documents that
// aliases blow up or that nest without end.
constexpr std::size_t kMaxNodes = 100000;
constexpr int kMaxDepth = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Empty text does not match, so a lone "-" or "0x" with nothing behind it is not taken for a
// number and stays a string.
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i - start;
    };
    // At least one digit is needed on one side of the point: ".5" and "5." pass, "." does not.
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    // Whatever is left over disqualifies the text: "1.2" is a float, but in "1.2.3" the scan stops
    // at the second point and the scalar stays a string.
    return i == s.size();
}

// The kind becomes Int even when the value does not fit; `integer_fits` is then false and the
// caller has to go by `text`. Digits come without sign or base prefix, which from_chars would not
// accept here.
void set_integer(Yaml& v, std::string_view digits, int base, bool negative) {
    v.kind = Yaml::Kind::Int;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // The negative range reaches one further, so -9223372036854775808 is accepted while the same
    // digits without the sign are not. Working on an unsigned magnitude avoids signed overflow
    // when negating.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
        v.integer_fits = false;
        return;
    }
    v.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Types a plain scalar by the core schema's resolution rules (null is told by the reader).
void resolve_plain(Yaml& v) {
    const std::string_view s = v.text;
    v.kind = Yaml::Kind::Str;
    // These six spellings are the complete set. Words such as yes, no, on and off stay strings.
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        v.kind = Yaml::Kind::Bool;
        v.boolean = s[0] == 't' || s[0] == 'T';
        return;
    }
    // Octal and hexadecimal take no sign: 0o17 is 15 and 0x1F is 31, but -0x1F stays a string. A
    // leading zero alone does not mean octal, so 010 is read below as ten.
    if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return set_integer(v, s.substr(2), 8, false);
    if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return set_integer(v, s.substr(2), 16, false);
    {
        std::string_view body = s;
        bool negative = false;
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
            negative = body[0] == '-';
            body.remove_prefix(1);
        }
        // Integers must be tried before floats, because `is_core_float` accepts bare digits too
        // and would make 42 a float.
        if (all_of(body, is_digit)) return set_integer(v, body, 10, negative);
    }
    if (is_core_float(s)) {
        // from_chars accepts a leading minus but no plus, so the plus is dropped first.
        std::string_view body = s.starts_with('+') ? s.substr(1) : s;
        double d = 0;
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
        // Out of range: the reading of a value too large for a double.
        if (ec == std::errc::result_out_of_range) d = body.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
        v.kind = Yaml::Kind::Float;
        v.real = d;
        return;
    }
    for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
        if (s == inf || (s.size() == inf.size() + 1 && (s[0] == '+' || s[0] == '-') && s.substr(1) == inf)) {
            v.kind = Yaml::Kind::Float;
            v.real = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
            return;
        }
    }
    // No sign is accepted here, unlike for infinity: "-.nan" remains a string.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        v.kind = Yaml::Kind::Float;
        v.real = std::numeric_limits<double>::quiet_NaN();
    }
}

// Carries a finished message out of the recursion in Converter; `parse_yaml_stream` catches it.
struct Failure {
    std::string text;
};

// yaml-cpp counts lines and columns from zero, while messages count from one.
std::string at(const YAML::Node& n, std::string_view what) {
    return fmt::format("error at line {}, column {}: {}", n.Mark().line + 1, n.Mark().column + 1, what);
}

// The identity of a key, so that 1 and 0x1, or true and True, count as the same.
std::string key_identity(const Yaml& k) {
    // The leading letter keeps the kinds apart: the integer 1 gives "i1" and the quoted "1" gives
    // "s1", so both may stand in one mapping. Floats compare by value, so 1.0 and 1.00 both give
    // "f1".
    switch (k.kind) {
        case Yaml::Kind::Null: return "n";
        case Yaml::Kind::Bool: return k.boolean ? "b1" : "b0";
        case Yaml::Kind::Int: return k.integer_fits ? "i" + std::to_string(k.integer) : "I" + k.text;
        case Yaml::Kind::Float: return std::isnan(k.real) ? "f" + k.text : fmt::format("f{}", k.real);
        case Yaml::Kind::Str: return "s" + k.text;
        default: return {};
    }
}

class Converter {
public:
    Yaml convert(const YAML::Node& n, int depth) {
        // Nodes are counted at each visit, so an anchored subtree counts again for each alias to
        // it. That is what bounds a small text whose aliases multiply.
        if (++nodes_ > kMaxNodes) throw Failure{at(n, "the document is too large")};
        if (depth > kMaxDepth) throw Failure{at(n, "the document nests too deeply")};
        Yaml v;
        v.line = static_cast<int>(n.Mark().line) + 1;
        v.column = static_cast<int>(n.Mark().column) + 1;
        // The position is filled in before this return, so a null value can be located as well.
        // Plain nulls end here; a scalar tagged `!!null` goes through `expect_tagged`.
        if (n.IsNull()) return v;
        const std::string& tag = n.Tag();
        switch (n.Type()) {
            case YAML::NodeType::Scalar: {
                v.text = n.Scalar();
                // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". So "8" in quotes
                // stays a string, and a setting that wants a whole number refuses it, while a bare
                // 8 is typed as an integer.
                if (tag == "!" || tag == std::string(kTagPrefix) + "str") {
                    v.kind = Yaml::Kind::Str;
                } else if (tag == "?" || tag.empty()) {
                    resolve_plain(v);
                } else {
                    expect_tagged(n, v, tag);
                }
                return v;
            }
            case YAML::NodeType::Sequence: {
                check_collection_tag(n, tag, "seq");
                v.kind = Yaml::Kind::Seq;
                for (const auto& item : n) v.items.push_back(convert(item, depth + 1));
                return v;
            }
            case YAML::NodeType::Map: {
                check_collection_tag(n, tag, "map");
                v.kind = Yaml::Kind::Map;
                // Holds the identities of this mapping alone; nested mappings start their own
                // list, so the same key may occur at different levels.
                std::vector<std::string> seen;
                for (const auto& pair : n) {
                    Yaml key = convert(pair.first, depth + 1);
                    // This has to come before `key_identity`, which returns empty text for
                    // collections and would make two of them look like duplicates.
                    if (key.is(Yaml::Kind::Seq) || key.is(Yaml::Kind::Map)) {
                        throw Failure{at(pair.first, "a mapping key must be a scalar")};
                    }
                    std::string id = key_identity(key);
                    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                        throw Failure{at(pair.first, fmt::format("duplicate key '{}'", key.key_text()))};
                    }
                    seen.push_back(std::move(id));
                    Yaml value = convert(pair.second, depth + 1);
                    v.members.emplace_back(std::move(key), std::move(value));
                }
                return v;
            }
            default:
                return v;
        }
    }

private:
    // A scalar with an explicit core tag must read as that type.
    static void expect_tagged(const YAML::Node& n, Yaml& v, const std::string& tag) {
        // A tag outside the core prefix leaves the name empty, matches none of the cases below and
        // ends as unsupported.
        const std::string_view name = std::string_view(tag).starts_with(kTagPrefix)
                                          ? std::string_view(tag).substr(kTagPrefix.size())
                                          : std::string_view();
        Yaml::Kind want;
        if (name == "int") {
            want = Yaml::Kind::Int;
        } else if (name == "float") {
            want = Yaml::Kind::Float;
        } else if (name == "bool") {
            want = Yaml::Kind::Bool;
        } else if (name == "null") {
            want = Yaml::Kind::Null;
        } else {
            throw Failure{at(n, fmt::format("unsupported tag '{}'", tag))};
        }
        if (want == Yaml::Kind::Null) {
            if (!v.text.empty() && v.text != "~" && v.text != "null" && v.text != "Null" && v.text != "NULL") {
                throw Failure{at(n, fmt::format("'{}' is not a null", v.text))};
            }
            // Starting from a fresh value drops the text, so a tagged null looks like a plain one,
            // apart from keeping its position.
            Yaml null_value;
            null_value.line = v.line;
            null_value.column = v.column;
            v = std::move(null_value);
            return;
        }
        resolve_plain(v);
        // Plain resolution makes an integer of `!!float 3`, so it is widened to 3.0. The reverse
        // is not done: `!!int 1.5` fails the check below.
        if (want == Yaml::Kind::Float && v.is(Yaml::Kind::Int)) {
            v.kind = Yaml::Kind::Float;
            v.real = v.integer_fits ? static_cast<double>(v.integer) : std::strtod(v.text.c_str(), nullptr);
        }
        if (!v.is(want)) throw Failure{at(n, fmt::format("'{}' is not a valid !!{}", v.text, name))};
    }

    static void check_collection_tag(const YAML::Node& n, const std::string& tag, std::string_view name) {
        // A collection may carry no tag, a non-specific one, or the core tag of its own kind.
        // Others, such as `!!set`, are refused instead of being read as an ordinary mapping.
        if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + std::string(name)) return;
        throw Failure{at(n, fmt::format("unsupported tag '{}'", tag))};
    }

    std::size_t nodes_ = 0;
};

}  // namespace

const Yaml* Yaml::find(std::string_view key) const {
    // Only string keys match, so a bare `1:` is not found by "1". The pointer leads into `members`
    // and is valid as long as that vector is unchanged. Values other than mappings have no members
    // and give null.
    for (const auto& [k, v] : members) {
        if (k.is(Kind::Str) && k.text == key) return &v;
    }
    return nullptr;
}

// These words appear in messages: `image: [a]` is refused with "must be a mapping, got list".
std::string_view Yaml::kind_name() const {
    switch (kind) {
        case Kind::Null: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Str: return "str";
        case Kind::Seq: return "list";
        case Kind::Map: return "dict";
    }
    return "";
}

std::string Yaml::key_text() const {
    switch (kind) {
        case Kind::Null: return "None";
        case Kind::Bool: return boolean ? "True" : "False";
        // Integers print in decimal whatever their spelling, so the key 0x10 shows as 16. One that
        // is too large shows as it was written.
        case Kind::Int: return integer_fits ? std::to_string(integer) : text;
        default: return text;
    }
}

namespace {

// Events are not needed, only where each document starts.
class DocumentStarts final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { last = mark; }
    // The event handler's functions are pure virtual, so the unused ones still need empty bodies
    // for the class to be instantiated.
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

    YAML::Mark last = YAML::Mark::null_mark();
};

// yaml-cpp's stream reader takes some malformed texts (a lone "," where a node
// should start) for an endless run of empty documents that never consume
// anything, and would fill the memory with them. A document that starts where
// the one before it started is that case.
std::optional<YAML::Mark> stuck_document(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentStarts starts;
    // Empty until one document has been seen, because a first document may properly start at
    // position 0 and must not be compared with a made-up earlier one.
    std::optional<std::size_t> previous;
    // The parser can throw on malformed text, so this function has to be called inside the try
    // block of `parse_yaml_stream`.
    while (parser.HandleNextDocument(starts)) {
        if (previous && *previous == static_cast<std::size_t>(starts.last.pos)) return starts.last;
        previous = static_cast<std::size_t>(starts.last.pos);
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<Yaml>, std::string> parse_yaml_stream(std::string_view content) {
    try {
        const std::string text(content);
        // Must come before LoadAll, which would collect the endless documents that this scan
        // detects.
        if (auto mark = stuck_document(text))
            return std::unexpected(
                fmt::format("error at line {}, column {}: no node can start here", mark->line + 1, mark->column + 1));
        std::vector<YAML::Node> docs = YAML::LoadAll(text);
        std::vector<Yaml> out;
        out.reserve(docs.size());
        // One converter serves the whole stream, so the node limit applies to the documents
        // together and not to each.
        Converter converter;
        for (const auto& d : docs) out.push_back(converter.convert(d, 0));
        return out;
    } catch (const Failure& f) {
        return std::unexpected(f.text);
    } catch (const YAML::Exception& e) {
        // Some yaml-cpp errors carry no position; adding one to the null mark would print a
        // meaningless line and column.
        if (e.mark.is_null()) return std::unexpected(e.msg);
        return std::unexpected(fmt::format("error at line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vorna::profile
