#include "auth/saml.hpp"

#include <functional>

#include <libxml/xmlreader.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/unicode.hpp"

namespace vorna::auth {

namespace {

std::string_view local_of(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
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

struct XmlReader::Impl {
    std::string text;
    xmlTextReaderPtr reader = nullptr;
    std::string first_error;

    ~Impl() {
        if (reader != nullptr) xmlFreeTextReader(reader);
    }

    static void on_error(void* self, xmlErrorPtr err) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->first_error.empty() && err != nullptr && err->message != nullptr) {
            impl->first_error = trim(err->message);
        }
    }
};

XmlReader::XmlReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmlReader::XmlReader(XmlReader&&) noexcept = default;
XmlReader& XmlReader::operator=(XmlReader&&) noexcept = default;
XmlReader::~XmlReader() = default;

Result<XmlReader> XmlReader::for_text(std::string_view xml) {
    auto impl = std::make_unique<Impl>();
    impl->text = std::string(xml);
    // No network, no DTD loading or validation, no entity substitution: only the
    // predefined entities and character references are resolved.
    impl->reader = xmlReaderForMemory(impl->text.data(), static_cast<int>(impl->text.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET);
    if (impl->reader == nullptr) return fail(xml_error("XML parsing error: cannot create the XML reader"));
    xmlTextReaderSetStructuredErrorHandler(impl->reader, &Impl::on_error, impl.get());
    return XmlReader(std::move(impl));
}

Result<XmlEvent> XmlReader::next() {
    while (true) {
        int rc = xmlTextReaderRead(impl_->reader);
        if (rc == 0) return XmlEvent{};
        if (rc < 0) {
            std::string why = impl_->first_error.empty() ? std::string("malformed document") : impl_->first_error;
            return fail(xml_error(fmt::format("XML parsing error: {}", why)));
        }
        auto name = [&] {
            const xmlChar* n = xmlTextReaderConstName(impl_->reader);
            return std::string(local_of(n ? reinterpret_cast<const char*>(n) : ""));
        };
        auto value = [&] {
            const xmlChar* v = xmlTextReaderConstValue(impl_->reader);
            return std::string(v ? reinterpret_cast<const char*>(v) : "");
        };
        switch (xmlTextReaderNodeType(impl_->reader)) {
            case XML_READER_TYPE_ELEMENT:
                return XmlEvent{xmlTextReaderIsEmptyElement(impl_->reader) == 1 ? XmlEvent::Kind::Empty
                                                                                 : XmlEvent::Kind::Start,
                                name(), {}};
            case XML_READER_TYPE_END_ELEMENT: return XmlEvent{XmlEvent::Kind::End, name(), {}};
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: return XmlEvent{XmlEvent::Kind::Text, {}, value()};
            case XML_READER_TYPE_CDATA: return XmlEvent{XmlEvent::Kind::CData, {}, value()};
            case XML_READER_TYPE_DOCUMENT_TYPE:
                // A DOCTYPE could declare entities; a SAML response never needs one.
                return fail(xml_error("XML parsing error: a DOCTYPE is not allowed in a SAML response"));
            case XML_READER_TYPE_ENTITY_REFERENCE:
                return fail(xml_error("XML parsing error: entity references are not allowed"));
            default: continue;  // comments, processing instructions
        }
    }
}

std::optional<std::string> XmlReader::attribute(std::string_view name) {
    std::optional<std::string> found;
    xmlTextReaderPtr r = impl_->reader;
    for (int rc = xmlTextReaderMoveToFirstAttribute(r); rc == 1; rc = xmlTextReaderMoveToNextAttribute(r)) {
        const xmlChar* n = xmlTextReaderConstName(r);
        if (n == nullptr || std::string_view(reinterpret_cast<const char*>(n)) != name) continue;
        const xmlChar* v = xmlTextReaderConstValue(r);
        found = v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
        break;
    }
    xmlTextReaderMoveToElement(r);
    return found;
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
    return trim(text);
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
