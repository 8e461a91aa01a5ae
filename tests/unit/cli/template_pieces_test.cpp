// The small pure pieces of `build`, `import` and the template commands: the build's
// plan and login account, ISO media names, the import's seed URL and carrier choice,
// and the URL checks and clean-up shared with the rest of the system.
#include <gtest/gtest.h>

#include "cli/build/build.hpp"
#include "cli/import/import.hpp"
#include "cli/template/helpers.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"

using vorna::Media;
namespace build = vorna::cli::build;
namespace import_ = vorna::cli::import_;

namespace {

// Fills only the three fields the carrier choice is tested on; the rest of the Media keeps its
// defaults.
Media media(const char* id, const char* name, const char* status) {
    Media m;
    m.id = id;
    m.name = name;
    m.status = status;
    return m;
}

}  // namespace

// One suffix at most is cut, so "name.iso.iso" keeps its inner ".iso", and a name that is nothing
// but ".iso" becomes empty. The match is on ".iso" or ".ISO" exactly: "Fedora-42.Iso" comes back
// whole, and "iso" without the dot is no suffix.
TEST(TemplatePieces, IsoSuffixIsCutOnlyInItsTwoSpellings) {
    const std::pair<const char*, const char*> cases[] = {
        {"ubuntu-24.04-live-server-amd64.iso", "ubuntu-24.04-live-server-amd64"},
        {"Fedora-42.ISO", "Fedora-42"},
        {"Fedora-42.Iso", "Fedora-42.Iso"},
        {"name.iso.iso", "name.iso"},
        {".iso", ""},
        {"iso", "iso"},
        {"plain", "plain"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vorna::cli::template_::strip_iso_suffix(in), out) << in;
}

TEST(TemplatePieces, BuildPlan) {
    vorna::profile::BuildProfile p;
    p.template_name = "dev-box";
    p.user_name = "dev";
    p.vcpus = 2;
    p.disk_gb = 30;
    p.packages = {"git"};
    p.run = {"a", "b"};
    vorna::install_images::InstallerIso iso;
    iso.label = "Ubuntu 24.04.1 LTS Server (live-server)";
    iso.url = "https://mirror.example/u.iso";
    // Memory is shown in whole units of 1024 MB, rounded down: 8192 gives 8, 1536 gives 1 and 1023
    // gives 0. The image size is decimal, so 2600000000 bytes reads as 2.6 GB; a size of 0 is
    // treated like an absent one, and the line then ends after the label.
    struct Case {
        std::int64_t memory_mb;
        std::optional<std::int64_t> size;
        const char* hardware;
        const char* image;
    } cases[] = {
        {8192, 2600000000, "Hardware : 2 vCPU, 8 GB RAM, 30 GB disk",
         "Image    : Ubuntu 24.04.1 LTS Server (live-server), 2.6 GB"},
        {1536, 0, "Hardware : 2 vCPU, 1 GB RAM, 30 GB disk", "Image    : Ubuntu 24.04.1 LTS Server (live-server)"},
        {1023, std::nullopt, "Hardware : 2 vCPU, 0 GB RAM, 30 GB disk",
         "Image    : Ubuntu 24.04.1 LTS Server (live-server)"},
    };
    for (const auto& c : cases) {
        // The profile and the image are shared by the cases, so each round has to set both varying
        // fields again before the plan is made.
        p.memory_mb = c.memory_mb;
        iso.size = c.size;
        auto lines = build::plan_lines(p, iso);
        // Stops the test here on a wrong count, because the checks below index as far as lines[6].
        ASSERT_EQ(lines.size(), 7u);
        // The leading newline is part of the first entry and sets the plan off from whatever was
        // printed before it.
        EXPECT_EQ(lines[0], "\nTemplate : dev-box");
        EXPECT_EQ(lines[1], c.image);
        EXPECT_EQ(lines[3], c.hardware);
        // The counts come from the profile's lists: one package, two run commands, and no files
        // because none were set.
        EXPECT_EQ(lines[6], "Provision: hostname/locale/timezone, 1 package(s), 0 file(s), 2 command(s) over SSH");
    }
}

// User and password fall back to the profile separately, and an empty argument counts as one not
// given: {"", "other"} yields "dev" with "other", while {"admin", ""} yields "admin" with the
// profile's password.
TEST(TemplatePieces, LoginAccountTakesEachPartOnItsOwn) {
    vorna::profile::BuildProfile p;
    p.user_name = "dev";
    p.password = "profile-pw";
    struct Case {
        std::optional<std::string> user, password;
        const char* want_user;
        const char* want_password;
    } cases[] = {
        {std::nullopt, std::nullopt, "dev", "profile-pw"},
        {"admin", std::nullopt, "admin", "profile-pw"},
        {"", "other", "dev", "other"},
        {"admin", "", "admin", "profile-pw"},
    };
    for (const auto& c : cases) {
        vorna::cli::BuildArgs args;
        args.login_user = c.user;
        args.login_password = c.password;
        auto account = build::login_account(args, p);
        EXPECT_EQ(account.user, c.want_user);
        EXPECT_EQ(account.password, c.want_password);
    }
}

TEST(TemplatePieces, ImageUrlChecks) {
    const std::string base = "https://seeds.example/seed/import/";
    const std::string ok = "https://images.example/" + std::string(2048 - 23, 'a');
    ASSERT_EQ(ok.size(), 2048u);
    struct Case {
        std::string url;
        const char* refusal;  // null: accepted
    } cases[] = {
        {ok, nullptr},
        {ok + "a", "the image URL is over 2048 characters"},
        {"http://images.example/x", "the image URL must be https://"},
        {"Https://images.example/x", "the image URL must be https://"},
        {"https://images.example/a b", "the image URL must be percent-encoded (no spaces, quotes or non-ASCII)"},
        {"https://images.example/a'b", "the image URL must be percent-encoded (no spaces, quotes or non-ASCII)"},
        {"https://images.example/\xc3\xa9", "the image URL must be percent-encoded (no spaces, quotes or non-ASCII)"},
        {"https://images.example/a\tb", "the image URL must be percent-encoded (no spaces, quotes or non-ASCII)"},
        {"https://images.example/a%20b?x=\"1\"&y=~", nullptr},
    };
    for (const auto& c : cases) {
        auto seed = import_::check_image_url(base, c.url);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(seed) << seed.error();
            // Both ends must hold before the cut below. The base ends in "/", so it cannot overlap
            // ".iso", and the length computed there cannot go below zero.
            ASSERT_TRUE(seed->starts_with(base) && seed->ends_with(".iso"));
            // Takes what lies between the base and the four characters of ".iso".
            const std::string encoded = seed->substr(base.size(), seed->size() - base.size() - 4);
            // Only the URL-safe base64 alphabet may appear, without "=" padding, so the encoded
            // image URL stays a single path segment with no "/" of its own.
            EXPECT_EQ(encoded.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos);
            // Decoding must give back the URL byte for byte; an escape such as %20 is carried as
            // written, not resolved.
            EXPECT_EQ(vorna::util::base64url_decode(encoded), c.url);
        } else {
            ASSERT_FALSE(seed) << c.url;
            EXPECT_EQ(seed.error(), c.refusal);
        }
    }
}

// Releases compare number by number, not as text: 24.10 beats 24.04 because 10 is more than 4, and
// 24.04.1 beats 24.04 by its extra part. 24.04 is the oldest release accepted, so 24 alone is
// refused. The status matches in any letter case, the file name only in lower case.
TEST(TemplatePieces, CarrierIsTheNewestDownloadedLiveServer) {
    struct Case {
        const char* what;
        // Order matters on a tie: 24.04 and 24.004 both read as 24.4, and the later entry is
        // taken.
        std::vector<Media> library;
        const char* id;  // null: none
        const char* release;
    } cases[] = {
        {"newest wins",
         {media("a", "ubuntu-22.04-live-server-amd64.iso", "Downloaded"),
          media("b", "ubuntu-24.10-live-server-amd64.iso", "downloaded"),
          media("c", "ubuntu-24.04-live-server-amd64.iso", "DOWNLOADED")},
         "b", "24.10"},
        {"24.04 is 24.4", {media("c", "ubuntu-24.04-live-server-amd64.iso", "Downloaded")}, "c", "24.4"},
        {"a longer version is newer", {media("p", "ubuntu-24.04.1-live-server-amd64.iso", "Downloaded"),
                                       media("q", "ubuntu-24.04-live-server-amd64.iso", "Downloaded")},
         "p", "24.4.1"},
        {"equal versions: the later", {media("x", "ubuntu-24.04-live-server-amd64.iso", "Downloaded"),
                                       media("y", "ubuntu-24.004-live-server-amd64.iso", "Downloaded")},
         "y", "24.4"},
        {"too old, desktop, not downloaded, wrong case, bad numbers",
         {media("a", "ubuntu-22.04-live-server-amd64.iso", "Downloaded"),
          media("b", "ubuntu-24.04-desktop-amd64.iso", "Downloaded"),
          media("c", "ubuntu-25.04-live-server-amd64.iso", "Downloading"),
          media("d", "Ubuntu-25.04-live-server-amd64.iso", "Downloaded"),
          media("e", "ubuntu-25..04-live-server-amd64.iso", "Downloaded"),
          media("f", "ubuntu-99999999999.04-live-server-amd64.iso", "Downloaded"),
          media("g", "ubuntu--live-server-amd64.iso", "Downloaded"),
          media("h", "ubuntu-25.04-live-server-amd64", "Downloaded")},
         nullptr, nullptr},
        {"24 alone is older than 24.04", {media("a", "ubuntu-24-live-server-amd64.iso", "Downloaded")}, nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto carrier = import_::pick_carrier_iso(c.library);
        if (c.id == nullptr) {
            // The streamed id is evaluated only when the check fails, which is when a carrier
            // exists to read it from.
            EXPECT_FALSE(carrier.has_value()) << carrier->media.id;
        } else {
            ASSERT_TRUE(carrier.has_value());
            EXPECT_EQ(carrier->media.id, c.id);
            // The release is rebuilt from the parsed numbers, so leading zeros are gone: "24.04"
            // in the name is "24.4" here.
            EXPECT_EQ(carrier->release, c.release);
        }
    }
}

TEST(TemplatePieces, UrlsShownToOthersLoseQueryFragmentAndCredentials) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://images.example/a.qcow2", "https://images.example/a.qcow2"},
        {"https://u:p@images.example/a.qcow2?token=1#x", "https://images.example/a.qcow2"},
        {"https://u@images.example:8443/a@b.qcow2", "https://images.example:8443/a@b.qcow2"},
        {"https://u:p@w@images.example", "https://images.example"},
        {"not a url?x", "not a url"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vorna::log::redact_url(in), out) << in;
}

TEST(TemplatePieces, HttpsUrls) {
    EXPECT_TRUE(vorna::settings::is_https_url("https://seeds.example/seed/import/"));
    EXPECT_TRUE(vorna::settings::is_https_url("https://127.0.0.1:8443/"));
    // The host is the URL parser's: a text it cannot read as a URL names no host.
    for (const char* bad : {"", "https://", "https:///x", "http://seeds.example/", "HTTPS://seeds.example/",
                            "seeds.example", "https://user@/x", "https://seeds example/",
                            "https://seeds.example:99999/"}) {
        EXPECT_FALSE(vorna::settings::is_https_url(bad)) << bad;
    }
}
