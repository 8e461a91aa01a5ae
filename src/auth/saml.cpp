#include "auth/saml.hpp"

#include <cstdint>
#include <functional>

#include <utf8proc.h>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::auth {

namespace {

std::string_view local_of(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_start(const XmlEvent& e, std::string_view local) { return e.kind == XmlEvent::Kind::Start && e.local_name == local; }
bool is_end(const XmlEvent& e, std::string_view local) { return e.kind == XmlEvent::Kind::End && e.local_name == local; }
bool is_eof(const XmlEvent& e) { return e.kind == XmlEvent::Kind::Eof; }

std::optional<DateTime> date_attribute(XmlReader& r, std::string_view name) {
    auto v = xml_attribute(r, name);
    return v ? types::parse_datetime(*v) : std::nullopt;
}

}  // namespace

// ---- the pull reader ------------------------------------------------------------
//
// A tolerant reader of its own: whatever it can make sense of, it delivers. A
// document that breaks off (inside a tag, a comment, a CDATA section or plain
// text) simply ends there; content after the root element is read like any other;
// end tags are not matched against start tags; text whose references cannot be
// resolved is left out; malformed attributes are passed over. Only markup that no
// reading can give an event for is an error: a '<' that starts no tag, an unknown
// "<!" declaration, and a DOCTYPE, which is refused outright. There is no DTD, so
// no entity beyond the five predefined ones can ever exist, let alone be expanded.

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_name_start(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool is_xml_char(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The code point of a character reference's digits ("x41" or "65"); nothing when
// they are not digits of their base or name no character of XML.
std::optional<std::uint32_t> char_ref(std::string_view digits) {
    int base = 10;
    if (!digits.empty() && digits.front() == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint32_t cp = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return std::nullopt;
        cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return std::nullopt;
    }
    if (!is_xml_char(cp)) return std::nullopt;
    return cp;
}

// Text with the predefined entities and character references resolved; nothing
// when a reference cannot be resolved.
std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out.push_back(raw[i++]);
            continue;
        }
        auto semi = raw.find(';', i + 1);
        if (semi == std::string_view::npos) return std::nullopt;
        std::string_view ref = raw.substr(i + 1, semi - i - 1);
        if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "amp") out.push_back('&');
        else if (ref == "apos") out.push_back('\'');
        else if (ref == "quot") out.push_back('"');
        else if (!ref.empty() && ref.front() == '#') {
            auto cp = char_ref(ref.substr(1));
            if (!cp) return std::nullopt;
            utf8proc_uint8_t buf[4];
            auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(*cp), buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        } else {
            return std::nullopt;
        }
        i = semi + 1;
    }
    return out;
}

// Walks the attribute part of a tag: name="value" or name='value', blanks allowed
// around "="; anything else (a name without a value, an unquoted value, a stray
// quote or "=") is passed over. Calls `use(name, raw value)` until it returns true.
template <class Use>
void each_attribute(std::string_view attrs, Use use) {
    std::size_t i = 0;
    auto skip_space = [&](std::size_t& k) {
        while (k < attrs.size() && is_space(attrs[k])) ++k;
    };
    auto word_end = [&](std::size_t k) {
        while (k < attrs.size() && !is_space(attrs[k]) && attrs[k] != '=' && !is_quote(attrs[k])) ++k;
        return k;
    };
    while (true) {
        skip_space(i);
        if (i >= attrs.size()) return;
        if (is_quote(attrs[i])) {  // a quoted value without a name
            auto close = attrs.find(attrs[i], i + 1);
            if (close == std::string_view::npos) return;
            i = close + 1;
            continue;
        }
        if (attrs[i] == '=') {
            ++i;
            continue;
        }
        std::size_t name_end = word_end(i);
        std::string_view name = attrs.substr(i, name_end - i);
        std::size_t k = name_end;
        skip_space(k);
        if (k >= attrs.size() || attrs[k] != '=') {  // a name without a value
            i = name_end;
            continue;
        }
        ++k;
        skip_space(k);
        if (k < attrs.size() && is_quote(attrs[k])) {
            auto close = attrs.find(attrs[k], k + 1);
            if (close == std::string_view::npos) return;
            if (use(name, attrs.substr(k + 1, close - k - 1))) return;
            i = close + 1;
        } else {  // an unquoted value
            i = word_end(k);
        }
    }
}

}  // namespace

struct XmlReader::Impl {
    std::string text;
    std::size_t pos = 0;
    std::string_view attrs;  // the attribute part of the tag delivered last

    Error fault(std::string_view what) const {
        return xml_error(fmt::format("XML parsing error: {} at byte {}", what, pos));
    }
    // Whether the rest of the document is only the beginning of `markup`.
    bool ends_inside(std::string_view markup) const { return markup.starts_with(std::string_view(text).substr(pos)); }
};

XmlReader::XmlReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmlReader::XmlReader(XmlReader&&) noexcept = default;
XmlReader& XmlReader::operator=(XmlReader&&) noexcept = default;
XmlReader::~XmlReader() = default;

Result<XmlReader> XmlReader::for_text(std::string_view xml) {
    if (!util::valid_utf8(xml)) return fail(xml_error("XML parsing error: the document is not valid UTF-8"));
    auto impl = std::make_unique<Impl>();
    impl->text = std::string(xml);
    return XmlReader(std::move(impl));
}

Result<XmlEvent> XmlReader::next() {
    Impl& r = *impl_;
    const std::string_view text = r.text;
    auto at_end = [&] {
        r.pos = text.size();
        return XmlEvent{};
    };
    r.attrs = {};
    while (true) {
        if (r.pos >= text.size()) return XmlEvent{};
        std::string_view rest = text.substr(r.pos);
        if (rest.front() != '<') {
            auto lt = text.find('<', r.pos);
            std::string_view raw = text.substr(r.pos, lt == std::string_view::npos ? std::string_view::npos : lt - r.pos);
            r.pos += raw.size();
            if (auto resolved = unescape(raw)) return XmlEvent{XmlEvent::Kind::Text, {}, std::move(*resolved)};
            continue;  // a piece with a reference that cannot be resolved is left out
        }
        if (rest.starts_with("<!--")) {
            auto close = text.find("-->", r.pos + 4);
            if (close == std::string_view::npos) return at_end();
            r.pos = close + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            auto close = text.find("]]>", r.pos + 9);
            if (close == std::string_view::npos) return at_end();
            std::string content(text.substr(r.pos + 9, close - r.pos - 9));
            r.pos = close + 3;
            return XmlEvent{XmlEvent::Kind::CData, {}, std::move(content)};
        }
        if (rest.starts_with("<!DOCTYPE")) {
            // A DOCTYPE could declare entities; a SAML response never needs one.
            return fail(r.fault("a DOCTYPE is not allowed in a SAML response"));
        }
        if (rest.starts_with("<!")) {
            if (r.ends_inside("<!--") || r.ends_inside("<![CDATA[") || r.ends_inside("<!DOCTYPE")) return at_end();
            return fail(r.fault("unknown markup declaration"));
        }
        if (rest.starts_with("<?")) {  // the XML declaration and processing instructions
            auto close = text.find("?>", r.pos + 2);
            if (close == std::string_view::npos) return at_end();
            r.pos = close + 2;
            continue;
        }
        if (rest.starts_with("</")) {
            auto close = text.find('>', r.pos + 2);
            if (close == std::string_view::npos) return at_end();
            std::string name(util::trim_ascii_space(text.substr(r.pos + 2, close - r.pos - 2)));
            r.pos = close + 1;
            return XmlEvent{XmlEvent::Kind::End, std::string(local_of(name)), {}};
        }
        if (rest.size() == 1) return at_end();
        if (!is_name_start(rest[1])) return fail(r.fault("a '<' that starts no tag"));
        // The tag ends at the first '>' outside a quoted value.
        std::size_t close = r.pos + 1;
        while (close < text.size() && text[close] != '>') {
            if (is_quote(text[close])) {
                close = text.find(text[close], close + 1);
                if (close == std::string_view::npos) break;
            }
            ++close;
        }
        if (close >= text.size()) return at_end();
        std::string_view inner = text.substr(r.pos + 1, close - r.pos - 1);
        bool empty = inner.ends_with('/');
        if (empty) inner.remove_suffix(1);
        std::size_t name_end = 0;
        while (name_end < inner.size() && !is_space(inner[name_end]) && inner[name_end] != '/') ++name_end;
        std::string_view name = inner.substr(0, name_end);
        r.attrs = inner.substr(name_end);
        r.pos = close + 1;
        return XmlEvent{empty ? XmlEvent::Kind::Empty : XmlEvent::Kind::Start, std::string(local_of(name)), {}};
    }
}

std::optional<std::string> XmlReader::attribute(std::string_view name) {
    std::optional<std::string_view> raw;
    each_attribute(impl_->attrs, [&](std::string_view n, std::string_view value) {
        if (n != name) return false;
        raw = value;
        return true;
    });
    if (!raw) return std::nullopt;
    return unescape(*raw).value_or(std::string());
}

// ---- helpers ----------------------------------------------------------------------

Error xml_error(std::string_view message) { return Error::saml_parse(std::string(message)); }

std::optional<std::string> xml_attribute(XmlReader& reader, std::string_view name) { return reader.attribute(name); }

Result<std::string> element_text(XmlReader& reader) {
    std::string text;
    while (true) {
        auto e = reader.next();
        if (!e) return fail(std::move(e.error()));
        if (e->kind == XmlEvent::Kind::Text || e->kind == XmlEvent::Kind::CData) text += e->text;
        if (e->kind == XmlEvent::Kind::End || is_eof(*e)) break;
    }
    return std::string(util::trim_ascii_space(text));
}

Status skip_element(XmlReader& reader) {
    for (int depth = 1; depth > 0;) {
        auto e = reader.next();
        if (!e) return fail(std::move(e.error()));
        if (is_eof(*e)) break;
        if (e->kind == XmlEvent::Kind::Start) ++depth;
        if (e->kind == XmlEvent::Kind::End) --depth;
    }
    return {};
}

namespace {

// Reads the text of the element just opened and hands it to `use`.
template <class Use>
Status with_text(XmlReader& r, Use use) {
    auto text = element_text(r);
    if (!text) return fail(std::move(text.error()));
    use(std::move(*text));
    return {};
}

// Reads the children of the element just opened until its end tag (or the end of
// the document): `on_start` handles each child start tag and must consume it whole.
template <class OnStart>
Status each_child(XmlReader& r, std::string_view local, OnStart on_start) {
    while (true) {
        auto e = r.next();
        if (!e) return fail(std::move(e.error()));
        if (is_eof(*e) || is_end(*e, local)) return {};
        if (e->kind == XmlEvent::Kind::Start) {
            if (auto s = on_start(e->local_name); !s) return s;
        }
    }
}

// Children other than the ones a reader knows are skipped whole.
Status only(XmlReader& r, std::string_view parent, std::string_view child,
            const std::function<Status()>& read_child) {
    return each_child(r, parent, [&](const std::string& name) -> Status {
        return name == child ? read_child() : skip_element(r);
    });
}

Status read_subject(XmlReader& r, SamlAssertion& a) {
    return only(r, "Subject", "NameID", [&]() -> Status {
        a.name_id_format = xml_attribute(r, "Format");
        return with_text(r, [&](std::string t) { a.name_id = std::move(t); });
    });
}

Status read_conditions(XmlReader& r, SamlAssertion& a) {
    a.not_before = date_attribute(r, "NotBefore");
    a.not_on_or_after = date_attribute(r, "NotOnOrAfter");
    return only(r, "Conditions", "AudienceRestriction", [&]() -> Status {
        return only(r, "AudienceRestriction", "Audience", [&]() -> Status {
            return with_text(r, [&](std::string t) {
                if (!t.empty()) a.audiences.push_back(std::move(t));
            });
        });
    });
}

Status read_authn_statement(XmlReader& r, SamlAssertion& a) {
    a.session_index = xml_attribute(r, "SessionIndex");
    a.session_not_on_or_after = date_attribute(r, "SessionNotOnOrAfter");
    a.authn_instant = date_attribute(r, "AuthnInstant");
    return only(r, "AuthnStatement", "AuthnContext", [&]() -> Status {
        return only(r, "AuthnContext", "AuthnContextClassRef", [&]() -> Status {
            return with_text(r, [&](std::string t) {
                if (!t.empty()) a.authn_context_class_ref = std::move(t);
            });
        });
    });
}

Status read_attribute_statement(XmlReader& r, SamlAssertion& a) {
    return only(r, "AttributeStatement", "Attribute", [&]() -> Status {
        auto name = xml_attribute(r, "Name");
        std::vector<std::string> values;
        auto s = only(r, "Attribute", "AttributeValue", [&]() -> Status {
            return with_text(r, [&](std::string t) { values.push_back(std::move(t)); });
        });
        if (!s) return s;
        if (name && !name->empty()) a.attributes[*name] = std::move(values);
        return {};
    });
}

}  // namespace

// ---- assertion and response ---------------------------------------------------------

Result<SamlAssertion> SamlAssertion::from_xml(XmlReader& r) {
    SamlAssertion a;
    a.id = xml_attribute(r, "ID").value_or("");
    a.issue_instant = date_attribute(r, "IssueInstant").value_or(types::now_utc());
    auto s = each_child(r, "Assertion", [&](const std::string& name) -> Status {
        if (name == "Issuer" && a.issuer.empty()) {
            return with_text(r, [&](std::string t) { a.issuer = std::move(t); });
        }
        if (name == "Subject") return read_subject(r, a);
        if (name == "Conditions") return read_conditions(r, a);
        if (name == "AuthnStatement") return read_authn_statement(r, a);
        if (name == "AttributeStatement") return read_attribute_statement(r, a);
        return skip_element(r);
    });
    if (!s) return fail(std::move(s.error()));
    return a;
}

namespace {

// Status content: the first StatusCode start tag counts (its nested codes are
// skipped), every empty StatusCode tag replaces the code, StatusMessage replaces
// the message; nothing else is skipped, so codes nested in other elements count.
Status read_status(XmlReader& r, std::optional<std::string>& code, SamlResponse& out) {
    while (true) {
        auto e = r.next();
        if (!e) return fail(std::move(e.error()));
        if (is_eof(*e) || is_end(*e, "Status")) return {};
        if (e->kind == XmlEvent::Kind::Empty && e->local_name == "StatusCode") {
            code = xml_attribute(r, "Value");
        } else if (is_start(*e, "StatusCode")) {
            if (!code) code = xml_attribute(r, "Value");
            if (auto s = skip_element(r); !s) return s;
        } else if (is_start(*e, "StatusMessage")) {
            if (auto s = with_text(r, [&](std::string t) { out.status_message = std::move(t); }); !s) return s;
        }
    }
}

// Scans an element of the Response to its end and reads the first Assertion at
// any depth inside it.
Status find_assertion(XmlReader& r, std::optional<SamlAssertion>& assertion) {
    for (int depth = 1; depth > 0;) {
        auto e = r.next();
        if (!e) return fail(std::move(e.error()));
        if (is_eof(*e)) break;
        if (is_start(*e, "Assertion") && !assertion) {
            auto a = SamlAssertion::from_xml(r);
            if (!a) return fail(std::move(a.error()));
            assertion = std::move(*a);
        } else if (e->kind == XmlEvent::Kind::Start) {
            ++depth;
        } else if (e->kind == XmlEvent::Kind::End) {
            --depth;
        }
    }
    return {};
}

}  // namespace

Result<SamlResponse> SamlResponse::from_xml(std::string_view xml) {
    auto reader = XmlReader::for_text(xml);
    if (!reader) return fail(std::move(reader.error()));
    XmlReader& r = *reader;
    const Error missing_id = xml_error("SAML Response missing ID attribute");

    bool empty_response = false;
    while (true) {
        auto e = r.next();
        if (!e) return fail(std::move(e.error()));
        if (is_eof(*e)) return fail(missing_id);
        if ((e->kind == XmlEvent::Kind::Start || e->kind == XmlEvent::Kind::Empty) && e->local_name == "Response") {
            empty_response = e->kind == XmlEvent::Kind::Empty;
            break;
        }
    }
    SamlResponse out;
    out.id = xml_attribute(r, "ID").value_or("");
    if (out.id.empty()) return fail(missing_id);
    out.in_response_to = xml_attribute(r, "InResponseTo");
    out.destination = xml_attribute(r, "Destination");
    out.issue_instant = date_attribute(r, "IssueInstant").value_or(types::now_utc());

    std::optional<std::string> code;
    if (!empty_response) {
        auto s = each_child(r, "Response", [&](const std::string& name) -> Status {
            if (name == "Issuer" && out.issuer.empty()) {
                return with_text(r, [&](std::string t) { out.issuer = std::move(t); });
            }
            if (name == "Status") return read_status(r, code, out);
            if (out.assertion) return skip_element(r);
            if (name == "Assertion") {
                auto a = SamlAssertion::from_xml(r);
                if (!a) return fail(std::move(a.error()));
                out.assertion = std::move(*a);
                return {};
            }
            return find_assertion(r, out.assertion);
        });
        if (!s) return fail(std::move(s.error()));
    }
    if (!code) return fail(xml_error("SAML Response missing StatusCode"));
    out.status_code = std::move(*code);
    if (out.status_code != kSamlSuccess) {
        return fail(Error::saml_rejected(fmt::format("SAML authentication failed with status: {}",
                                                     util::printable_text(util::cut_text(out.status_code, util::kMaxDetailChars)))));
    }
    return out;
}

Status SamlResponse::validate(std::string_view expected_destination, std::int64_t clock_skew_seconds) const {
    if (destination && !destination->empty() && *destination != expected_destination) {
        return fail(Error::saml_rejected(fmt::format("SAML Response destination mismatch: expected '{}', got '{}'",
                                                     expected_destination,
                                                     util::printable_text(util::cut_text(*destination, util::kMaxDetailChars)))));
    }
    if (assertion &&
        !types::within_validity_window(assertion->not_before, assertion->not_on_or_after, clock_skew_seconds)) {
        return fail(Error::saml_rejected("SAML Assertion has expired or is not yet valid"));
    }
    return {};
}

namespace {

// Why a text is not canonical padded base64, for the error message.
std::string base64_fault(std::string_view s) {
    if (s.size() % 4 != 0) return fmt::format("invalid length {} (not a multiple of 4)", s.size());
    auto pad = s.find('=');
    if (pad != std::string_view::npos && pad + 2 < s.size()) return fmt::format("invalid padding at offset {}", pad);
    if (pad != std::string_view::npos && s.find_first_not_of('=', pad) != std::string_view::npos) {
        return fmt::format("invalid padding at offset {}", pad);
    }
    return "invalid last symbol (non-zero trailing bits)";
}

}  // namespace

Result<SamlResponse> decode_saml_response(std::string_view form_value) {
    std::string kept;
    kept.reserve(form_value.size());
    for (char c : form_value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=') {
            kept.push_back(c);
        }
    }
    auto bytes = util::base64_decode(kept);
    if (!bytes) return fail(xml_error(fmt::format("Failed to base64-decode SAMLResponse: {}", base64_fault(kept))));
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes->data());
    for (utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(bytes->size()); i < n;) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
        if (len < 0) {
            return fail(xml_error(fmt::format("SAMLResponse is not valid UTF-8: invalid utf-8 sequence at index {}", i)));
        }
        i += len;
    }
    return SamlResponse::from_xml(*bytes);
}

}  // namespace vorna::auth
