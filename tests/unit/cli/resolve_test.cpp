// Name resolution: Jaro-Winkler, near-miss candidates, labels, the desktop,
// template and media resolvers (with the selection on a pseudo-terminal and its
// refusal without one) and the desktop-name rule.
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/resolve/resolve.hpp"
#include "std_streams.hpp"

namespace resolve = vorna::cli::resolve;
using vorna::Desktop;
using vorna::Media;
using vorna::Template;
using vorna::test::Capture;
using vorna::test::FdSwap;
using vorna::test::PipeStdin;
using vorna::test::Pty;

namespace {

Desktop desktop(std::string name, std::string state = "Stopped") {
    Desktop d;
    d.id = "id-" + name;
    d.name = std::move(name);
    d.state = std::move(state);
    return d;
}

std::vector<Desktop> desktops(std::initializer_list<const char*> names) {
    std::vector<Desktop> out;
    for (const char* n : names) out.push_back(desktop(n));
    return out;
}

Template tmpl(std::string id, std::string name, std::optional<std::string> os = std::nullopt) {
    Template t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.os = std::move(os);
    return t;
}

Media medium(std::string id, std::string name) {
    Media m;
    m.id = std::move(id);
    m.name = std::move(name);
    return m;
}

template <class Record>
std::vector<std::string> names(const std::vector<const Record*>& records) {
    std::vector<std::string> out;
    for (const Record* r : records) out.push_back(r->name);
    return out;
}

}  // namespace

TEST(JaroWinkler, KnownScores) {
    struct Case {
        const char* a;
        const char* b;
        double score;
    } cases[] = {
        // The scores the resolution rule is tuned by.
        {"wed", "web", 0.8222},
        {"webserver", "web", 0.8444},
        {"web-dev", "web", 0.8667},
        // Textbook pairs: transpositions, and the boost only above 0.7.
        {"martha", "marhta", 0.9611},
        {"dwayne", "duane", 0.8400},
        {"dixon", "dicksonx", 0.8133},
        {"abc", "xyz", 0.0},
        {"ab", "ba", 0.0},  // no match within the window of 0
        {"", "", 1.0},
        {"", "web", 0.0},
        {"web", "", 0.0},
        {"web", "web", 1.0},
        // Characters, not bytes: "é" is one character that matches itself.
        {"caf\xc3\xa9", "cafe", 0.8833},
        {"caf\xc3\xa9", "caf\xc3\xa9", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(resolve::jaro_winkler(c.a, c.b), c.score, 0.00005) << c.a << " / " << c.b;
        EXPECT_NEAR(resolve::jaro_winkler(c.b, c.a), c.score, 0.00005) << c.b << " / " << c.a;
    }
}

TEST(Suggest, ContainingNamesWinOverSimilarOnes) {
    const auto list = desktops({"wed", "webserver", "Web-Dev"});
    EXPECT_EQ(names(resolve::suggest_desktops(list, "web")), (std::vector<std::string>{"Web-Dev", "webserver"}));
    EXPECT_EQ(names(resolve::suggest_desktops(desktops({"wed"}), "web")), (std::vector<std::string>{"wed"}));
    // The query is lower-cased too.
    EXPECT_EQ(names(resolve::suggest_desktops(list, "WEB")), (std::vector<std::string>{"Web-Dev", "webserver"}));
    // Nothing at 0.8 or more and no containing name: no candidate.
    EXPECT_TRUE(resolve::suggest_desktops(list, "database").empty());
    // A name equal but for case is a containing candidate with score 1.
    EXPECT_EQ(names(resolve::suggest_desktops(desktops({"Lab"}), "lab")), (std::vector<std::string>{"Lab"}));
}

TEST(Suggest, EqualScoresKeepListOrderAndEmptyQueryTakesAll) {
    // Both contain "lab" with the same score (same length, same prefix).
    EXPECT_EQ(names(resolve::suggest_desktops(desktops({"lab2", "lab1", "lab3"}), "lab")),
              (std::vector<std::string>{"lab2", "lab1", "lab3"}));
    // Similar candidates (no name contains the query) ranked by score: 0.9611 before 0.95.
    // The candidates point into the list, which must outlive them.
    const auto list = desktops({"mrtha", "marhta"});
    auto similar = resolve::suggest_desktops(list, "martha");
    EXPECT_EQ(names(similar), (std::vector<std::string>{"marhta", "mrtha"}));
    EXPECT_EQ(names(resolve::suggest_desktops(desktops({"b", "a", "c"}), "")),
              (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Suggest, TemplatesFollowTheSameRule) {
    std::vector<Template> list{tmpl("1", "wed"), tmpl("2", "webserver"), tmpl("3", "Web-Dev")};
    EXPECT_EQ(names(resolve::suggest_templates(list, "web")), (std::vector<std::string>{"Web-Dev", "webserver"}));
}

TEST(Labels, DesktopsTemplatesAndQuotedNames) {
    const Desktop a = desktop("web01", "Started"), b = desktop("Web02", "Stopped");
    EXPECT_EQ(resolve::desktop_label({&a, &b}), (std::vector<std::string>{"web01  (Started)", "Web02  (Stopped)"}));
    const Template t1 = tmpl("t1", "Base", "linux"), t2 = tmpl("t2", "Plain"), t3 = tmpl("t3", "Empty", "");
    EXPECT_EQ(resolve::template_label({&t1, &t2, &t3}), (std::vector<std::string>{"Base  [linux]", "Plain", "Empty"}));
    EXPECT_EQ(resolve::quoted_name({a, b}), (std::vector<std::string>{"\"web01\"", "\"Web02\""}));
}

TEST(InvalidNameChars, InOrderWithRepeats) {
    EXPECT_EQ(resolve::invalid_name_chars("my desktop!"), (std::vector<char32_t>{U' ', U'!'}));
    EXPECT_EQ(resolve::invalid_name_chars("a\xc3\xb1il"), (std::vector<char32_t>{U'\u00f1'}));
    EXPECT_EQ(resolve::invalid_name_chars("a--b__1"), (std::vector<char32_t>{}));
    EXPECT_EQ(resolve::invalid_name_chars("x.y.z"), (std::vector<char32_t>{U'.', U'.'}));
}

TEST(ValidateDesktopName, TheRule) {
    const std::string allowed = "\nAllowed: letters, numbers, hyphens (-), and underscores (_)";
    struct Case {
        std::string name;
        const char* error;  // nullptr: valid
    } cases[] = {
        {"a_b-c1", nullptr},
        {"abcd", nullptr},
        {std::string(50, 'x'), nullptr},
        {"abc", "Desktop name must be at least 4 characters long (got 3). This is a requirement of the VornaVDI server."},
        {"", "Desktop name must be at least 4 characters long (got 0). This is a requirement of the VornaVDI server."},
        {std::string(51, 'x'), "Desktop name must be at most 50 characters long (got 51)."},
        // Four characters, eight bytes: long enough, but not allowed characters.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "Desktop name contains invalid characters: \xc3\xa9"},
        // Sorted by code point, each once: the blank (0x20) before "!" (0x21).
        {"my des!k top!", "Desktop name contains invalid characters:  !"},
        {" abcd ", "Desktop name contains invalid characters:  "},  // not trimmed here
    };
    for (const auto& c : cases) {
        auto r = resolve::validate_desktop_name(c.name);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().fmt();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        std::string expected = c.error;
        if (expected.starts_with("Desktop name contains")) expected += allowed;
        EXPECT_EQ(r.error().fmt(), expected) << c.name;
    }
}

TEST(ResolveDesktop, WithoutTerminal) {
    PipeStdin in("1\n");  // never read: a selection without a terminal fails
    const auto list = desktops({"web01", "Web02", "db"});
    struct Case {
        std::vector<Desktop> list;
        const char* query;
        const char* chosen;  // nullptr: an error
        const char* error;
    } cases[] = {
        {list, "WEB01", "web01", nullptr},
        {list, "web01", "web01", nullptr},
        {desktops({"Lab", "lab"}), "LAB", "Lab", nullptr},
        // A capital sigma at the end of a word lowers to the final sigma, as in the name.
        {desktops({"\u03bf\u03b4\u03bf\u03c3-x", "\u03bf\u03b4\u03bf\u03c2"}), "\u039f\u0394\u039f\u03a3",
         "\u03bf\u03b4\u03bf\u03c2", nullptr},
        {list, "d", "db", nullptr},        // one containing candidate: no question
        {list, "dbx", "db", nullptr},      // one similar candidate (0.9111)
        {desktops({"solo"}), "", "solo", nullptr},
        {{}, "web", nullptr, "No desktops found."},
        {list, "xyz", nullptr, "Desktop 'xyz' not found. Available: \"web01\", \"Web02\", \"db\""},
        {list, "web", nullptr,
         "'web' matches more than one desktop (\"web01  (Stopped)\", \"Web02  (Stopped)\"). Be more specific."},
        {list, "", nullptr,
         "'' matches more than one desktop (\"web01  (Stopped)\", \"Web02  (Stopped)\", \"db  (Stopped)\"). Be more "
         "specific."},
    };
    for (const auto& c : cases) {
        auto r = resolve::desktop(c.list, c.query);
        if (c.chosen) {
            ASSERT_TRUE(r) << c.query << ": " << r.error().fmt();
            EXPECT_EQ(r->name, c.chosen) << c.query;
        } else {
            ASSERT_FALSE(r) << c.query;
            EXPECT_EQ(r.error().fmt(), c.error);
        }
    }
}

TEST(ResolveDesktop, SelectionOnATerminal) {
    std::vector<Desktop> list{desktop("web01", "Started"), desktop("Web02", "Stopped"), desktop("db")};
    Pty pty;
    vorna::Result<Desktop> chosen = vorna::fail(vorna::Error::other("not run"));
    std::string shown;
    {
        FdSwap in(STDIN_FILENO, pty.slave());
        Capture out(STDOUT_FILENO);
        pty.type("2\n");
        chosen = resolve::desktop(list, "web");
        shown = out.text();
    }
    ASSERT_TRUE(chosen) << chosen.error().fmt();
    EXPECT_EQ(chosen->name, "Web02");
    EXPECT_EQ(shown,
              "Multiple desktops match 'web':\n  1. web01  (Started)\n  2. Web02  (Stopped)\nSelect (1-2) [1]: ");
}

TEST(ResolveTemplate, IdThenNameThenCandidates) {
    PipeStdin in("");
    std::vector<Template> list{tmpl("T-UBU", "Ubuntu 24.04", "linux"), tmpl("t-fed", "Fedora 40", "linux"),
                               tmpl("t-ubu22", "Ubuntu 22.04"), tmpl("fedora 40", "Other")};
    struct Case {
        const char* query;
        const char* chosen;  // nullptr: absent
    } cases[] = {
        {"t-ubu", "Ubuntu 24.04"},   // id in another case
        {"FEDORA 40", "Other"},      // an id wins over a name
        {"ubuntu 22.04", "Ubuntu 22.04"},
        {"fedor", "Fedora 40"},      // one containing candidate
        {"windows", nullptr},
    };
    for (const auto& c : cases) {
        auto r = resolve::template_(list, c.query);
        ASSERT_TRUE(r) << c.query << ": " << r.error().fmt();
        if (c.chosen) {
            ASSERT_TRUE(r->has_value()) << c.query;
            EXPECT_EQ((*r)->name, c.chosen);
        } else {
            EXPECT_FALSE(r->has_value()) << c.query;
        }
    }
    EXPECT_FALSE(resolve::template_({}, "x").value().has_value());
    auto several = resolve::template_(list, "ubuntu");
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error().fmt(),
              "'ubuntu' matches more than one template (\"Ubuntu 24.04  [linux]\", \"Ubuntu 22.04\"). Be more specific.");
}

TEST(ResolveMedia, ExactIdThenNameThenContaining) {
    std::vector<Media> list{medium("ISO-1", "Fedora Server"), medium("iso-2", "ubuntu desktop"),
                            medium("iso-3", "Ubuntu Server")};
    struct Case {
        const char* query;
        const char* id;  // nullptr: absent
    } cases[] = {
        {"ISO-1", "ISO-1"},
        {"iso-1", nullptr},  // an id matches only in its own case
        {"UBUNTU SERVER", "iso-3"},
        {"server", "ISO-1"},  // first containing name
        {"ubuntu", "iso-2"},
        {"windows", nullptr},
    };
    for (const auto& c : cases) {
        auto m = resolve::media(list, c.query);
        if (c.id) {
            ASSERT_TRUE(m) << c.query;
            EXPECT_EQ(m->id, c.id);
        } else {
            EXPECT_FALSE(m) << c.query;
        }
    }
}
