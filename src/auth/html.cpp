/*
 * Parses a page into a gumbo tree and finds elements in it by tag name. A Document owns both the
 * text and the tree, and the searches walk down from its root or from an element found earlier.
 * The element pointers they return belong to that tree, so they are valid only while the Document
 * lives.
 */
#include "auth/html.hpp"

#include <gumbo.h>

#include "util/lazy_lib.hpp"

namespace vorna::auth::html {

namespace {

// A type selector matches an element of that tag name, compared without regard
// to case (the parser gives lower-case names for known tags).
bool matches(const GumboNode* node, std::string_view selector) {
    if (node->type != GUMBO_NODE_ELEMENT) return false;
    const GumboElement& el = node->v.element;
    std::string_view name;
    if (el.tag != GUMBO_TAG_UNKNOWN) {
        name = gumbo_normalized_tagname(el.tag);
    } else {
        // For a tag gumbo does not know, the original text is the whole tag, such as "<foo a=1>";
        // the call narrows it to "foo".
        GumboStringPiece piece = el.original_tag;
        gumbo_tag_from_original_text(&piece);
        name = std::string_view(piece.data, piece.length);
    }
    if (name.size() != selector.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char a = name[i], b = selector[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

void collect(const GumboNode* node, std::string_view selector, std::vector<const Element*>& out, bool first_only) {
    // Only these node types have a child list. The node's data is a union, so reading children
    // from a text node would misread its bytes.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE) {
        return;
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        // The child is tested before its descendants, which gives document order. The starting
        // node itself is never tested.
        if (matches(child, selector)) {
            out.push_back(child);
            if (first_only) return;
        }
        collect(child, selector, out, first_only);
        if (first_only && !out.empty()) return;
    }
}

}  // namespace

namespace {
// The parser's default options live in the library, which is opened on first use.
const GumboOptions& default_options() {
    // Looked up once and then kept, as the static is initialised on the first call only.
    static const auto* options =
        static_cast<const GumboOptions*>(util::lazy_data("libgumbo.so.1", "kGumboDefaultOptions"));
    return *options;
}
}  // namespace

// The tree points into the parsed bytes, so it is built from the member copy rather than from the
// caller's view. This relies on text_ being declared before output_.
Document::Document(std::string_view page)
    : text_(page), output_(gumbo_parse_with_options(&default_options(), text_.data(), text_.size())) {}

Document::~Document() { gumbo_destroy_output(&default_options(), output_); }

const Element* Document::select_first(std::string_view selector) const {
    std::vector<const Element*> found;
    collect(output_->document, selector, found, true);
    return found.empty() ? nullptr : found.front();
}

std::vector<const Element*> select_all(const Element* scope, std::string_view selector) {
    std::vector<const Element*> found;
    collect(scope, selector, found, false);
    return found;
}

std::optional<std::string> attribute(const Element* element, std::string_view name) {
    if (element == nullptr || element->type != GUMBO_NODE_ELEMENT) return std::nullopt;
    std::string key(name);
    // Gumbo wants a zero-terminated name, which a string_view does not promise, hence the copy. An
    // attribute written without a value gives an empty string, not nullopt.
    const GumboAttribute* a = gumbo_get_attribute(&element->v.element.attributes, key.c_str());
    if (a == nullptr) return std::nullopt;
    return std::string(a->value);
}

}  // namespace vorna::auth::html
