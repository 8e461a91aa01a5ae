// The SAML 2.0 response that ends the identity-provider sign-in: decoding the
// "SAMLResponse" form value, reading it with a pull reader, and checking it.
//
// The reader is tolerant: elements are known by their local name alone, unknown
// elements are skipped whole, signatures are passed over like any other element,
// a document that breaks off gives what was read up to there, and text or
// attributes that cannot be read are left out rather than failing the whole.
// It knows no DTD, resolves no entity beyond the five predefined ones and
// refuses a document that carries a DOCTYPE.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"

namespace vorna::auth {

inline constexpr std::string_view kSamlSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

// One event of the pull reader over a document.
struct XmlEvent {
    enum class Kind { Start, Empty, End, Text, CData, Eof };
    Kind kind = Kind::Eof;
    std::string local_name;  // Start, Empty, End
    std::string text;        // Text, CData
};

// The pull reader. Attributes of the element just delivered are read through
// xml_attribute before the next event is asked for.
class XmlReader {
public:
    static Result<XmlReader> for_text(std::string_view xml);
    XmlReader(XmlReader&&) noexcept;
    XmlReader& operator=(XmlReader&&) noexcept;
    ~XmlReader();

    Result<XmlEvent> next();
    std::optional<std::string> attribute(std::string_view name);

private:
    struct Impl;
    explicit XmlReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using SamlAttributes = std::map<std::string, std::vector<std::string>>;

struct SamlAssertion {
    std::string id;
    std::string issuer;
    std::string name_id;
    std::vector<std::string> audiences;
    std::optional<std::string> name_id_format;
    std::optional<std::string> session_index;
    std::optional<std::string> authn_context_class_ref;
    SamlAttributes attributes;
    DateTime issue_instant{};
    std::optional<DateTime> not_before;
    std::optional<DateTime> not_on_or_after;
    std::optional<DateTime> session_not_on_or_after;
    std::optional<DateTime> authn_instant;

    // Reads the assertion whose start tag the reader has just delivered, through
    // its end tag.
    static Result<SamlAssertion> from_xml(XmlReader& reader);
};

struct SamlResponse {
    std::string id;
    std::string status_code;
    std::optional<std::string> status_message;
    std::string issuer;
    std::optional<std::string> in_response_to;
    std::optional<SamlAssertion> assertion;
    std::optional<std::string> destination;
    DateTime issue_instant{};

    static Result<SamlResponse> from_xml(std::string_view xml);
    // The destination must be the expected one when named; the assertion must lie
    // within its validity window widened by the skew on both sides.
    Status validate(std::string_view expected_destination, std::int64_t clock_skew_seconds) const;
};

Result<SamlResponse> decode_saml_response(std::string_view form_value);

// Reader helpers, each used just after a start tag.
std::optional<std::string> xml_attribute(XmlReader& reader, std::string_view name);
Result<std::string> element_text(XmlReader& reader);
Status skip_element(XmlReader& reader);
Error xml_error(std::string_view message);

}  // namespace vorna::auth
