// Sign-in page reading on hostile pages of growing size, beside the same reading
// done the direct way in the same run: the hidden-input, form-action and
// form-method patterns run by the regular-expression engine over the whole page,
// and the form scraper's parser given the whole page. The direct way is timed only
// up to a size where it still ends in reasonable time. Each size doubles the page:
// a reading that keeps to the page's size takes about twice as long per line.
// Usage: page_bench [largest size in KB, default 4096] [largest size for the direct way, default 64]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "auth/html.hpp"
#include "auth/page_scan.hpp"
#include "auth/pages.hpp"
#include "util/regex.hpp"

namespace {

using vorna::auth::scan::form_action;
using vorna::auth::scan::form_method;
using vorna::auth::scan::hidden_input;

std::string repeat(const std::string& piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

double ms(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

const vorna::util::Regex& name_first() {
    static const auto r = vorna::util::constant_regex(
        R"((?i)<input[^>]+name=["']SAMLResponse["'][^>]*value=["']([^"']*)["'])");
    return r;
}

// The first form's inputs from a parse of the whole page.
void parse_whole(const std::string& page) {
    vorna::auth::html::Document doc(page);
    if (const auto* form = doc.select_first("form")) (void)vorna::auth::html::select_all(form, "input");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t max_kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
    const std::size_t direct_kb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    struct Case {
        const char* what;
        std::string piece;
        std::string tail;
        std::function<void(const std::string&)> scan, direct;
    } cases[] = {
        {"hidden input: inputs never closed", "<input name=\"x\" value=\"y\" ", "",
         [](const std::string& p) { (void)hidden_input(p, "SAMLResponse"); },
         [](const std::string& p) { (void)name_first().capture(p); }},
        {"form action: unquoted actions", "<form action=x ", "",
         [](const std::string& p) { (void)form_action(p); },
         [](const std::string& p) { (void)vorna::auth::form_action_regex().capture(p); }},
        {"form method: unquoted methods", "<form method=post ", "",
         [](const std::string& p) { (void)form_method(p); },
         [](const std::string& p) { (void)vorna::auth::form_method_regex().capture(p); }},
        {"form scrape: nested elements", "<div>", "<form><input type=hidden name=a>",
         [](const std::string& p) { (void)vorna::auth::scrape_form(p, "https://h.example/"); }, parse_whole},
        {"form scrape: nested formatting", "<b>", "<form><input type=hidden name=a>",
         [](const std::string& p) { (void)vorna::auth::scrape_form(p, "https://h.example/"); }, parse_whole},
    };
    for (auto& c : cases) {
        std::printf("%s\n  %9s %12s %12s\n", c.what, "size", "scan", "direct");
        for (std::size_t kb = 16; kb <= max_kb; kb *= 2) {
            std::string page = repeat(c.piece, kb * 1024) + c.tail;
            double scan = ms([&] { c.scan(page); });
            if (kb <= direct_kb) {
                double direct = ms([&] { c.direct(page); });
                std::printf("  %6zu KB %9.2f ms %9.2f ms   ratio %.0fx\n", kb, scan, direct, direct / scan);
            } else {
                std::printf("  %6zu KB %9.2f ms\n", kb, scan);
            }
            std::fflush(stdout);
        }
    }
}
