// The newest installer image of a distribution, found in the distribution's own
// public release index: Ubuntu's simplestreams documents for Ubuntu Server and
// Desktop, Fedora's releases.json for Fedora Server and Workstation. Each lookup is
// one HTTPS GET of a JSON document (redirects followed over https only, a few hops
// at most); nothing is cached. Also: which of the platform's install profiles fits
// an installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.hpp"
#include "types/types.hpp"

namespace vorna::install_images {

using profile::Distro;

enum class UbuntuEdition : std::uint8_t { Server, Desktop };
enum class FedoraEdition : std::uint8_t { Server, Workstation };

struct InstallerIso {
    Distro distro = Distro::Ubuntu;
    std::string variant;    // "server" or "desktop" (Ubuntu), "server" or "workstation" (Fedora)
    std::string version;    // Ubuntu: the index's version key; Fedora: the release number
    std::string label;      // for people: "Ubuntu 24.04.1 LTS Server (live-server)"
    std::string url;        // download URL of the ISO image
    std::string file_name;  // last segment of the URL
    std::optional<std::int64_t> size;   // bytes, when the index says (Ubuntu only)
    std::optional<std::string> sha256;  // as the index gives it (Ubuntu only)
};

struct FedoraRelease {
    std::string url;
    std::string file_name;
    std::int64_t version = 0;
    FedoraEdition edition = FedoraEdition::Server;
};

// The edition word, lower-cased (not trimmed), of each distribution.
Result<UbuntuEdition> ubuntu_edition(std::string_view word);
Result<FedoraEdition> fedora_edition(std::string_view word);

// The newest image of the distribution, edition word and release selector; every
// request of the lookup may take `timeout`.
Result<InstallerIso> resolve_installer_iso(Distro distro, std::string_view edition, std::string_view release,
                                           std::chrono::nanoseconds timeout);

// Fedora: the newest x86_64 image of the edition in releases.json.
Result<FedoraRelease> fedora_releases(FedoraEdition edition, std::chrono::nanoseconds timeout);
// The same choice made in a releases.json document already read.
Result<FedoraRelease> pick_fedora_release(const Json& releases, FedoraEdition edition);

// Ubuntu: the simplestreams document of a product ("com.ubuntu.releases:ubuntu-server"),
// checked to hold a "products" object.
Result<Json> fetch_stream(std::string_view product, std::chrono::nanoseconds timeout);
// The newest amd64 image of the edition that matches the release selector in a
// simplestreams document; `mirror` is the base its image paths are relative to.
Result<InstallerIso> pick_ubuntu_image(const Json& stream, std::string_view product, UbuntuEdition edition,
                                       std::string_view release, std::string_view mirror);
// Whether a simplestreams product is an LTS release.
bool release_matches(const Json& product);

// Version texts compared number by number ("24.04.10" > "24.04.1"); a piece that
// is not a number counts as 0, and of two equal prefixes the longer is greater.
int compare_versions(std::string_view a, std::string_view b);

// ---- install profiles --------------------------------------------------------

// The install-profile id expected for a release ("24.04.1" gives "ubuntu24.04",
// "41" gives "fedora41", "lts" gives "ubuntu").
std::string normalise_release(Distro distro, std::string_view release);
// The ASCII digits at the start of the text.
std::string_view leading_digits(std::string_view text);
// The best of the platform's install profiles for the release: the exact id, else
// the newest versioned one of the distribution, else a generic one; or nothing.
std::optional<InstallProfile> pick_install_profile(const std::vector<InstallProfile>& profiles, Distro distro,
                                                   std::string_view release);

}  // namespace vorna::install_images
