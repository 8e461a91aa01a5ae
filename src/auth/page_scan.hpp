// Scans of sign-in pages that keep to the page's size.
//
// The hidden-input, form-action and form-method lookups give exactly what their
// regular expressions ((?i)<input[^>]+name=…, (?i)<form[^>]+action=…) give, but a
// backtracking engine needs time that grows with the square or the cube of a tag
// that is never closed. These scans reach the same first match by visiting each
// tag's stretch once: a stretch runs from its "<input" or "<form" to the first '>'
// (or byte that is not UTF-8) after it; every later "<input" inside a stretch that
// gave no match can give none either, so the next try starts after it; and within
// a stretch the greedy choice (the last "name=", the last "value=" …) is found by
// trying the candidate places from the right, each with one anchored attempt.
//
// The form scraper's tree builder, on the other hand, does work that grows with
// the nesting of the page. `form_skeleton` reads the page once, the way an HTML
// tokenizer does (comments, declarations, quoted attribute values, script and
// other raw-text elements), and keeps only the first form's start tag, the input
// tags up to its end tag, and that end tag: a flat document for the parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::auth::scan {

// The number of places a scan looked at; tests hold it to a multiple of the page's size.
struct Work {
    std::size_t steps = 0;
};

// Capture 1 of the name-first, else the value-first hidden-input pattern for the
// field name. A name holding '>' can stand in no tag's stretch: nothing.
std::optional<std::string> hidden_input(std::string_view page, std::string_view name, Work* work = nullptr);
// Capture 1 of (?i)<form[^>]+action=["']([^"']+)["'].
std::optional<std::string> form_action(std::string_view page, Work* work = nullptr);
// Capture 1 of (?i)<form[^>]+method=["'](\w+)["'].
std::optional<std::string> form_method(std::string_view page, Work* work = nullptr);

// "<form …><input …>…</form>" of the page's first form, each tag as the page wrote
// it; empty when the page has no form.
std::string form_skeleton(std::string_view page, Work* work = nullptr);

}  // namespace vorna::auth::scan
