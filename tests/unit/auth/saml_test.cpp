/*
 * Checks how a SAML response is decoded, read and validated, and what user and session records
 * look like. Most tests hand XML straight to SamlResponse::from_xml, either a complete document
 * from response_xml() or a small literal that isolates one rule of a deliberately lenient reader.
 * The decoding test puts Base64 and UTF-8 handling in front of that reader, and the validation
 * test judges destination and time window against bounds written relative to the current clock.
 * The last tests leave XML aside and go from a map of claims to UserInfo and on to the JSON of an
 * IdpSession.
 */
#include "auth/saml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/idp_session.hpp"
#include "util/settings.hpp"
#include "util/base64.hpp"

namespace vorna::auth {
namespace {

using std::chrono::seconds;

// Both the Destination that response_xml() writes and the address that validate() is asked to
// expect.
const std::string kAcs = "https://platform.example/authentication/saml/acs";

// Writes the time `offset` away from now. The clock is read at each call, so a bound made here
// ages while the test runs.
std::string at(seconds offset) { return types::format_datetime(types::now_utc() + offset); }

// A complete response; `p` and `a` are the protocol and assertion prefixes ("" for none).
std::string response_xml(const std::string& p, const std::string& a) {
    // P and A put the prefix before a name: "samlp" and "Response" give samlp:Response, and an
    // empty prefix gives plain Response.
    auto P = [&](const std::string& n) { return p.empty() ? n : p + ":" + n; };
    auto A = [&](const std::string& n) { return a.empty() ? n : a + ":" + n; };
    // Without a prefix no namespace is declared at all, so the reader can find these elements only
    // by their local names.
    std::string pdecl = p.empty() ? "" : " xmlns:" + p + "=\"urn:oasis:names:tc:SAML:2.0:protocol\"";
    std::string adecl = a.empty() ? "" : " xmlns:" + a + "=\"urn:oasis:names:tc:SAML:2.0:assertion\"";
    // Several parts are traps for the reader: blanks around the first Issuer, an Audience of
    // blanks only, a Signature between the assertion's Issuer and Subject, a NotOnOrAfter on
    // SubjectConfirmationData that is not the one of Conditions, and a value in a CDATA section.
    // The tests compare against these literals, and DocumentsCutOffGiveWhatWasRead also depends on
    // the order of the elements.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + P("Response") + pdecl + adecl +
           " ID=\"_r1\" InResponseTo=\"req-7\" Destination=\"" + kAcs + "\" IssueInstant=\"2026-03-01T10:00:00Z\">" +
           "<" + A("Issuer") + "> https://sts.example/tenant/ </" + A("Issuer") + ">" +
           "<" + P("Status") + "><" + P("StatusCode") + " Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></" +
           P("Status") + ">" +
           "<" + A("Assertion") + " ID=\"_a1\" IssueInstant=\"2026-03-01T10:00:01Z\">" +
           "<" + A("Issuer") + ">https://sts.example/tenant/</" + A("Issuer") + ">" +
           "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo><Reference URI=\"#_a1\"/>" +
           "</SignedInfo><SignatureValue>abc=</SignatureValue></Signature>" +
           "<" + A("Subject") + "><" + A("NameID") + " Format=\"urn:fmt:email\">alice@nordel.example</" + A("NameID") +
           "><" + A("SubjectConfirmation") + "><" + A("SubjectConfirmationData") + " NotOnOrAfter=\"x\"/></" +
           A("SubjectConfirmation") + "></" + A("Subject") + ">" +
           "<" + A("Conditions") + " NotBefore=\"" + at(seconds(-60)) + "\" NotOnOrAfter=\"" + at(seconds(3600)) +
           "\"><" + A("AudienceRestriction") + "><" + A("Audience") + ">vornavdi</" + A("Audience") + "><" +
           A("Audience") + ">  </" + A("Audience") + "><" + A("Audience") + ">spn:x</" + A("Audience") + "></" +
           A("AudienceRestriction") + "></" + A("Conditions") + ">" +
           "<" + A("AttributeStatement") + ">" +
           "<" + A("Attribute") + " Name=\"mail\"><" + A("AttributeValue") + ">a&amp;b@x</" + A("AttributeValue") +
           "><" + A("AttributeValue") + "><![CDATA[<cdata>]]></" + A("AttributeValue") + "></" + A("Attribute") + ">" +
           "</" + A("AttributeStatement") + ">" +
           "<" + A("AuthnStatement") + " AuthnInstant=\"2026-03-01T09:59:00Z\" SessionIndex=\"_s1\" " +
           "SessionNotOnOrAfter=\"2026-03-01T18:00:00.5Z\"><" + A("AuthnContext") + "><" + A("AuthnContextClassRef") +
           ">urn:password</" + A("AuthnContextClassRef") + "></" + A("AuthnContext") + "></" + A("AuthnStatement") +
           ">" + "</" + A("Assertion") + "></" + P("Response") + ">";
}

// Reads the same document under the usual prefixes, under arbitrary ones and under none, and
// expects the same fields each time.
TEST(SamlReader, PrefixesDoNotMatter) {
    for (auto [p, a] : {std::pair{"samlp", "saml"}, std::pair{"x", "y"}, std::pair{"", ""}}) {
        auto r = SamlResponse::from_xml(response_xml(p, a));
        // The streamed r.error() is evaluated only when the assertion fails, so it is not called
        // on a successful result.
        ASSERT_TRUE(r.has_value()) << p << ": " << r.error().fmt();
        EXPECT_EQ(r->id, "_r1");
        EXPECT_EQ(r->status_code, kSamlSuccess);
        // The document has blanks around this text; they are trimmed.
        EXPECT_EQ(r->issuer, "https://sts.example/tenant/");
        EXPECT_EQ(r->in_response_to, "req-7");
        EXPECT_EQ(r->destination, kAcs);
        // The same instant in another spelling: "Z" is written back as +00:00.
        EXPECT_EQ(types::format_datetime(r->issue_instant), "2026-03-01T10:00:00+00:00");
        ASSERT_TRUE(r->assertion.has_value());
        const auto& as = *r->assertion;
        EXPECT_EQ(as.id, "_a1");
        EXPECT_EQ(as.issuer, "https://sts.example/tenant/");
        EXPECT_EQ(as.name_id, "alice@nordel.example");
        EXPECT_EQ(as.name_id_format, "urn:fmt:email");
        // The Audience made of blanks is dropped, so two of the three remain.
        EXPECT_EQ(as.audiences, (std::vector<std::string>{"vornavdi", "spn:x"}));
        EXPECT_EQ(as.session_index, "_s1");
        EXPECT_EQ(as.authn_context_class_ref, "urn:password");
        // The reference &amp; is resolved, while the CDATA content is taken literally, angle
        // brackets included.
        EXPECT_EQ(as.attributes.at("mail"), (std::vector<std::string>{"a&b@x", "<cdata>"}));
        ASSERT_TRUE(as.session_not_on_or_after.has_value());
        // The fraction .5 is written back with six digits, as .500000.
        EXPECT_EQ(types::format_datetime(*as.session_not_on_or_after), "2026-03-01T18:00:00.500000+00:00");
        EXPECT_EQ(types::format_datetime(*as.authn_instant), "2026-03-01T09:59:00+00:00");
        // Only presence is checked for these two, because response_xml() derives them from the
        // current time.
        EXPECT_TRUE(as.not_before.has_value());
        EXPECT_TRUE(as.not_on_or_after.has_value());
    }
}

// Shows which StatusCode counts when there are several, nested or empty ones, and which kind of
// error follows. Text that is no success code gives SamlRejected, while having no code at all
// gives SamlParse.
TEST(SamlReader, StatusRules) {
    // Leaves the Response open: each case adds its Status, and the loop adds the end tag.
    const std::string head = R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="_r">)";
    struct Case {
        std::string status;
        std::string error;  // empty: success
        Error::Kind kind = Error::Kind::SamlRejected;
    } cases[] = {
        // A Responder code with a nested second-level code: the top-level one is read.
        {R"(<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Responder"><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:StatusCode><samlp:StatusMessage>AADSTS50105</samlp:StatusMessage></samlp:Status>)",
         "SAML authentication failed with status: urn:oasis:names:tc:SAML:2.0:status:Responder"},
        // Two empty-element codes: the second one counts.
        {R"(<samlp:Status><samlp:StatusCode Value="urn:bad"/><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>)",
         ""},
        {R"(<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/><samlp:StatusCode Value="urn:bad"/></samlp:Status>)",
         "SAML authentication failed with status: urn:bad"},
        // An empty tag without Value clears the code.
        {R"(<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/><samlp:StatusCode/></samlp:Status>)",
         "SAML Response missing StatusCode", Error::Kind::SamlParse},
        // A code nested in another element inside Status still counts.
        {R"(<samlp:Status><wrap><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></wrap></samlp:Status>)",
         ""},
        {"", "SAML Response missing StatusCode", Error::Kind::SamlParse},
        {"<samlp:Status/>", "SAML Response missing StatusCode", Error::Kind::SamlParse},
        {R"(<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success "/></samlp:Status>)",
         "SAML authentication failed with status: urn:oasis:names:tc:SAML:2.0:status:Success "},
    };
    for (const auto& k : cases) {
        auto r = SamlResponse::from_xml(head + k.status + "</samlp:Response>");
        if (k.error.empty()) {
            EXPECT_TRUE(r.has_value()) << k.status << ": " << r.error().fmt();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << k.status;
        EXPECT_EQ(r.error().kind(), k.kind) << k.status;
        // The whole message is compared, including the blank at the end of the last case:
        // attribute values are not trimmed, so "Success " is not a success.
        EXPECT_EQ(r.error().fmt(), k.error);
    }
    auto msg = SamlResponse::from_xml(head +
                                      R"(<samlp:Status><samlp:StatusMessage>first</samlp:StatusMessage><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/><samlp:StatusMessage> second </samlp:StatusMessage></samlp:Status></samlp:Response>)");
    ASSERT_TRUE(msg.has_value());
    // The later StatusMessage replaces the earlier one, and its surrounding blanks are trimmed.
    EXPECT_EQ(msg->status_message, "second");
    EXPECT_FALSE(msg->assertion.has_value()) << "a missing assertion is not a reading error";
}

TEST(SamlReader, MissingIdAndUnreadableDocuments) {
    // A valid status, so that in the documents that carry it the ID is the only thing amiss.
    const std::string ok_status =
        R"(<Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status>)";
    // Text that is no XML, an empty document, another root and a Response below the root all end
    // in the same message as a missing ID. The reader reports what it failed to find, not why.
    for (std::string doc : {"<Response>" + ok_status + "</Response>", "<Response ID=\"\">" + ok_status + "</Response>",
                            std::string("<Other ID=\"x\"/>"), std::string("<a><Response/></a>"),
                            // Attributes are found by their whole name, prefix included.
                            "<p:Response xmlns:p=\"urn:p\" p:ID=\"x\">" + ok_status + "</p:Response>",
                            // A reference that cannot be resolved gives an empty value.
                            "<Response ID=\"x&bogus;\">" + ok_status + "</Response>",
                            std::string("not xml at all"), std::string("<Respo"), std::string("")}) {
        auto r = SamlResponse::from_xml(doc);
        ASSERT_FALSE(r.has_value()) << doc;
        EXPECT_TRUE(r.error().is(Error::Kind::SamlParse));
        EXPECT_EQ(r.error().fmt(), "SAML Response missing ID attribute") << doc;
    }
    // A response without its parts.
    auto bare = SamlResponse::from_xml(R"(<Response ID="r"/>)");
    // With the ID present the next complaint is the status, so the ID is checked first.
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().fmt(), "SAML Response missing StatusCode");
    // Only markup that no reading can make sense of is an error.
    for (std::string doc : {"<Response ID=\"x\">< Status>" + ok_status + "</Response>",
                            "<Response ID=\"x\"><!ELEMENT Status ANY>" + ok_status + "</Response>",
                            "1 <2 <Response ID=\"x\">" + ok_status + "</Response>",
                            "<Response ID=\"x\">\xff" + ok_status + "</Response>"}) {
        // Plain text before the root is passed over, as "not xml at all" showed, but a "<"
        // followed by a blank or a digit, a declaration inside the root, and a byte that is not
        // UTF-8 each stop the reading.
        auto r = SamlResponse::from_xml(doc);
        ASSERT_FALSE(r.has_value()) << doc;
        EXPECT_TRUE(r.error().is(Error::Kind::SamlParse)) << doc;
        EXPECT_TRUE(r.error().fmt().starts_with("XML parsing error: ")) << r.error().fmt();
    }
}

// A document that ends early is no error once the ID and the status have been read; both come
// before the assertion in response_xml(), so each cut below keeps them.
TEST(SamlReader, DocumentsCutOffGiveWhatWasRead) {
    const std::string full = response_xml("samlp", "saml");
    // Cut inside the assertion: in the middle of a text, of a tag, of an attribute
    // value, of a comment and of a CDATA section. The fields read so far remain.
    struct Cut {
        std::string after;  // the document ends after this text (its first occurrence)
        // What the assertion should hold after the cut. Text broken off in the middle is kept as
        // far as it goes ("alice@nor"), whereas a tag broken off in the middle contributes
        // nothing.
        std::string name_id;
        // At most 2, because the blank Audience of the full document is not counted.
        std::size_t audiences;
        bool attributes;
    } cuts[] = {
        {"<saml:NameID Format=\"urn:fmt:email\">alice@nor", "alice@nor", 0, false},
        {"<saml:NameID Form", "", 0, false},
        {"</saml:Subject><saml:Condi", "alice@nordel.example", 0, false},
        {"<saml:Audience>vornavdi</saml:Audience><saml:Aud", "alice@nordel.example", 1, false},
        {"<saml:Conditions NotBefore=\"20", "alice@nordel.example", 0, false},
        {"a&amp;b@x</saml:AttributeValue><saml:AttributeValue><![CDATA[<cd", "alice@nordel.example", 2, true},
        {"</saml:AttributeStatement>", "alice@nordel.example", 2, true},
    };
    for (const auto& c : cuts) {
        // A position here, hiding the function at() inside the loop. The marker that ends in
        // NotBefore="20 relies on the current year beginning with those digits.
        auto at = full.find(c.after);
        // Guards the cut: npos plus the marker's length would wrap round to a small number and cut
        // the document near its start.
        ASSERT_NE(at, std::string::npos) << c.after;
        std::string doc = full.substr(0, at + c.after.size());
        // The unclosed comment is appended directly to the cut, even in the middle of a tag or an
        // attribute value, and must not change what was read.
        for (std::string tail : {"", "<!-- a comment never clos"}) {
            auto r = SamlResponse::from_xml(doc + tail);
            ASSERT_TRUE(r.has_value()) << c.after << ": " << r.error().fmt();
            ASSERT_TRUE(r->assertion.has_value()) << c.after;
            EXPECT_EQ(r->assertion->id, "_a1");
            EXPECT_EQ(r->assertion->name_id, c.name_id) << c.after;
            EXPECT_EQ(r->assertion->audiences.size(), c.audiences) << c.after;
            // True once one value of "mail" is complete, although the end tag of its Attribute
            // never comes.
            EXPECT_EQ(r->assertion->attributes.contains("mail"), c.attributes) << c.after;
            // AuthnStatement stands behind all the cuts, so its session index is never reached.
            EXPECT_FALSE(r->assertion->session_index.has_value());
        }
    }
    // Whatever follows the response is never read.
    for (std::string tail : {"<junk/>more", "</Response></Other>", "< not a tag", "<!DOCTYPE x>", "<![CDATA[x"}) {
        // A DOCTYPE or a stray "<" is refused inside or before the response, yet passes here:
        // reading stops at the end tag of Response.
        auto r = SamlResponse::from_xml(full + tail);
        ASSERT_TRUE(r.has_value()) << tail << ": " << r.error().fmt();
        EXPECT_EQ(r->assertion->session_index, "_s1");
    }
}

// References to unknown names, and to numbers that are no XML characters (0, 1 and the surrogate
// D800), cost only the value or the piece of text they stand in, never the document.
TEST(SamlReader, ReferencesAndAttributesThatCannotBeRead) {
    auto r = SamlResponse::from_xml(
        // Malformed attributes are passed over; of two attributes of one name the
        // first counts; an unresolvable reference empties its attribute's value.
        R"(<Response bad ID="r" a=b Destination = 'https://acs.example/' ID="second" InResponseTo="&#0;">)"
        R"(<Issuer>iss&bogus;uer</Issuer><Issuer>second</Issuer>)"
        R"(<Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status>)"
        R"(<Assertion ID="a"><Subject><NameID Format="&nope;">na<!-- -->me&#xD800;</NameID></Subject>)"
        R"(<AttributeStatement><Attribute Name="n" Name="other"><AttributeValue>&#x41;&lt;</AttributeValue>)"
        R"(<AttributeValue>&#1;</AttributeValue><AttributeValue>x</AttributeValue></Attribute></AttributeStatement>)"
        R"(</Assertion></Response>)");
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    // The first ID wins over "second", and the malformed `bad` and `a=b` around it do no harm.
    EXPECT_EQ(r->id, "r");
    // Blanks around the equals sign and single quotes are accepted.
    EXPECT_EQ(r->destination, "https://acs.example/");
    EXPECT_EQ(r->in_response_to, "");
    // The first Issuer would win if it could be read, as AssertionPlacementAndAttributes shows;
    // here it leaves nothing behind, so the second takes its place.
    EXPECT_EQ(r->issuer, "second") << "a text whose reference cannot be resolved is left out";
    ASSERT_TRUE(r->assertion.has_value());
    EXPECT_EQ(r->assertion->name_id_format, "");
    // The comment splits the text in two. The second piece, "me" with its bad reference, is
    // dropped as a whole, not just the reference.
    EXPECT_EQ(r->assertion->name_id, "na") << "the piece after the comment is left out";
    // &#x41; is "A". The value that holds only &#1; turns empty but keeps its place in the list,
    // unlike the Issuer text, which is skipped.
    EXPECT_EQ(r->assertion->attributes, (SamlAttributes{{"n", {"A<", "", "x"}}}));
}

// Reading depends on the names of the opening tags and of the expected end tag, not on every pair
// matching up.
TEST(SamlReader, EndTagsNeedNotMatch) {
    // A Status that is never closed, an end tag of another name: reading goes on.
    auto r = SamlResponse::from_xml(
        R"(<Response ID="r"><Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Stat>)"
        R"(<Assertion ID="a"><Subject><NameID>n</Wrong></Subject></Assertion></Response>)");
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->status_code, kSamlSuccess);
    // </Stat> does not close Status, so the Assertion is swallowed as part of it. The code had
    // been read by then, hence a success without an assertion.
    EXPECT_FALSE(r->assertion.has_value()) << "the unclosed Status reads on to the end";
    // The same document with Status closed properly: now the Assertion is found, and the wrong end
    // tag after NameID does not cost its text.
    auto named = SamlResponse::from_xml(
        R"(<Response ID="r"><Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status>)"
        R"(<Assertion ID="a"><Subject><NameID>n</Wrong></Subject></Assertion></Response>)");
    ASSERT_TRUE(named.has_value()) << named.error().fmt();
    ASSERT_TRUE(named->assertion.has_value());
    EXPECT_EQ(named->assertion->name_id, "n");
}

// A document type declaration is refused outright, whether its entities are internal, external or
// it only points to an external DTD.
TEST(SamlReader, RefusesDoctypeAndNeverExpandsEntities) {
    const std::string docs[] = {
        // Internal entities (the start of an expansion bomb).
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
        R"(<Response ID="x"><Issuer>&b;</Issuer><Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status></Response>)",
        // An external entity that would read a local file.
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY ext SYSTEM "file:///etc/hostname">]>)"
        R"(<Response ID="x"><Issuer>&ext;</Issuer><Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status></Response>)",
        // An external DTD.
        R"(<?xml version="1.0"?><!DOCTYPE Response SYSTEM "http://127.0.0.1:9/x.dtd"><Response ID="x"/>)",
    };
    for (const auto& doc : docs) {
        auto r = SamlResponse::from_xml(doc);
        ASSERT_FALSE(r.has_value()) << doc;
        EXPECT_TRUE(r.error().is(Error::Kind::SamlParse));
        EXPECT_TRUE(r.error().fmt().starts_with("XML parsing error: ")) << r.error().fmt();
        // The message has to name the DOCTYPE, which ties the refusal to the declaration itself.
        // An unknown entity alone would not do it, since such a reference is merely left out.
        EXPECT_NE(r.error().fmt().find("DOCTYPE"), std::string::npos) << r.error().fmt();
    }
    // Character references and the predefined entities are resolved, in text and attributes.
    auto r = SamlResponse::from_xml(
        R"(<Response ID="&#95;x&amp;y"><Issuer>&lt;i&#x3E;</Issuer><Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status></Response>)");
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    // &#95; is an underscore and &#x3E; below is ">", so decimal and hexadecimal forms are both
    // covered.
    EXPECT_EQ(r->id, "_x&y");
    EXPECT_EQ(r->issuer, "<i>");
}

TEST(SamlReader, AssertionPlacementAndAttributes) {
    const std::string status =
        R"(<Status><StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></Status>)";
    // Holds three assertions, the first of them two levels down in other elements, with repeated,
    // nameless and nested attribute parts inside it.
    auto r = SamlResponse::from_xml(
        "<Response ID=\"x\"><Issuer>first</Issuer><Issuer>second</Issuer>" + status +
        "<Wrapper><Inner><Assertion ID=\"wrapped\"><Subject><NameID>n1</NameID></Subject>"
        "<AttributeStatement>"
        "<Attribute Name=\"dup\"><AttributeValue>old</AttributeValue></Attribute>"
        "<Attribute Name=\"dup\"><AttributeValue>new</AttributeValue><AttributeValue></AttributeValue>"
        "<AttributeValue/><Extra><AttributeValue>hidden</AttributeValue></Extra></Attribute>"
        "<Attribute><AttributeValue>nameless</AttributeValue></Attribute>"
        "<Attribute Name=\"\"><AttributeValue>empty name</AttributeValue></Attribute>"
        "</AttributeStatement><Conditions/></Assertion></Inner><Assertion ID=\"sibling\"/></Wrapper>"
        "<Assertion ID=\"second\"><Subject><NameID>n2</NameID></Subject></Assertion></Response>");
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    // With two readable texts the first Issuer counts, the opposite of StatusMessage, where the
    // last one does.
    EXPECT_EQ(r->issuer, "first");
    ASSERT_TRUE(r->assertion.has_value());
    // The first Assertion in document order is taken at whatever depth it stands; "sibling" and
    // "second" are ignored.
    EXPECT_EQ(r->assertion->id, "wrapped");
    EXPECT_EQ(r->assertion->name_id, "n1");
    // The second "dup" replaces the first instead of adding to it. Its list is "new" and the empty
    // string from the element with start and end tags; the self-closing AttributeValue and the one
    // inside Extra add nothing. Attributes with no name or an empty one are dropped.
    EXPECT_EQ(r->assertion->attributes, (SamlAttributes{{"dup", {"new", ""}}}));
    EXPECT_FALSE(r->assertion->not_before.has_value());
    EXPECT_FALSE(r->assertion->not_on_or_after.has_value());
    // Passes even with a tolerance of 0 seconds. The response has no Destination either, so
    // neither check has anything to compare.
    EXPECT_TRUE(r->validate(kAcs, 0).has_value()) << "no bounds: always inside the window";
}

TEST(SamlDecode, Base64AndUtf8) {
    std::string xml = response_xml("samlp", "saml");
    std::string b64 = util::base64_encode(xml);
    std::string wrapped;
    // Breaks the text into lines of 64 characters with CRLF and an indent. Characters outside the
    // Base64 alphabet, like the tab and "!" added below, are skipped by the decoder.
    for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n  ";
    auto r = decode_saml_response(wrapped + "\t!");
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->id, "_r1");

    // The 12 bytes encode to 16 characters without padding. Cutting them to 14 leaves a last group
    // of two, which would need "==" to be complete.
    auto unpadded = decode_saml_response(util::base64_encode("<Response/>x").substr(0, 14));
    ASSERT_FALSE(unpadded.has_value());
    EXPECT_TRUE(unpadded.error().is(Error::Kind::SamlParse));
    EXPECT_TRUE(unpadded.error().fmt().starts_with("Failed to base64-decode SAMLResponse: ")) << unpadded.error().fmt();
    // Data after a padding character is refused as well.
    auto bad_padding = decode_saml_response("QQ=A");
    EXPECT_TRUE(bad_padding.error().fmt().starts_with("Failed to base64-decode SAMLResponse: "));

    // 0xE9 is a letter in Latin-1, but in UTF-8 it opens a longer sequence that the following
    // quote cannot continue. This fails with a message of its own, before any XML is read.
    auto latin1 = decode_saml_response(util::base64_encode("<Response ID=\"\xe9\"/>"));
    ASSERT_FALSE(latin1.has_value());
    EXPECT_TRUE(latin1.error().fmt().starts_with("SAMLResponse is not valid UTF-8: ")) << latin1.error().fmt();
}

TEST(SamlValidate, DestinationAndWindow) {
    // Builds the smallest response that validate() can judge. `destination_attr` needs its leading
    // blank because it is joined directly to the ID attribute.
    auto with = [](const std::string& destination_attr, const std::string& conditions) {
        std::string xml = "<Response ID=\"x\"" + destination_attr +
                          "><Status><StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></Status>" +
                          "<Assertion ID=\"a\">" + conditions + "</Assertion></Response>";
        auto r = SamlResponse::from_xml(xml);
        // An EXPECT, because the fatal ASSERT macros work only in functions that return void.
        EXPECT_TRUE(r.has_value()) << xml;
        return std::move(*r);
    };
    // Addresses are compared as exact strings, so a single slash at the end is a mismatch.
    auto mismatch = with(" Destination=\"" + kAcs + "/\"", "").validate(kAcs, 300);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_TRUE(mismatch.error().is(Error::Kind::SamlRejected));
    EXPECT_EQ(mismatch.error().fmt(),
              "SAML Response destination mismatch: expected '" + kAcs + "', got '" + kAcs + "/'");
    // A missing Destination and an empty one are both accepted: the comparison applies only to a
    // value that is there.
    EXPECT_TRUE(with("", "").validate(kAcs, 300).has_value());
    EXPECT_TRUE(with(" Destination=\"\"", "").validate(kAcs, 300).has_value());

    // With a tolerance of 300 seconds, an end 299 seconds ago still has one second left, while an
    // end 300 seconds ago is over, because the bound itself lies outside the window. A start 300
    // seconds ahead is just allowed, and one 330 ahead is not. The 299 case holds only if it is
    // judged within about a second of being built. A bound that is empty or cannot be read counts
    // as no bound.
    struct Case {
        std::string conditions;
        bool valid;
    } cases[] = {
        {"<Conditions NotOnOrAfter=\"" + at(seconds(-299)) + "\"></Conditions>", true},
        {"<Conditions NotOnOrAfter=\"" + at(seconds(-300)) + "\"></Conditions>", false},
        {"<Conditions NotBefore=\"" + at(seconds(300)) + "\"></Conditions>", true},
        {"<Conditions NotBefore=\"" + at(seconds(330)) + "\"></Conditions>", false},
        {"<Conditions NotBefore=\"garbage\" NotOnOrAfter=\"\"></Conditions>", true},
        {"<Conditions NotOnOrAfter=\"2000-01-01T00:00:00Z\"/>", true},  // empty tag: not read
    };
    for (const auto& k : cases) {
        // No Destination is given, so the window alone decides the outcome.
        auto v = with("", k.conditions).validate(kAcs, 300);
        EXPECT_EQ(v.has_value(), k.valid) << k.conditions;
        // One message serves both ends of the window, too early and too late.
        if (!k.valid) EXPECT_EQ(v.error().fmt(), "SAML Assertion has expired or is not yet valid");
    }
}

// Each field of UserInfo is taken from the first of several claim names that has a non-empty
// value.
TEST(UserInfoClaims, CandidatesInOrder) {
    const std::string P = settings::claims_prefix();
    auto minimal = UserInfo::from_claims({{P + "name", {"Alice S"}}, {P + "emailaddress", {"a@x"}}}, "nameid@x");
    // No claim names a user here, so the NameID passed as second argument is used.
    EXPECT_EQ(minimal.username, "nameid@x");
    EXPECT_EQ(minimal.display_name, "Alice S");
    EXPECT_EQ(minimal.email, "a@x");
    auto j = minimal.to_json();
    // Claims that were not sent appear in the JSON as null instead of being left out.
    for (const char* k : {"given_name", "family_name", "organization", "role"}) EXPECT_TRUE(j[k].is_null()) << k;
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The order of the keys is part of what is checked, so the JSON type has to keep insertion
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "display_name", "email", "given_name", "family_name",
                                              "organization", "role", "saml_attributes"}));
    EXPECT_EQ(j["saml_attributes"][P + "name"], nlohmann::ordered_json::array({"Alice S"}));

    // An empty value is skipped within one claim too: "real@x" is the second in its list.
    auto upn = UserInfo::from_claims({{P + "userPrincipalName", {"", "real@x"}}}, "n");
    EXPECT_EQ(upn.username, "real@x");
    // The prefixed claim has only empty values, so the search moves on to the bare "upn". "Upn"
    // does not count, as claim names are matched by exact case.
    auto skipped = UserInfo::from_claims({{P + "upn", {"", ""}}, {"upn", {"plain@x"}}, {"Upn", {"wrong"}}}, "n");
    EXPECT_EQ(skipped.username, "plain@x");
    // With no usable claim and an empty NameID the fields end up as empty strings; nothing fails.
    auto nothing = UserInfo::from_claims({{"Upn", {"wrong"}}}, "");
    EXPECT_EQ(nothing.username, "");
    EXPECT_EQ(nothing.display_name, "");
    EXPECT_EQ(nothing.email, "");
    // The short names work without the prefix. "sn" ranks before "surname", so the family name is
    // F and not "later".
    auto full = UserInfo::from_claims({{"givenName", {"G"}}, {"sn", {"F"}}, {"surname", {"later"}}, {"o", {"Org"}},
                                       {"title", {"T"}}, {"mail", {"m@x"}}, {"cn", {"CN"}}},
                                      "n");
    EXPECT_EQ(full.given_name, "G");
    EXPECT_EQ(full.family_name, "F");
    EXPECT_EQ(full.organization, "Org");
    EXPECT_EQ(full.role, "T");
    EXPECT_EQ(full.email, "m@x");
    EXPECT_EQ(full.display_name, "CN");
}

TEST(IdpSessionRecord, JsonShapeAndFreshIds) {
    auto expires = types::now_utc() + seconds(3600);
    // Two sessions from identical input, so a difference in the id can only come from make()
    // itself.
    auto a = IdpSession::make(UserInfo::from_claims({}, "u@x"), expires);
    auto b = IdpSession::make(UserInfo::from_claims({}, "u@x"), expires);
    EXPECT_NE(a.session_id, b.session_id);
    // The text form of a version 4 UUID: 32 hexadecimal digits in groups of 8-4-4-4-12 with four
    // hyphens. Index 14 opens the third group and holds the version, and index 19 opens the fourth
    // and holds the variant, one of 8, 9, a or b.
    EXPECT_EQ(a.session_id.size(), 36u);
    EXPECT_EQ(a.session_id[14], '4');
    EXPECT_NE(std::string("89ab").find(a.session_id[19]), std::string::npos);
    // Hexadecimal digits must be in lower case.
    EXPECT_EQ(a.session_id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    auto j = a.to_json();
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"user_info", "expires_at", "session_id", "access_token", "refresh_token",
                                              "cookies", "attributes", "created_at", "last_refreshed_at"}));
    // Tokens that were never set are written as null, while cookies and attributes are written as
    // empty objects, so all nine keys are present even in a fresh session.
    EXPECT_TRUE(j["access_token"].is_null());
    EXPECT_TRUE(j["refresh_token"].is_null());
    EXPECT_TRUE(j["last_refreshed_at"].is_null());
    EXPECT_EQ(j["cookies"], nlohmann::ordered_json::object());
    EXPECT_EQ(j["attributes"], nlohmann::ordered_json::object());
    EXPECT_EQ(j["expires_at"], types::format_datetime(expires));
}

}  // namespace
}  // namespace vorna::auth
