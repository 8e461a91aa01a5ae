// The API client trusts only the embedded roots plus VORNA_CA_BUNDLE.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "http/browser_client.hpp"
#include "http/root_certs.hpp"
#include "http/tls.hpp"
#include "util/base64.hpp"
#include "util/settings.hpp"
#include "standin.hpp"
#include "vornavdi/client.hpp"

using vorna::Error;
using vorna::Session;
using vorna::vornavdi::ApiClient;

namespace {

// Certificates alive in the process, counted through OpenSSL's per-object data hooks.
std::atomic<long> live_certificates{0};
void certificate_made(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++live_certificates; }
void certificate_freed(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { --live_certificates; }

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vorna::test::Standin::Options signed_by_test_ca;
        signed_by_test_ca.tokens = {"t"};
        ca_signed = vorna::test::Standin::start(signed_by_test_ca).release();
        vorna::test::Standin::Options self;
        self.self_signed = true;
        self.tokens = {"t"};
        self_signed = vorna::test::Standin::start(self).release();
    }
    static void TearDownTestSuite() {
        delete ca_signed;
        delete self_signed;
        unset_bundle();
    }
    void TearDown() override { unset_bundle(); }

    static void unset_bundle() {
        unsetenv("VORNA_CA_BUNDLE");
        vorna::settings::reload();
    }
    static void set_bundle(const std::string& file) {
        setenv("VORNA_CA_BUNDLE", file.c_str(), 1);
        vorna::settings::reload();
    }
    static vorna::Result<vorna::Json> list(const std::string& origin) {
        auto c = ApiClient::make(Session{"t", "u", {}}, origin);
        if (!c) return vorna::fail(c.error());
        return c->request("GET", "/api/v4/item/user/desktops");
    }

    static inline vorna::test::Standin* ca_signed = nullptr;
    static inline vorna::test::Standin* self_signed = nullptr;
};

TEST_F(Tls, UntrustedServersAreRefusedAsNetworkErrors) {
    struct Case {
        const char* name;
        vorna::test::Standin* server;
        bool trust_test_ca;
    } cases[] = {
        {"test CA not trusted", ca_signed, false},
        {"self-signed, no bundle", self_signed, false},
        {"self-signed, test CA trusted", self_signed, true},
    };
    for (const auto& c : cases) {
        if (c.trust_test_ca) set_bundle(vorna::test::shared_ca_dir() + "/ca.pem");
        else unset_bundle();
        auto r = list(c.server->origin());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), Error::Kind::Network) << c.name;
        EXPECT_TRUE(r.error().text().starts_with("Request failed: ")) << r.error().text();
        EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
        EXPECT_TRUE(c.server->log().empty()) << c.name << ": a request got through";
    }
}

TEST_F(Tls, TheBundleNamedByTheEnvironmentIsTrusted) {
    set_bundle(vorna::test::shared_ca_dir() + "/ca.pem");
    auto r = list(ca_signed->origin());
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_TRUE(r->is_array());
}

TEST_F(Tls, AnUnreadableBundleFailsTheClientSetUp) {
    set_bundle(vorna::test::shared_ca_dir() + "/missing.pem");
    auto c = ApiClient::make(Session{"t", "u", {}}, ca_signed->origin());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), Error::Kind::Network);
    EXPECT_TRUE(c.error().text().starts_with("Failed to build HTTP client: ")) << c.error().text();
}

TEST_F(Tls, VerifiedHandshakesLeaveNoCertificateBehind) {
    // Every sign-in client starts without TLS sessions, so each request below is a full
    // handshake that looks the test CA up among the trusted roots.
    set_bundle(vorna::test::shared_ca_dir() + "/ca.pem");
    auto handshake = [] {
        auto client = vorna::http::build_client({});
        ASSERT_TRUE(client) << client.error().fmt();
        vorna::http::HeaderMap headers;
        headers.insert("Authorization", "Bearer t");
        auto r = vorna::http::send_with_retries(*client, "GET", ca_signed->origin() + "/api/v4/item/user/desktops",
                                                headers, nullptr);
        ASSERT_TRUE(r) << r.error().fmt();
    };
    handshake();
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(crypto, nullptr);
    using NewIndex = int (*)(int, long, void*, CRYPTO_EX_new*, CRYPTO_EX_dup*, CRYPTO_EX_free*);
    auto new_index = reinterpret_cast<NewIndex>(dlsym(crypto, "CRYPTO_get_ex_new_index"));
    ASSERT_NE(new_index, nullptr);
    ASSERT_NE(new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, certificate_made, nullptr, certificate_freed), -1);
    for (int i = 0; i < 2; ++i) handshake();
    const long before = live_certificates.load();
    for (int i = 0; i < 8; ++i) handshake();
    EXPECT_LE(live_certificates.load() - before, 0) << "certificates kept after 8 handshakes";
}

// ---- the trusted roots, found by subject -------------------------------------------------

namespace root_certs = vorna::http::root_certs;

struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using Name = std::unique_ptr<X509_NAME, NameFree>;

Name parse_name(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool contains(const std::vector<std::string_view>& found, std::string_view der) {
    return std::find(found.begin(), found.end(), der) != found.end();
}

// The same name written another way that OpenSSL compares as equal: every
// PrintableString value made a UTF8String, and its ASCII letters upper case. The
// lengths stay as they are, so the DER is edited in place.
std::string restyled(std::string der) {
    auto length_at = [&](std::size_t& i) {
        std::size_t len = static_cast<unsigned char>(der[i++]);
        if (len & 0x80) {
            std::size_t n = len & 0x7F;
            len = 0;
            while (n-- > 0) len = (len << 8) | static_cast<unsigned char>(der[i++]);
        }
        return len;
    };
    std::size_t i = 1;  // past the SEQUENCE tag of the Name
    const std::size_t name_length = length_at(i);
    const std::size_t end = i + name_length;
    while (i < end) {  // each RDN: SET { SEQUENCE { OID, value } ... }
        ++i;
        const std::size_t set_length = length_at(i);
        const std::size_t set_end = i + set_length;
        while (i < set_end) {
            ++i;            // SEQUENCE
            length_at(i);
            ++i;            // OID
            i += length_at(i);
            char& tag = der[i++];
            std::size_t len = length_at(i);
            if (tag == 0x13 || tag == 0x0C) {
                tag = 0x0C;
                for (std::size_t k = i; k < i + len; ++k) {
                    if (der[k] >= 'a' && der[k] <= 'z') der[k] = static_cast<char>(der[k] - 'a' + 'A');
                }
            }
            i += len;
        }
    }
    return der;
}

TEST_F(Tls, EveryRootOfTheBuildsBundleIsFoundByItsSubjectWrittenAnyWay) {
    unset_bundle();
    const auto bundle = root_certs::pem_certificates(read_file(VORNA_CA_BUNDLE_FILE));
    ASSERT_GT(bundle.size(), 50u) << VORNA_CA_BUNDLE_FILE;
    std::size_t restyled_differently = 0;
    for (const auto& der : bundle) {
        auto subject = root_certs::subject_of(der);
        ASSERT_TRUE(subject);
        for (const auto& written : {std::string(*subject), restyled(std::string(*subject))}) {
            auto name = parse_name(written);
            ASSERT_NE(name, nullptr);
            auto found = vorna::http::trusted_roots_named(name.get());
            ASSERT_TRUE(found) << found.error().fmt();
            EXPECT_TRUE(contains(*found, der)) << "a root not found by its subject";
        }
        if (restyled(std::string(*subject)) != *subject) ++restyled_differently;
    }
    EXPECT_GT(restyled_differently, bundle.size() / 2);
}

TEST_F(Tls, TheBundleOfTheEnvironmentAddsItsRootsToTheBuiltInOnes) {
    const auto test_ca = root_certs::pem_certificates(read_file(vorna::test::shared_ca_dir() + "/ca.pem"));
    ASSERT_EQ(test_ca.size(), 1u);
    auto name = parse_name(*root_certs::subject_of(test_ca[0]));
    ASSERT_NE(name, nullptr);

    unset_bundle();
    auto found = vorna::http::trusted_roots_named(name.get());
    ASSERT_TRUE(found) << found.error().fmt();
    EXPECT_TRUE(found->empty());

    set_bundle(vorna::test::shared_ca_dir() + "/ca.pem");
    found = vorna::http::trusted_roots_named(name.get());
    ASSERT_TRUE(found) << found.error().fmt();
    EXPECT_EQ(*found, std::vector<std::string_view>{test_ca[0]});
    // The built-in roots are still there beside it.
    const auto bundle = root_certs::pem_certificates(read_file(VORNA_CA_BUNDLE_FILE));
    auto builtin = parse_name(*root_certs::subject_of(bundle.front()));
    found = vorna::http::trusted_roots_named(builtin.get());
    ASSERT_TRUE(found) << found.error().fmt();
    EXPECT_TRUE(contains(*found, bundle.front()));
}

TEST(RootCerts, PemBlocksAreDecodedWhateverTheirLineBreaks) {
    const std::string der = "\x30\x03\x02\x01\x05 certificate bytes";
    const std::string b64 = vorna::util::base64_encode(der);
    const std::string pem = "junk\n-----BEGIN CERTIFICATE-----\r\n" + b64.substr(0, 10) + "\r\n  " + b64.substr(10, 7) +
                            "\t\n" + b64.substr(17) + "\n-----END CERTIFICATE-----\n" +
                            "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n" +
                            "-----BEGIN CERTIFICATE-----\n" + b64 + "-----END CERTIFICATE-----";
    EXPECT_EQ(root_certs::pem_certificates(pem), (std::vector<std::string>{der, der}));
}

TEST(RootCerts, TheTableGivesBackItsRecordsAndStopsAtATruncatedOne) {
    std::string table;
    root_certs::append_record(table, {0x01020304u, "first"});
    root_certs::append_record(table, {0xA0B0C0D0u, std::string_view("\0second", 7)});
    root_certs::append_record(table, {7, "third"});
    table.pop_back();
    std::string_view rest = table;
    auto a = root_certs::next_record(rest);
    auto b = root_certs::next_record(rest);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->subject_hash, 0x01020304u);
    EXPECT_EQ(a->der, "first");
    EXPECT_EQ(b->subject_hash, 0xA0B0C0D0u);
    EXPECT_EQ(b->der, std::string_view("\0second", 7));
    EXPECT_FALSE(root_certs::next_record(rest));
}

}  // namespace
