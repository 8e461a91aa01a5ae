// Sign-in pages read in time that keeps to their size: the scans give what the
// patterns give, on small pages of every shape, and on large hostile pages they
// look at each byte a few times at most; the form scraper hands the parser a
// flat copy of the first form.
#include "auth/page_scan.hpp"

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/html.hpp"
#include "auth/pages.hpp"
#include "util/regex.hpp"

namespace vorna::auth {
namespace {

// The hidden-input lookup as its two patterns define it.
std::optional<std::string> hidden_input_by_pattern(std::string_view page, std::string_view name) {
    const std::string escaped = util::regex_escape(name);
    for (const char* pattern : {R"((?i)<input[^>]+name=["']{}["'][^>]*value=["']([^"']*)["'])",
                                R"((?i)<input[^>]+value=["']([^"']*)["'][^>]*name=["']{}["'])"}) {
        std::string p = pattern;
        p.replace(p.find("{}"), 2, escaped);
        if (auto v = util::Regex::compile(p)->capture(page)) return v;
    }
    return std::nullopt;
}

std::string repeat(const std::string& piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
}

TEST(PageScan, GivesWhatThePatternsGiveOnPagesOfEveryShape) {
    // Pieces of tags, attributes and quotes in both cases, text that is not
    // UTF-8, and letters with more than two cases ("ſ" is an "s" to the engine).
    const std::vector<std::string> pieces = {
        "<input", "<INPUT", "<form", "<FoRm", " ", "name=", "NAME=", "value=", "Value=", "action=", "method=",
        "'", "\"", ">", "<", "=", "SAMLResponse", "samlresponse", "ſAMLResponse", "RelayState", "x", "post",
        "é", "\xff", "\xc3", "a>b", "\"SAMLResponse\"", "value=\"v\"", "name='RelayState'", "\xe2\x84\xaa"};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), count(1, 24);
    for (int round = 0; round < 30000; ++round) {
        std::string page;
        for (std::size_t n = count(rng); n > 0; --n) page += pieces[piece(rng)];
        for (std::string_view name : {"SAMLResponse", "RelayState", "x"}) {
            ASSERT_EQ(scan::hidden_input(page, name), hidden_input_by_pattern(page, name)) << name << " in " << page;
        }
        ASSERT_EQ(scan::form_action(page), form_action_regex().capture(page)) << page;
        ASSERT_EQ(scan::form_method(page), form_method_regex().capture(page)) << page;
    }
}

TEST(PageScan, HostilePagesAreReadInLinearTime) {
    // Tags that never close, stretches full of near misses, and the value the
    // reader wants after all of them.
    struct Case {
        const char* what;
        std::string page;
        std::function<std::optional<std::string>(std::string_view, scan::Work*)> read;
        std::optional<std::string> expected;
    };
    const std::size_t size = 2 << 20;
    const Case cases[] = {
        {"inputs never closed", repeat("<input name=\"x\" value=\"y\" ", size) + "><input name='SAMLResponse' value='found'>",
         [](std::string_view p, scan::Work* w) { return scan::hidden_input(p, "SAMLResponse", w); }, "found"},
        {"names without values", repeat("<input name='SAMLResponse' ", size),
         [](std::string_view p, scan::Work* w) { return scan::hidden_input(p, "SAMLResponse", w); }, std::nullopt},
        {"values without names", repeat("<input value='v' value=\"", size) + "\"",
         [](std::string_view p, scan::Work* w) { return scan::hidden_input(p, "SAMLResponse", w); }, std::nullopt},
        {"values that run to the end", repeat("<input value='", size / 2) + repeat("name=", size / 2),
         [](std::string_view p, scan::Work* w) { return scan::hidden_input(p, "SAMLResponse", w); }, std::nullopt},
        {"unquoted actions", repeat("<form action=x ", size) + "><form action='/found'>",
         [](std::string_view p, scan::Work* w) { return scan::form_action(p, w); }, "/found"},
        {"empty actions", repeat("<form action='' ", size),
         [](std::string_view p, scan::Work* w) { return scan::form_action(p, w); }, std::nullopt},
        {"methods without quotes", repeat("<form method=post method='", size) + "post'",
         [](std::string_view p, scan::Work* w) { return scan::form_method(p, w); }, "post"},
        {"bytes that are not UTF-8", repeat("<input value='\xff' name='SAMLResponse' \xc3", size),
         [](std::string_view p, scan::Work* w) { return scan::hidden_input(p, "SAMLResponse", w); }, std::nullopt},
    };
    for (const auto& c : cases) {
        scan::Work work;
        EXPECT_EQ(c.read(c.page, &work), c.expected) << c.what;
        EXPECT_LE(work.steps, 8 * c.page.size()) << c.what << ": each byte is looked at a few times at most";
    }
}

// The first form and its inputs as a parser gives them from the whole page.
std::optional<ScrapedForm> scrape_whole_page(std::string_view page) {
    html::Document doc(page);
    const auto* form = doc.select_first("form");
    if (form == nullptr) return std::nullopt;
    ScrapedForm out;
    out.action = html::attribute(form, "action").value_or("");
    for (const auto* input : html::select_all(form, "input")) {
        out.fields.emplace_back(html::attribute(input, "name").value_or(""), html::attribute(input, "value").value_or(""));
    }
    return out;
}

std::optional<ScrapedForm> scrape_skeleton(std::string_view page) {
    std::string skeleton = scan::form_skeleton(page);
    if (skeleton.empty()) return std::nullopt;
    return scrape_whole_page(skeleton);
}

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VORNA_SOURCE_DIR) + "/tests/standins/idp_pages/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(FormSkeleton, TheFirstFormAsTheParserReadsIt) {
    const std::string pages[] = {
        fixture("self_post.html"),
        fixture("saml_post.html"),
        fixture("kmsi.html"),
        fixture("login.html"),
        R"(<html><body><FORM METHOD="POST" ACTION="/a?x=1&amp;y=2"><INPUT TYPE="hidden" NAME="n" VALUE="v&lt;"></FORM></body></html>)",
        // Forms in comments, declarations, scripts, styles, titles and text areas are no forms.
        R"(<!-- <form action="/c"> --><!DOCTYPE html><?pi <form action="/pi">?><script>var f = "<form action='/s'>";
           if (a </scriptx> b) {}</script><style>p::after{content:"<form>"}</style><title><form action="/t"></title>
           <textarea><form action="/ta"><input name="no"></textarea><form action="/real"><input name="a" value="1"></form>)",
        // Quoted values holding '>' and '<'; attributes without quotes; a self-closing form tag.
        R"(<form action='/q>x' data-x="<input name=no>"/><input name=a value=1><input value="2>3" name="b"></form>)",
        // A second form inside the first is no form; inputs after the end tag belong to no form.
        R"(<form action="/one"><input name="a"><form action="/two"><input name="b"></form><input name="c">)",
        // Comments that end at once, or with "--!>"; a '<' of the text; an end tag with attributes.
        R"(<!--><!---><!-- x --!><p>1 < 2</p></div class="x>y"><form action="/f"><input name="a"></form>)",
        // Nested elements around and inside the form.
        R"(<div><table><tr><td><form action="/n"><div><span><input name="deep" value="d"></span></div></form></td></tr></table></div>)",
        "<form action=\"/cut\"><input name=\"a\" value=\"1\"><input name=\"b\" val",  // the page ends inside a tag
        "<p>no form here</p>",
        R"(<noscript><form action="/ns"><input name="n"></form></noscript><form action="/after"><input name="a"></form>)",
        R"(<template><form action="/tpl"><input name="t"></form></template>)",
        R"(<SCRIPT type="text/javascript">document.write("<form action='/w'>")</SCRIPT ><form action="/s"></form>)",
        R"(<xmp><form action="/x"></xmp><iframe><form action="/i"></iframe><form action="/y"><input name="y"></form>)",
    };
    for (const auto& page : pages) {
        auto whole = scrape_whole_page(page);
        auto flat = scrape_skeleton(page);
        ASSERT_EQ(flat.has_value(), whole.has_value()) << page;
        if (!whole) continue;
        EXPECT_EQ(flat->action, whole->action) << page;
        EXPECT_EQ(flat->fields, whole->fields) << page;
    }
}

TEST(FormSkeleton, DeepPagesReachTheParserFlat) {
    const std::size_t size = 4 << 20;
    for (const std::string& piece : {std::string("<div>"), std::string("<b>"), std::string("<a><div>"),
                                     std::string("<table><tr><td>"), std::string("<!-- <form> -->")}) {
        std::string page = repeat(piece, size) + R"(<form action="/deep"><b><i><input type="hidden" name="a" value="1">)" +
                           repeat("<b>", 1000) + R"(<input name="b" value="2"></form>)";
        scan::Work work;
        EXPECT_EQ(scan::form_skeleton(page, &work),
                  R"(<form action="/deep"><input type="hidden" name="a" value="1"><input name="b" value="2"></form>)")
            << piece;
        EXPECT_LE(work.steps, 4 * page.size()) << piece;
        auto form = scrape_form(page, "https://h.example/p");
        ASSERT_TRUE(form.has_value()) << piece;
        EXPECT_EQ(form->action, "https://h.example/deep");
        EXPECT_EQ(form->fields, (http::Pairs{{"a", "1"}, {"b", "2"}}));
    }
}

}  // namespace
}  // namespace vorna::auth
