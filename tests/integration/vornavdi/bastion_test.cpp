/*
 * Checks the calls for reaching a desktop from outside: its bastion entry, the ssh command built
 * from that entry, the viewer file and the VPN configuration. A write to the entry is a round of
 * three requests, which read it, send the changed version and read it again, so the scripted
 * answers have to be queued in that order. The last test goes through the same calls against a
 * Standin server, where a key stored by one call has to survive the next.
 */
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "standin.hpp"
#include "vornavdi/client.hpp"

using vorna::BastionTarget;
using vorna::Error;
using vorna::Json;
using vorna::Session;
using vorna::test::answer;
using vorna::vornavdi::ApiClient;
using Strings = std::vector<std::string>;

namespace {

using Book = std::shared_ptr<vorna::test::FakeTransport::Book>;

// The entry the platform is said to hold. It has two keys, its own port numbers, proxy_protocol
// switched on and a domain, so a rewrite that loses one of them shows up in the body that is sent.
const char* const CURRENT = R"({"id":"bt-1","desktop_id":"d1",
    "ssh":{"enabled":true,"port":22,"authorized_keys":["ssh-ed25519 AAAA old","ssh-rsa BBBB other"]},
    "http":{"enabled":true,"http_port":8080,"https_port":8443,"proxy_protocol":true},
    "domains":["lab.example"]})";

// The body holds the whole entry: what the call names comes from its arguments, the rest from the
// first read. Absent keys keep the stored ones, while an empty list removes them all. The slash in
// "d/1" is sent as %2F, as it would otherwise split the path.
TEST(SetBastion, ResendsWhatTheCallDoesNotName) {
    struct Case {
        std::optional<Strings> keys;
        bool ssh, http;
        const char* body;
    } cases[] = {
        {std::nullopt, true, false,
         R"({"ssh":{"enabled":true,"port":2222,"authorized_keys":["ssh-ed25519 AAAA old","ssh-rsa BBBB other"]},)"
         R"("http":{"enabled":false,"http_port":8080,"https_port":8443,"proxy_protocol":true},)"
         R"("domains":["lab.example"]})"},
        {Strings{}, false, true,
         R"({"ssh":{"enabled":false,"port":2222,"authorized_keys":[]},)"
         R"("http":{"enabled":true,"http_port":8080,"https_port":8443,"proxy_protocol":true},)"
         R"("domains":["lab.example"]})"},
    };
    for (const auto& c : cases) {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        // Read, write, read again. The result is built from the third answer, so the "{}" that
        // answers the write is not taken for the entry.
        book->answers = {answer(200, CURRENT), answer(200, "{}"), answer(200, R"({"id":"bt-after"})")};
        auto b = client.set_bastion("d/1", c.ssh, 2222, c.keys, c.http);
        ASSERT_TRUE(b) << b.error().fmt();
        EXPECT_EQ(b->id, "bt-after") << "the entry read after the write";
        ASSERT_EQ(book->calls.size(), 3u);
        EXPECT_EQ(book->calls[1].method, "PUT");
        EXPECT_EQ(book->calls[1].url, "https://platform.test/api/v4/item/desktop/d%2F1/bastion");
        EXPECT_EQ(book->calls[1].body, c.body);
        EXPECT_EQ(book->calls[2].method, "GET");
    }
}

// Without the stored entry the write could not resend its ports, keys and domains, so the call has
// to stop after one request. An array under status 200 counts as a failed read too.
TEST(SetBastion, FailedFirstReadWritesNothing) {
    for (auto first : {answer(404, R"({"detail":"gone"})"), answer(200, "[1]")}) {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers = {first};
        auto b = client.set_bastion("d1", true, 22, std::nullopt, false);
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().is(Error::Kind::Http));
        EXPECT_EQ(book->calls.size(), 1u);
    }
    // get_bastion answers JSON of the wrong type with an error of status 500, although the
    // platform sent 200.
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    book->answers = {answer(200, "\"text\"")};
    auto b = client.get_bastion("d1");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().fmt(), Error::http(500, "Unexpected response type from bastion endpoint").fmt());
}

// The key is trimmed before it is compared, so "ssh-rsa BBBB other" with a line break matches the
// stored key and the first read is the only request.
TEST(AddSshKey, WritesOnlyANewKeyTrimmedAndLast) {
    {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers = {answer(200, CURRENT)};
        auto b = client.add_ssh_key("d1", "ssh-rsa BBBB other\n");
        ASSERT_TRUE(b) << b.error().fmt();
        EXPECT_EQ(book->calls.size(), 1u) << "a key that is already there makes no write";
        EXPECT_EQ(b->ssh.authorized_keys.size(), 2u);
    }
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    // The write is answered by 204 without a body, so the entry that is returned has to come from
    // the third answer.
    book->answers = {answer(200, CURRENT), answer(204, ""), answer(200, CURRENT)};
    auto b = client.add_ssh_key("d1", "\xe2\x80\x83 ssh-ed25519 CCCC new\r\n");  // an em space first
    ASSERT_TRUE(b) << b.error().fmt();
    ASSERT_EQ(book->calls.size(), 3u);
    EXPECT_EQ(book->calls[1].url, "https://platform.test/api/v4/item/desktop/d1/bastion/authorized-keys");
    // The full list is sent, with the old keys first and in their order, because the request
    // carries a list and not a single key.
    EXPECT_EQ(book->calls[1].body,
              R"({"authorized_keys":["ssh-ed25519 AAAA old","ssh-rsa BBBB other","ssh-ed25519 CCCC new"]})");
}

TEST(BastionHost, HostOfTheBaseUrl) {
    struct Case {
        const char* base;
        const char* host;
    } cases[] = {
        {"https://vdi.example:8443/some/path", "vdi.example"},
        {"https://user@vdi.example/", "vdi.example"},
        {"not a url", "not a url"},
        {"vdi.example:443/x", "vdi.example:443/x"},
        {"https:///path", "https:///path"},
    };
    for (const auto& c : cases) {
        Book book;
        EXPECT_EQ(vorna::vornavdi::bastion_host(vorna::test::fake_client(book, c.base)), c.host) << c.base;
    }
}

// The target's id serves as the ssh user name. The port is 443 and does not follow the 8443 of the
// base URL. The command is built from the entry alone, without a request.
TEST(SshCommand, ArgumentVectorWithHostKeyRecordedOnFirstUse) {
    Book book;
    ApiClient client = vorna::test::fake_client(book, "https://vdi.example:8443/api");
    BastionTarget t;
    t.id = "t-1";
    t.desktop_id = "d1";
    auto argv = client.ssh_command(t);
    ASSERT_TRUE(argv) << argv.error().fmt();
    EXPECT_EQ(*argv, (Strings{"ssh", "-o", "StrictHostKeyChecking=accept-new", "t-1@vdi.example", "-p", "443"}));
    EXPECT_TRUE(book->calls.empty());
}

// The id becomes part of an ssh argument, where a leading dash would be read as an option and an
// "@" would move the start of the host. Blanks, separators, control characters, letters outside
// ASCII and an empty id are refused as well. The message names the desktop.
TEST(SshCommand, RefusesNamesThatAreNotPlain) {
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    for (const char* id : {"", "-oProxyCommand=sh", "a b", "a@b", "x;rm", "t\n1", "caf\xc3\xa9", "%h", "a/b"}) {
        BastionTarget t;
        t.id = id;
        t.desktop_id = "desk-7";
        auto argv = client.ssh_command(t);
        ASSERT_FALSE(argv) << id;
        EXPECT_TRUE(argv.error().is(Error::Kind::Other));
        EXPECT_NE(argv.error().text().find("desk-7"), std::string::npos) << argv.error().text();
    }
    // The id is a valid one with a capital, digit, underscore, dot and inner dash, so the refusals
    // below come from the host: a leading dash, an escaped blank and an IPv6 address in brackets.
    BastionTarget ok;
    ok.id = "T_1.a-b";
    ok.desktop_id = "desk-8";
    for (const char* base : {"https://-oProxyCommand=x", "https://a%20b/", "https://[::1]:443"}) {
        auto argv = vorna::test::fake_client(book, base).ssh_command(ok);
        ASSERT_FALSE(argv) << base;
        EXPECT_NE(argv.error().text().find("desk-8"), std::string::npos);
    }
}

// ---- viewer file and VPN ------------------------------------------------------------------

TEST(SpiceFile, EscapesUndoneAndCertificateFolded) {
    // The content field is escaped a second time inside the JSON. Parsing leaves a backslash and
    // an n, which then become a line break, and C:\\x becomes C:\x. The certificate goes the other
    // way: its lines are joined by a written \n so that ca= stays on one line. An answer that is a
    // bare text is returned as parsed, with nothing undone.
    struct Case {
        const char* answer;
        const char* text;
    } cases[] = {
        {R"({"content":"host=h\\nca=-----BEGIN CERTIFICATE-----\\nAAA\\nBBB\\n-----END CERTIFICATE-----\\nport=1"})",
         "host=h\nca=-----BEGIN CERTIFICATE-----\\nAAA\\nBBB\\n-----END CERTIFICATE-----\nport=1"},
        {R"({"content":"a=C:\\\\x\\ntitle=lab\\\\"})", "a=C:\\x\ntitle=lab\\"},
        {R"("raw\\n text")", "raw\\n text"},
    };
    for (const auto& c : cases) {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers = {answer(200, c.answer)};
        auto text = client.get_spice_file("d1");
        ASSERT_TRUE(text) << text.error().fmt();
        EXPECT_EQ(*text, c.text) << c.answer;
        EXPECT_EQ(book->calls.at(0).url, "https://platform.test/api/v4/item/desktop/d1/get-viewer/file-spice");
    }
    // Without a text in content there is nothing to return, so the error names the path and quotes
    // the answer.
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    book->answers = {answer(200, R"({"file":"x","content":3})")};
    auto none = client.get_spice_file("d1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().fmt(),
              Error::other(R"(/api/v4/item/desktop/d1/get-viewer/file-spice returned no viewer content: )"
                           R"({"file":"x","content":3})")
                  .fmt());
}

// Folding starts at a line that begins with ca= and the BEGIN mark once blanks are trimmed. Each
// line of the block is trimmed and joined by a written \n, and the folded line ends in a plain
// line break. Lines outside the block keep their \r\n, and an END mark without a start is left
// alone.
TEST(SpiceFile, FoldCaCertificate) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"no block\r\nhere\n", "no block\r\nhere\n"},
        {"x\r\n  ca=-----BEGIN CERTIFICATE-----\r\n AAA \r\n-----END CERTIFICATE-----\r\ny\r\n",
         "x\r\nca=-----BEGIN CERTIFICATE-----\\nAAA\\n-----END CERTIFICATE-----\ny\r\n"},
        {"-----END CERTIFICATE-----\nx", "-----END CERTIFICATE-----\nx"},
        // a block started again drops the unfinished one
        {"ca=-----BEGIN CERTIFICATE-----\nA\nca=-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----",
         "ca=-----BEGIN CERTIFICATE-----\\nB\\n-----END CERTIFICATE-----"},
        // a block that never ends is kept as it stood
        {"h\nca=-----BEGIN CERTIFICATE-----\n AAA\n", "h\nca=-----BEGIN CERTIFICATE-----\n AAA\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(vorna::vornavdi::fold_ca_certificate(c.in), c.out) << c.in;
}

// Only a text in content makes a usable answer. A missing field, a number and a bare text all give
// the same error with status 500.
TEST(VpnEndpoint, NeedsATextContent) {
    for (const char* bad : {R"({"name":"x"})", R"({"content":5})", R"("content")"}) {
        Book book;
        ApiClient client = vorna::test::fake_client(book);
        book->answers = {answer(200, bad)};
        auto v = client.get_vpn_config();
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().fmt(), Error::http(500, "Unexpected response type from VPN config endpoint").fmt());
    }
    Book book;
    ApiClient client = vorna::test::fake_client(book);
    // The name is empty here, so the default "vorna-vpn" takes its place and a caller always has
    // something to name the file by.
    book->answers = {answer(200, R"({"content":"[Interface]\n","name":"","ext":"conf"})")};
    auto v = client.get_vpn_config();
    ASSERT_TRUE(v) << v.error().fmt();
    EXPECT_EQ(v->content, "[Interface]\n");
    EXPECT_EQ(v->name, "vorna-vpn");
    EXPECT_EQ(book->calls.at(0).url, "https://platform.test/api/v4/item/user/vpn/config");
}

// ---- against the stand-in platform ----------------------------------------------------------

TEST(BastionStandin, ArmViewAndConnect) {
    vorna::test::trust_shared_ca();
    auto server = vorna::test::Standin::start();
    // One desktop is started and one stopped, because the viewer file is given out only for a
    // running one: d2 answers 409 further down.
    server->seed({{"desktops", Json::array({{{"id", "d1"}, {"name", "lab"}, {"status", "Started"}},
                                            {{"id", "d2"}, {"name", "off"}, {"status", "Stopped"}}})}});
    auto c = ApiClient::make(Session{"test-token", "user", {}}, server->origin());
    ASSERT_TRUE(c) << c.error().fmt();

    auto armed = c->add_ssh_key("d1", "ssh-ed25519 KEY me@host\n");
    ASSERT_TRUE(armed) << armed.error().fmt();
    EXPECT_EQ(armed->ssh.authorized_keys, Strings{"ssh-ed25519 KEY me@host"});
    // No keys are named, so the one stored just before has to come back through the resend.
    auto enabled = c->set_bastion("d1", true, 22, std::nullopt, false);
    ASSERT_TRUE(enabled) << enabled.error().fmt();
    EXPECT_TRUE(enabled->ssh.enabled);
    EXPECT_EQ(enabled->ssh.authorized_keys, Strings{"ssh-ed25519 KEY me@host"});
    auto argv = c->ssh_command(*enabled);
    ASSERT_TRUE(argv) << argv.error().fmt();
    // Index 3 is the user and host, after "ssh", "-o" and the option's value.
    EXPECT_EQ((*argv)[3], "bt-d1@127.0.0.1");

    auto spice = c->get_spice_file("d1");
    ASSERT_TRUE(spice) << spice.error().fmt();
    // Looks for a real line break before ca= and a written \n after the BEGIN mark, which together
    // show that the block was folded into one line.
    EXPECT_NE(spice->find("\nca=-----BEGIN CERTIFICATE-----\\n"), std::string::npos) << *spice;
    EXPECT_NE(spice->find("\\n-----END CERTIFICATE-----\nhost-subject="), std::string::npos) << *spice;
    auto off = c->get_spice_file("d2");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().status(), 409);

    auto vpn = c->get_vpn_config();
    ASSERT_TRUE(vpn) << vpn.error().fmt();
    EXPECT_TRUE(vpn->content.starts_with("[Interface]\n"));
    EXPECT_EQ(vpn->name, "vorna-vpn");

    auto missing = c->get_bastion("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status(), 404);
    // Repeats the earlier call on an entry that is already in that state, so the platform has to
    // accept a body made from its own values.
    ASSERT_TRUE(c->set_bastion("d1", true, 22, std::nullopt, false)) << "the platform took our own resend";
}

}  // namespace
