// The API client trusts only the embedded roots plus VORNA_CA_BUNDLE.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "http/browser_client.hpp"
#include "util/settings.hpp"
#include "standin.hpp"
#include "vornavdi/client.hpp"

using vorna::Error;
using vorna::Session;
using vorna::vornavdi::ApiClient;

namespace {

// Certificates alive in the process, counted through OpenSSL's per-object data hooks.
std::atomic<long> live_certificates{0};
// OpenSSL runs these hooks on whichever thread creates or frees a certificate, so the counter is
// atomic. Counting starts at registration, but the free hook also runs for older certificates, so
// the total can drop below zero.
void certificate_made(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++live_certificates; }
void certificate_freed(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { --live_certificates; }

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vorna::test::Standin::Options signed_by_test_ca;
        signed_by_test_ca.tokens = {"t"};
        // release() gives up the smart pointer's ownership; TearDownTestSuite deletes the server.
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
        // The settings must be reloaded after the environment changes, or the client could still
        // be built from the earlier value.
        vorna::settings::reload();
    }
    static void set_bundle(const std::string& file) {
        setenv("VORNA_CA_BUNDLE", file.c_str(), 1);
        vorna::settings::reload();
    }
    // Failures from building the client and from the request come back through the same Result, so
    // callers tell them apart by the error text.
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
        // The bundle is set or cleared for each case, so no case depends on the one before it.
        // Trusting the test CA must not help the self-signed server, which that CA did not sign.
        if (c.trust_test_ca) set_bundle(vorna::test::shared_ca_dir() + "/ca.pem");
        else unset_bundle();
        auto r = list(c.server->origin());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), Error::Kind::Network) << c.name;
        EXPECT_TRUE(r.error().text().starts_with("Request failed: ")) << r.error().text();
        EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
        // An empty log shows that the connection ended before any HTTP request, and with it the
        // bearer token, reached the server.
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
    // The failure must come from make() itself, before any request is sent.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), Error::Kind::Network);
    EXPECT_TRUE(c.error().text().starts_with("Failed to build HTTP client: ")) << c.error().text();
}

TEST_F(Tls, VerifiedHandshakesLeaveNoCertificateBehind) {
    // Every sign-in client starts without TLS sessions, so each request below is a full
    // handshake that looks the test CA up among the trusted roots.
    set_bundle(vorna::test::shared_ca_dir() + "/ca.pem");
    // A failed ASSERT inside the lambda returns from the lambda alone, not from the test.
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
    // RTLD_NOLOAD yields a handle only if the library is already loaded, hence the handshake
    // first. The hooks must go into the copy in use.
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(crypto, nullptr);
    using NewIndex = int (*)(int, long, void*, CRYPTO_EX_new*, CRYPTO_EX_dup*, CRYPTO_EX_free*);
    auto new_index = reinterpret_cast<NewIndex>(dlsym(crypto, "CRYPTO_get_ex_new_index"));
    ASSERT_NE(new_index, nullptr);
    ASSERT_NE(new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, certificate_made, nullptr, certificate_freed), -1);
    // Two handshakes with the hooks in place let one-time allocations settle before the baseline
    // is taken.
    for (int i = 0; i < 2; ++i) handshake();
    const long before = live_certificates.load();
    for (int i = 0; i < 8; ++i) handshake();
    // One certificate kept per handshake would give a difference of 8. A negative difference is
    // fine, as older certificates may be freed meanwhile.
    EXPECT_LE(live_certificates.load() - before, 0) << "certificates kept after 8 handshakes";
}

}  // namespace
