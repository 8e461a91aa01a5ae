// Every command's help pages and the full table of its arguments, against the
// record kept in tests/golden/command_tree.txt. The grammar is derived from the
// argument records, so this is where any change to what a user sees or may type
// shows up, however it was made. After a deliberate change, rewrite the record with
// VORNA_UPDATE_GOLDEN=1 set and read its diff before committing it.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/grammar/grammar.hpp"
#include "util/settings.hpp"
#include "util/url.hpp"

namespace {

using vorna::cli::ParseOutcome;
using vorna::cli::grammar::Arg;
using vorna::cli::grammar::Command;
using vorna::cli::grammar::ValueKind;

const std::string kGolden = std::string(VORNA_SOURCE_DIR) + "/tests/golden/command_tree.txt";

const char* kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::Flag: return "flag";
        case ValueKind::Text: return "text";
        case ValueKind::Path: return "path";
        case ValueKind::Real: return "real";
        case ValueKind::Duration: return "duration";
        case ValueKind::Integer: return "integer";
        case ValueKind::RangedInteger: return "ranged integer";
        case ValueKind::Choice: return "choice";
    }
    return "?";
}

// The argument `id` of `cmd` as the user knows it; identifiers themselves are the
// records' business.
std::string shown(const Command& cmd, const std::string& id) {
    const Arg* other = cmd.find_arg(id);
    return other ? other->display() : "<unknown id " + id + ">";
}

std::string describe(const Command& cmd, const Arg& a) {
    std::vector<std::string> traits{kind_name(a.kind)};
    if (a.positional) traits.push_back("positional");
    if (a.short_name) traits.push_back(fmt::format("short -{}", a.short_name));
    if (a.kind != ValueKind::Flag) traits.push_back(fmt::format("value {}", a.value_name));
    if (a.required) traits.push_back("required");
    if (a.multiple) traits.push_back("multiple");
    if (a.trailing) traits.push_back("trailing");
    if (a.allow_hyphen_values) traits.push_back("hyphen values");
    if (a.zero_or_more) traits.push_back("0 or more");
    if (a.default_value) traits.push_back(fmt::format("default \"{}\"", *a.default_value));
    if (!a.choices.empty()) traits.push_back(fmt::format("one of {}", fmt::join(a.choices, "|")));
    if (a.kind == ValueKind::RangedInteger) traits.push_back(fmt::format("range {}..={}", a.min, a.max));
    for (const auto& id : a.overrides) traits.push_back("overrides " + shown(cmd, id));
    for (const auto& id : a.requires_) traits.push_back("requires " + shown(cmd, id));
    return fmt::format("{}: {}; help \"{}\"", a.display(), fmt::join(traits, ", "), a.help);
}

std::string help_page(std::vector<std::string> words, const std::string& request) {
    words.insert(words.begin(), "vorna");
    words.push_back(request);
    ParseOutcome out = vorna::cli::parse_args(words);
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Help) << fmt::format("{}", fmt::join(words, " "));
    return out.text;
}

void walk(const Command& cmd, const std::vector<std::string>& path, std::string& out) {
    out += fmt::format("=== vorna{}{}\n", path.empty() ? "" : " ", fmt::join(path, " "));
    if (cmd.is_subcommand_required()) out += "subcommand required\n";
    if (cmd.is_help_when_empty()) out += "help when given nothing\n";
    for (const auto& a : cmd.args()) out += describe(cmd, a) + "\n";
    out += "--- -h\n" + help_page(path, "-h");
    out += "--- --help\n" + help_page(path, "--help");
    for (const auto& sub : cmd.subcommands()) {
        auto below = path;
        below.push_back(sub.name());
        walk(sub, below, out);
    }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The whole tree; the texts that come from the settings of the build or the
// environment are kept as names.
std::string recorded_tree() {
    std::string out;
    walk(vorna::cli::Cli::command_tree(), {}, out);
    replace_all(out, vorna::util::url_host(vorna::settings::carrier_base()), "{carrier host}");
    replace_all(out, vorna::settings::email_domain(), "{e-mail domain}");
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(CommandTree, HelpAndArgumentsMatchTheRecord) {
    const std::string actual = recorded_tree();
    if (const char* update = std::getenv("VORNA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(kGolden, std::ios::binary) << actual;
        GTEST_SKIP() << "rewrote " << kGolden;
    }
    std::ifstream in(kGolden, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << kGolden;
    std::stringstream golden;
    golden << in.rdbuf();

    const auto want = lines_of(golden.str());
    const auto got = lines_of(actual);
    for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
        ASSERT_EQ(got[i], want[i]) << "first difference at line " << i + 1 << " of " << kGolden;
    }
    EXPECT_EQ(got.size(), want.size()) << "line counts differ";
    EXPECT_EQ(actual, golden.str());
}

namespace {

// The options of `cmd` and of every command below it that the help lists without
// saying what they do.
void options_without_help(const Command& cmd, const std::string& path, std::vector<std::string>& out) {
    for (const auto& a : cmd.args())
        if (!a.positional && a.help.empty()) out.push_back(path + " " + a.display());
    for (const auto& sub : cmd.subcommands()) options_without_help(sub, path + " " + sub.name(), out);
}

}  // namespace

TEST(CommandTree, EveryOptionSaysWhatItDoes) {
    std::vector<std::string> silent;
    options_without_help(vorna::cli::Cli::command_tree(), "vorna", silent);
    EXPECT_TRUE(silent.empty()) << fmt::format("{}", fmt::join(silent, "\n"));
}
