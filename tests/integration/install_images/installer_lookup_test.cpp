// Installer lookup: picks from Ubuntu simplestreams documents and Fedora's
// releases.json, the whole lookup against the stand-in indexes over HTTPS with a
// redirect hop, and the choice among the platform's install profiles.
#include <gtest/gtest.h>

#include <cstdlib>

#include "install_images/install_images.hpp"
#include "standin.hpp"
#include "util/settings.hpp"

using namespace vorna;
using namespace vorna::install_images;
using test::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* SERVER = "com.ubuntu.releases:ubuntu-server";
constexpr const char* MIRROR = "https://mirror.example/ubuntu/";

Json iso_version(const std::string& path, Json extra = Json::object()) {
    Json item = {{"ftype", "iso"}, {"path", path}};
    item.update(extra);
    return {{"items", {{"iso", item}}}};
}

Json product(const std::string& version, const std::string& release, Json versions, Json extra = Json::object()) {
    Json p = {{"arch", "amd64"}, {"image_type", "live-server"}, {"version", version}, {"release", release},
              {"versions", std::move(versions)}};
    p.update(extra);
    return p;
}

// Noble (LTS by its title), Oracular (not LTS), Jammy (LTS by its version alone).
Json server_stream() {
    Json products = Json::object();
    products["jammy"] = product("22.04", "jammy", {{"22.04.5", iso_version("22.04.5/ubuntu-22.04.5-live-server-amd64.iso")}});
    products["noble"] = product(
        "24.04", "noble",
        {{"24.04.1", iso_version("/24.04.1/ubuntu-24.04.1-live-server-amd64.iso",
                                 {{"sha256", "abc123"}, {"size", 2600000000LL}})},
         {"24.04.10", iso_version("24.04.10/ubuntu-24.04.10-live-server-amd64.iso")},
         {"24.04.11", {{"items", {{"manifest", {{"path", "x"}}}}}}},  // newest, but no ISO
         {"24.04.9", iso_version("24.04.9/ubuntu-24.04.9-live-server-amd64.iso")}},
        {{"release_title", "24.04 LTS"}, {"aliases", "24.04, Noble ,lts"}});
    products["oracular"] = product("24.10", "oracular", {{"24.10", iso_version("24.10/ubuntu-24.10-live-server-amd64.iso")}});
    products["noble-arm"] = product("24.04", "noble", {{"24.04.2", iso_version("arm.iso")}}, {{"arch", "arm64"}});
    products["plucky-noarch"] = product("25.04", "plucky", {{"25.04", iso_version("p.iso")}});
    products["plucky-noarch"].erase("arch");
    products["broken"] = "not an object";
    return {{"format", "products:1.0"}, {"products", products}};
}

Json location(const std::string& url) { return Json::array({Json::array({"Location", url})}); }

std::string error_of(const Result<InstallerIso>& r) { return r ? "(found " + r->version + ")" : r.error().fmt(); }

}  // namespace

TEST(UbuntuIndex, VersionsCompareNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"24.04.10", "24.04.1", 1}, {"24.04", "24.04.0", -1}, {"22.04", "24.04", -1}, {"24.04", "24.04", 0},
        {"24.x", "24.0", 0},        {" 24 . 04", "24.04", 0}, {"9", "10", -1},        {"", "0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UbuntuIndex, LtsReleases) {
    struct Case {
        Json product;
        bool lts;
    } cases[] = {
        {{{"release_title", "24.04 LTS"}, {"version", "24.04"}}, true},
        {{{"release_title", "Noble Numbat (lts)"}}, true},
        {{{"version", "22.04"}}, true},
        {{{"version", "23.04"}}, false},
        {{{"version", "24.04.1"}}, false},
        {{{"version", "24.10"}}, false},
        {{{"version", " 20.04"}}, true},
        {{{"version", "x.04"}}, false},
        {{{"version", 24.04}}, true},  // read in its JSON form
        {Json::object(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(release_matches(c.product), c.lts) << c.product.dump();
}

TEST(UbuntuIndex, PicksTheNewestMatchingImage) {
    const Json stream = server_stream();
    struct Case {
        const char* release;
        const char* version;  // empty: no image
    } cases[] = {
        {"", "24.04.10"},       {"lts", "24.04.10"}, {" LTS ", "24.04.10"}, {"latest", "24.10"},
        {"noble", "24.04.10"},  {"Noble", "24.04.10"}, {"24.04", "24.04.10"}, {"jammy", "22.04.5"},
        {"22.04", "22.04.5"},   {"oracular", "24.10"}, {"plucky", ""},       {"focal", ""},
    };
    for (const auto& c : cases) {
        auto r = pick_ubuntu_image(stream, SERVER, UbuntuEdition::Server, c.release, MIRROR);
        if (*c.version == '\0') {
            EXPECT_EQ(error_of(r), std::string("No Ubuntu live-server amd64 image matching release '") + c.release +
                                       "' found in com.ubuntu.releases:ubuntu-server.json");
        } else {
            ASSERT_TRUE(r) << c.release << ": " << r.error().fmt();
            EXPECT_EQ(r->version, c.version) << c.release;
        }
    }

    auto r = pick_ubuntu_image(stream, SERVER, UbuntuEdition::Server, "noble", MIRROR);
    EXPECT_EQ(r->label, "Ubuntu 24.04.10 LTS Server (live-server)");
    EXPECT_EQ(r->url, "https://mirror.example/ubuntu/24.04.10/ubuntu-24.04.10-live-server-amd64.iso");
    EXPECT_EQ(r->file_name, "ubuntu-24.04.10-live-server-amd64.iso");
    EXPECT_EQ(r->variant, "server");
    EXPECT_EQ(r->size, std::nullopt);
    EXPECT_EQ(r->sha256, std::nullopt);

    r = pick_ubuntu_image(stream, SERVER, UbuntuEdition::Server, "latest", MIRROR);
    EXPECT_EQ(r->label, "Ubuntu 24.10 Server (live-server)");

    // The desktop edition looks for desktop images only.
    EXPECT_EQ(error_of(pick_ubuntu_image(stream, "com.ubuntu.releases:ubuntu", UbuntuEdition::Desktop, "lts", MIRROR)),
              "No Ubuntu desktop amd64 image matching release 'lts' found in com.ubuntu.releases:ubuntu.json");
}

TEST(UbuntuIndex, TheChosenEntryAndItsFields) {
    Json stream = {{"products",
                    {{"noble", product("24.04", "noble",
                                       {{"24.04.1", iso_version("/24.04.1/ubuntu-24.04.1-live-server-amd64.iso",
                                                                {{"sha256", "abc123"}, {"size", 2600000000LL}})}},
                                       {{"image_type", "desktop"}})}}}};
    auto r = pick_ubuntu_image(stream, "com.ubuntu.releases:ubuntu", UbuntuEdition::Desktop, "", MIRROR);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->url, "https://mirror.example/ubuntu/24.04.1/ubuntu-24.04.1-live-server-amd64.iso");  // one "/"
    EXPECT_EQ(r->sha256, "abc123");
    EXPECT_EQ(r->size, 2600000000LL);
    EXPECT_EQ(r->label, "Ubuntu 24.04.1 LTS Desktop (Live)");
    EXPECT_EQ(r->variant, "desktop");

    struct Case {
        Json iso;
        std::string file_or_error;
    } cases[] = {
        {{{"path", "releases/"}}, "ubuntu.iso"},
        {{{"path", ""}}, "Ubuntu 24.04.1 ISO entry has no path"},
        {{{"path", 5}}, "Ubuntu 24.04.1 ISO entry has no path"},
        {"just text", "Ubuntu 24.04.1 ISO entry has no path"},
        {{{"path", "a.iso"}, {"size", -1}, {"sha256", 5}}, "a.iso"},
    };
    for (const auto& c : cases) {
        Json s = {{"products", {{"noble", product("24.04", "noble", {{"24.04.1", {{"items", {{"iso", c.iso}}}}}})}}}};
        auto q = pick_ubuntu_image(s, SERVER, UbuntuEdition::Server, "lts", MIRROR);
        EXPECT_EQ(q ? q->file_name : q.error().fmt(), c.file_or_error) << c.iso.dump();
        if (q) EXPECT_EQ(q->sha256, std::nullopt);
    }
}

TEST(UbuntuIndex, TiesKeepTheFirst) {
    Json products = Json::object();
    products["first"] = product("24.04", "noble", {{"24.04.1", iso_version("first.iso")}});
    products["second"] = product("24.04.0", "noble", {{"24.04.1", iso_version("second.iso")}});  // 24.04.0 > 24.04
    products["third"] = product("24.4", "noble", {{"24.04.1", iso_version("third.iso")}, {"24.4.1", iso_version("t2.iso")}});
    auto r = pick_ubuntu_image({{"products", products}}, SERVER, UbuntuEdition::Server, "noble", MIRROR);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->file_name, "second.iso");
    products.erase("second");
    r = pick_ubuntu_image({{"products", products}}, SERVER, UbuntuEdition::Server, "noble", MIRROR);
    EXPECT_EQ(r->file_name, "first.iso");
    products.erase("first");
    r = pick_ubuntu_image({{"products", products}}, SERVER, UbuntuEdition::Server, "noble", MIRROR);
    EXPECT_EQ(r->file_name, "third.iso");  // equal version keys: the first one
}

TEST(FedoraIndex, PicksTheNewestRelease) {
    auto entry = [](Json version, const char* variant = "Server", const char* link = nullptr, const char* arch = "x86_64") {
        std::string v = version.is_string() ? version.get<std::string>() : version.dump();
        std::string l = link ? link
                             : std::string("https://dl.example/") + v + (std::string(variant) == "Server" ? "/Fedora-Server-netinst-x86_64-" : "/Fedora-Workstation-Live-x86_64-") + v + ".iso";
        return Json{{"version", version}, {"arch", arch}, {"variant", variant}, {"link", l}};
    };
    struct Case {
        const char* name;
        Json releases;
        FedoraEdition edition;
        std::string link_or_error;
    } cases[] = {
        {"number beats string", Json::array({entry("40"), entry(41)}), FedoraEdition::Server,
         "https://dl.example/41/Fedora-Server-netinst-x86_64-41.iso"},
        {"string beats number", Json::array({entry(40), entry(" 41 ")}), FedoraEdition::Server,
         "https://dl.example/ 41 /Fedora-Server-netinst-x86_64- 41 .iso"},
        {"ties keep the first", Json::array({entry("41", "Server", "https://a/netinst-1.iso"), entry(41, "Server", "https://a/netinst-2.iso")}),
         FedoraEdition::Server, "https://a/netinst-1.iso"},
        {"betas and reals are skipped", Json::array({entry("40"), entry("42 Beta"), entry(43.0)}), FedoraEdition::Server,
         "https://dl.example/40/Fedora-Server-netinst-x86_64-40.iso"},
        {"other architectures are skipped", Json::array({entry("40"), entry("41", "Server", nullptr, "aarch64")}),
         FedoraEdition::Server, "https://dl.example/40/Fedora-Server-netinst-x86_64-40.iso"},
        {"the link must name the kind", Json::array({entry("41", "Server", "https://a/dvd.iso"), entry("40")}),
         FedoraEdition::Server, "https://dl.example/40/Fedora-Server-netinst-x86_64-40.iso"},
        {"workstation", Json::array({entry("41"), entry("41", "Workstation"), entry("40", "Workstation")}),
         FedoraEdition::Workstation, "https://dl.example/41/Fedora-Workstation-Live-x86_64-41.iso"},
        {"case matters", Json::array({entry("41", "server")}), FedoraEdition::Server,
         "No Fedora Server x86_64 image with 'netinst' found in releases.json"},
        {"nothing for workstation", Json::array({entry("41")}), FedoraEdition::Workstation,
         "No Fedora Workstation x86_64 image with 'Live' found in releases.json"},
        {"not a list", Json::object(), FedoraEdition::Server, "releases.json did not contain a list"},
        {"odd entries", Json::array({5, "x", Json::object(), {{"version", 41}, {"arch", "x86_64"}, {"variant", "Server"}}}),
         FedoraEdition::Server, "No Fedora Server x86_64 image with 'netinst' found in releases.json"},
    };
    for (const auto& c : cases) {
        auto r = pick_fedora_release(c.releases, c.edition);
        EXPECT_EQ(r ? r->url : r.error().fmt(), c.link_or_error) << c.name;
    }
    auto slash = pick_fedora_release(Json::array({entry("41", "Server", "https://a/netinst/")}), FedoraEdition::Server);
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->file_name, "fedora.iso");
    EXPECT_EQ(slash->version, 41);
}

TEST(InstallerLookup, EditionWordsAndSelectorsFailBeforeAnyRequest) {
    struct Case {
        profile::Distro distro;
        const char* variant;
        const char* release;
        const char* message;
    } cases[] = {
        {profile::Distro::Ubuntu, " server", "lts", "unsupported Ubuntu variant ' server' (server, desktop)"},
        {profile::Distro::Ubuntu, "workstations", "lts", "unsupported Ubuntu variant 'workstations' (server, desktop)"},
        {profile::Distro::Fedora, "live-server", "", "unsupported Fedora variant 'live-server' (server, workstation)"},
        {profile::Distro::Fedora, "server", "40",
         "Fedora has no '40' selector — releases.json lists only current releases, so `release:` must be omitted or "
         "set to `latest`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(resolve_installer_iso(c.distro, c.variant, c.release, 30s)), c.message) << c.variant;
    }
    EXPECT_EQ(*ubuntu_edition("Live-Server"), UbuntuEdition::Server);
    EXPECT_EQ(*ubuntu_edition("WS"), UbuntuEdition::Desktop);
    EXPECT_EQ(*fedora_edition("Desktop"), FedoraEdition::Workstation);
}

// The whole lookup, over HTTPS, against the stand-in indexes.
class IndexLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::trust_shared_ca();
        server = test::Standin::start().release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        ::unsetenv("VORNA_UBUNTU_MIRROR");
        ::unsetenv("VORNA_FEDORA_INDEX");
        settings::reload();
    }
    void SetUp() override {
        server->reset();
        server->seed({{"ubuntu_streams", {{SERVER, server_stream()}}},
                      {"fedora_releases",
                       Json::array({{{"version", "41"}, {"arch", "x86_64"}, {"variant", "Server"},
                                     {"link", "https://dl.example/Fedora-Server-netinst-x86_64-41-1.4.iso"}},
                                    {{"version", 42}, {"arch", "x86_64"}, {"variant", "Workstation"},
                                     {"link", "https://dl.example/Fedora-Workstation-Live-x86_64-42-1.1.iso"}}})}});
        point_at("/mirror/ubuntu/", "/mirror/fedora/releases.json");
    }
    static void point_at(const std::string& ubuntu, const std::string& fedora) {
        ::setenv("VORNA_UBUNTU_MIRROR", (server->origin() + ubuntu).c_str(), 1);
        ::setenv("VORNA_FEDORA_INDEX", (server->origin() + fedora).c_str(), 1);
        settings::reload();
    }
    static std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& e : server->log()) out.push_back(e["path"].get<std::string>());
        return out;
    }
    static inline test::Standin* server = nullptr;
};

TEST_F(IndexLookup, UbuntuThroughOneRedirect) {
    auto r = resolve_installer_iso(profile::Distro::Ubuntu, "server", "lts", 30s);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->version, "24.04.10");
    EXPECT_EQ(r->label, "Ubuntu 24.04.10 LTS Server (live-server)");
    // Image paths are relative to the configured mirror, whatever the index redirected to.
    EXPECT_EQ(r->url, server->origin() + "/mirror/ubuntu/24.04.10/ubuntu-24.04.10-live-server-amd64.iso");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/mirror/ubuntu/streams/v1/com.ubuntu.releases:ubuntu-server.json",
                                                 "/releases/ubuntu/streams/v1/com.ubuntu.releases:ubuntu-server.json"}));
    for (const auto& e : server->log()) EXPECT_EQ(test::header_values(e, "Accept"), std::vector<std::string>{"application/json"});

    // A mirror setting without its final "/" still names the folder.
    point_at("/releases/ubuntu", "/releases/fedora/releases.json");
    r = resolve_installer_iso(profile::Distro::Ubuntu, "live-server", "jammy", 30s);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->url, server->origin() + "/releases/ubuntu/22.04.5/ubuntu-22.04.5-live-server-amd64.iso");
}

TEST_F(IndexLookup, FedoraThroughOneRedirect) {
    for (const char* release : {"", "LTS", "latest"}) {
        auto r = resolve_installer_iso(profile::Distro::Fedora, "server", release, 30s);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->version, "41");
        EXPECT_EQ(r->label, "Fedora 41 Server (Net Install)");
        EXPECT_EQ(r->url, "https://dl.example/Fedora-Server-netinst-x86_64-41-1.4.iso");
        EXPECT_EQ(r->file_name, "Fedora-Server-netinst-x86_64-41-1.4.iso");
        EXPECT_EQ(r->size, std::nullopt);
    }
    auto ws = resolve_installer_iso(profile::Distro::Fedora, "workstation", "", 30s);
    ASSERT_TRUE(ws) << ws.error().fmt();
    EXPECT_EQ(ws->label, "Fedora 42 Workstation (Live)");
    EXPECT_EQ(ws->variant, "workstation");
}

TEST_F(IndexLookup, IndexFailures) {
    const std::string product_url = server->origin() + "/mirror/ubuntu/streams/v1/com.ubuntu.releases:ubuntu.json";
    // No desktop stream seeded: the stand-in answers 404.
    EXPECT_EQ(error_of(resolve_installer_iso(profile::Distro::Ubuntu, "desktop", "lts", 30s)),
              "Ubuntu releases lookup failed: HTTP 404");

    server->seed({{"ubuntu_streams", {{SERVER, "{not json"}}}, {"fedora_releases", "[1,"}});
    auto bad = resolve_installer_iso(profile::Distro::Ubuntu, "server", "lts", 30s);
    EXPECT_TRUE(error_of(bad).starts_with("Failed to parse com.ubuntu.releases:ubuntu-server.json: ")) << error_of(bad);
    bad = resolve_installer_iso(profile::Distro::Fedora, "server", "", 30s);
    EXPECT_TRUE(error_of(bad).starts_with("Failed to parse releases.json: ")) << error_of(bad);

    server->seed({{"ubuntu_streams", {{SERVER, {{"products", Json::array()}}}}}, {"fedora_releases", {{"a", 1}}}});
    EXPECT_EQ(error_of(resolve_installer_iso(profile::Distro::Ubuntu, "server", "lts", 30s)),
              "com.ubuntu.releases:ubuntu-server.json did not contain a products map");
    EXPECT_EQ(error_of(resolve_installer_iso(profile::Distro::Fedora, "server", "", 30s)),
              "releases.json did not contain a list");

    server->seed({{"fedora_releases", nullptr}});
    EXPECT_EQ(error_of(resolve_installer_iso(profile::Distro::Fedora, "server", "", 30s)),
              "Fedora releases lookup failed: HTTP 404");
}

TEST_F(IndexLookup, RedirectsOnlyOverHttpsAndOnlyAFew) {
    const std::string plain_origin = "http" + server->origin().substr(5);
    server->script("GET", "/down/releases.json",
                   Json::array({{{"status", 302}, {"headers", location(plain_origin + "/releases/fedora/releases.json")}}}));
    point_at("/releases/ubuntu/", "/down/releases.json");
    EXPECT_EQ(error_of(resolve_installer_iso(profile::Distro::Fedora, "server", "", 30s)),
              "GET " + server->origin() + "/down/releases.json: redirect from https to plain http refused");
    EXPECT_EQ(paths(), std::vector<std::string>{"/down/releases.json"});

    server->reset();
    server->script("GET", "/loop/releases.json",
                   Json::array({{{"status", 302}, {"headers", location("/loop/releases.json")}}}));
    point_at("/releases/ubuntu/", "/loop/releases.json");
    auto loop = resolve_installer_iso(profile::Distro::Fedora, "server", "", 30s);
    EXPECT_EQ(error_of(loop), "GET " + server->origin() + "/loop/releases.json: too many redirects");
    EXPECT_LE(paths().size(), 6u);

    // An index named by a plain-http URL is never asked.
    server->reset();
    ::setenv("VORNA_FEDORA_INDEX", (plain_origin + "/releases/fedora/releases.json").c_str(), 1);
    settings::reload();
    EXPECT_EQ(error_of(resolve_installer_iso(profile::Distro::Fedora, "server", "", 30s)),
              "GET " + plain_origin + "/releases/fedora/releases.json: only https URLs are allowed");
    EXPECT_TRUE(paths().empty());
}

TEST(InstallProfiles, ExpectedIds) {
    struct Case {
        profile::Distro distro;
        const char* release;
        const char* id;
    } cases[] = {
        {profile::Distro::Ubuntu, "24.04.1", "ubuntu24.04"}, {profile::Distro::Ubuntu, "22.04 LTS", "ubuntu22.04"},
        {profile::Distro::Ubuntu, "24", "ubuntu24"},         {profile::Distro::Ubuntu, "lts", "ubuntu"},
        {profile::Distro::Ubuntu, "24.4", "ubuntu24.04"},    {profile::Distro::Ubuntu, "24.x.1", "ubuntu24"},
        {profile::Distro::Ubuntu, "99999999999999999999.04", "ubuntu"},
        {profile::Distro::Fedora, "41", "fedora41"},         {profile::Distro::Fedora, "41.1", "fedora41"},
        {profile::Distro::Fedora, "latest", "fedora"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_release(c.distro, c.release), c.id) << c.release;
    EXPECT_EQ(leading_digits("04 LTS"), "04");
    EXPECT_EQ(leading_digits("x1"), "");
}

TEST(InstallProfiles, Choice) {
    auto list = [](std::vector<std::string> ids) {
        std::vector<InstallProfile> out;
        for (std::size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], "profile " + std::to_string(i)});
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        profile::Distro distro;
        const char* release;
        std::string chosen_name;  // "profile N", or empty for none
    } cases[] = {
        {"exact", {"ubuntu22.04", "ubuntu24.04"}, profile::Distro::Ubuntu, "24.04.1", "profile 1"},
        {"newest older", {"ubuntu20.04", "ubuntu22.04"}, profile::Distro::Ubuntu, "24.04", "profile 1"},
        {"newest even if newer", {"ubuntu24.04", "ubuntu25.10"}, profile::Distro::Ubuntu, "23.10", "profile 1"},
        {"equal versions: first", {"ubuntu24.4", "ubuntu24.04"}, profile::Distro::Ubuntu, "lts", "profile 0"},
        {"exact beats equal", {"ubuntu24.4", "ubuntu24.04"}, profile::Distro::Ubuntu, "24.04", "profile 1"},
        {"last of equal ids", {"ubuntu24.04", "linux", "ubuntu24.04"}, profile::Distro::Ubuntu, "24.04", "profile 2"},
        {"longer is newer", {"ubuntu24.04.1", "ubuntu24.04"}, profile::Distro::Ubuntu, "lts", "profile 0"},
        {"not versioned", {"ubuntu24.04-desktop", "ubuntu-lts", "ubuntu24..04", "ubuntu.24", "linux"},
         profile::Distro::Ubuntu, "lts", "profile 4"},
        {"distribution unknown", {"unknown", "ubuntu-unknown", "linux"}, profile::Distro::Ubuntu, "lts", "profile 1"},
        {"linux before unknown", {"linux", "unknown", "linux"}, profile::Distro::Fedora, "41", "profile 2"},
        {"unknown last", {"windows11", "unknown"}, profile::Distro::Fedora, "41", "profile 1"},
        {"fedora latest", {"fedora39", "fedora41", "fedora40", "ubuntu99"}, profile::Distro::Fedora, "latest", "profile 1"},
        {"fedora exact", {"fedora", "fedora41"}, profile::Distro::Fedora, "latest", "profile 0"},
        {"other distribution only", {"ubuntu24.04"}, profile::Distro::Fedora, "41", ""},
        {"empty list", {}, profile::Distro::Ubuntu, "24.04", ""},
    };
    for (const auto& c : cases) {
        auto chosen = pick_install_profile(list(c.ids), c.distro, c.release);
        EXPECT_EQ(chosen ? chosen->name : "", c.chosen_name) << c.name;
    }
}
