// HTML pages as a tree (gumbo repairs any markup), with a small selector matcher
// for the elements the sign-in reads: type selectors ("form", "input"), matched in
// document order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalOutput;
struct GumboInternalNode;

namespace vorna::auth::html {

using Element = GumboInternalNode;

class Document {
public:
    explicit Document(std::string_view page);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const Element* select_first(std::string_view selector) const;

private:
    std::string text_;
    GumboInternalOutput* output_;
};

// Descendants of `scope` that match the selector, in document order.
std::vector<const Element*> select_all(const Element* scope, std::string_view selector);
std::optional<std::string> attribute(const Element* element, std::string_view name);

}  // namespace vorna::auth::html
