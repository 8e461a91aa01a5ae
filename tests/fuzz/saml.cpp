// The SAML response from the identity provider: the pull reader's events, the
// response and assertion readers, the checks of a response, the person its claims
// name, and the "SAMLResponse" form value (the same document in base64).
#include <nlohmann/json.hpp>

#include "auth/idp_session.hpp"
#include "auth/saml.hpp"
#include "fuzz.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

using namespace vorna;

void read_events(std::string_view xml) {
    auto reader = auth::XmlReader::for_text(xml);
    if (!reader) return;
    // Each event consumes input, so the events are bounded by the input's size.
    for (std::size_t i = 0; i <= xml.size() + 1; ++i) {
        auto event = reader->next();
        if (!event || event->kind == auth::XmlEvent::Kind::Eof) return;
        if (event->kind == auth::XmlEvent::Kind::Start || event->kind == auth::XmlEvent::Kind::Empty) {
            (void)reader->attribute("ID");
            (void)reader->attribute("Name");
        }
    }
    FUZZ_CHECK(!"the reader delivered more events than the document has bytes");
}

void check_response(const Result<auth::SamlResponse>& response) {
    if (!response) {
        (void)response.error().fmt();
        return;
    }
    for (std::int64_t skew : {0, 300}) {
        auto ok = response->validate("https://vornavdi.example/authentication/saml/acs", skew);
        if (!ok) (void)ok.error().fmt();
    }
    if (response->assertion) {
        const auto& a = *response->assertion;
        auto user = auth::UserInfo::from_claims(a.attributes, a.name_id);
        auto session = auth::IdpSession::make(user, a.not_on_or_after.value_or(DateTime{}));
        // The record is saved as JSON: whatever the claims hold must be writable.
        (void)util::dump_compact(session.to_json());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml = fuzz::as_text(data, size);
    read_events(xml);
    check_response(auth::SamlResponse::from_xml(xml));
    check_response(auth::decode_saml_response(util::base64_encode(xml)));
    return 0;
}
