/*
 * Finds a distribution's newest installer image by fetching its release index and choosing one
 * entry from it. resolve_installer_iso checks the edition word, and for Fedora the release
 * selector, before it spends a request; get_index then does the single GET and parses the answer.
 * The choice itself is made by pick_fedora_release or pick_ubuntu_image, which touch no network
 * and work on a document already in memory. Entries of an unexpected shape are mostly skipped
 * rather than reported, so an error usually means that nothing suitable was left. The helpers
 * return pointers into the document, which has to outlive them.
 */
#include "install_images/install_images.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/transport.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::install_images {

namespace {

// Release indexes answer with at most a mirror hop or two.
constexpr int kMaxIndexRedirects = 5;

std::unexpected<Error> refuse(std::string message) { return fail(Error::other(std::move(message))); }

std::string trimmed_lower(std::string_view s) { return util::ascii_lower(util::trim_unicode_space(s)); }

// std::from_chars refuses a leading "+", so it is removed first. The whole text must be a number
// that fits: "41 Beta" and an empty text give nullopt.
std::optional<std::int64_t> parse_int64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A member read as text: a string as it is, null or absent as empty, anything else in its JSON form.
std::string text_of(const Json& object, std::string_view member) {
    if (!object.is_object()) return {};
    auto it = object.find(member);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return util::dump_compact(*it);
}

// A missing member or one of another type counts as unequal, so entries can be filtered without
// checking types first.
bool is_string_equal(const Json& object, std::string_view member, std::string_view value) {
    auto it = object.find(member);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A path that ends in "/" has an empty last segment and takes the fallback name.
std::string last_segment(std::string_view path, std::string_view fallback) {
    auto slash = path.rfind('/');
    std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::string(tail.empty() ? fallback : tail);
}

// One GET of a JSON document with a fresh client; `what` names the index in messages.
Result<Json> get_index(const std::string& url, std::chrono::nanoseconds timeout, std::string_view what,
                       const std::string& parse_name) {
    auto client = http::BlockingTransport::make({.max_redirects = kMaxIndexRedirects, .https_only = true});
    if (!client) return refuse(fmt::format("Failed to build HTTP client: {}", client.error()));
    // The lower bound matters because duration_cast truncates: a timeout of 500 microseconds would
    // otherwise become 0 ms. Zero and negative timeouts are raised to 1 ms as well, and anything
    // above a day is cut to 24 hours.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1), std::chrono::hours(24)));
    auto answer = (*client)->send("GET", url, {{"Accept", "application/json"}}, nullptr, ms);
    if (!answer) return refuse(fmt::format("GET {}: {}", url, answer.error()));
    // An answer with an error status still counts as obtained for the transport, so the status is
    // checked here, before an error page could be reported as malformed JSON.
    if (answer->status >= 400) return refuse(fmt::format("{} releases lookup failed: HTTP {}", what, answer->status));
    auto doc = util::parse_json(answer->body);
    if (!doc) {
        return refuse(fmt::format("Failed to parse {}: {}", parse_name, util::json_parse_error(answer->body)));
    }
    return std::move(*doc);
}

std::string with_trailing_slash(std::string base) {
    if (base.empty() || base.back() != '/') base += '/';
    return base;
}

// The "iso" item of a version entry, when the entry has an "items" object holding one.
const Json* iso_item(const Json& version_entry) {
    if (!version_entry.is_object()) return nullptr;
    auto items = version_entry.find("items");
    if (items == version_entry.end() || !items->is_object()) return nullptr;
    auto iso = items->find("iso");
    return iso == items->end() ? nullptr : &*iso;
}

// pick_ubuntu_image depends on this test: a product that passes has a "versions" object with at
// least one "iso" item, so the later search through its versions cannot come up empty.
bool has_iso(const Json& product) {
    auto versions = product.find("versions");
    if (versions == product.end() || !versions->is_object()) return false;
    return std::any_of(versions->begin(), versions->end(), [](const Json& v) { return iso_item(v) != nullptr; });
}

// The selector arrives trimmed, lower-cased and not empty. "latest" accepts every product and
// leaves the choice to the version comparison; other words must equal the version, the release or
// one of the comma-separated aliases.
bool selector_matches(const Json& product, const std::string& selector) {
    if (selector == "latest") return true;
    if (selector == "lts") return release_matches(product);
    if (util::ascii_lower(text_of(product, "version")) == selector || util::ascii_lower(text_of(product, "release")) == selector) return true;
    const std::string aliases = text_of(product, "aliases");
    // The bound is inclusive, and a missing comma is replaced by the end of the text, so the last
    // alias is tested too; start then becomes size + 1 and the loop ends. With aliases "noble,
    // 24.04" the second piece is trimmed before it is compared.
    for (std::size_t start = 0; start <= aliases.size();) {
        auto comma = aliases.find(',', start);
        if (comma == std::string::npos) comma = aliases.size();
        if (trimmed_lower(std::string_view(aliases).substr(start, comma - start)) == selector) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

// "ws" and "workstation" are accepted as other words for Desktop, just as fedora_edition takes
// "desktop" for Workstation, so the same edition word works for both distributions. The message
// quotes the word as it was given.
Result<UbuntuEdition> ubuntu_edition(std::string_view word) {
    const std::string w = util::ascii_lower(word);
    if (w == "server" || w == "live-server") return UbuntuEdition::Server;
    if (w == "desktop" || w == "ws" || w == "workstation") return UbuntuEdition::Desktop;
    return refuse(fmt::format("unsupported Ubuntu variant '{}' (server, desktop)", word));
}

Result<FedoraEdition> fedora_edition(std::string_view word) {
    const std::string w = util::ascii_lower(word);
    if (w == "server") return FedoraEdition::Server;
    if (w == "ws" || w == "desktop" || w == "workstation") return FedoraEdition::Workstation;
    return refuse(fmt::format("unsupported Fedora variant '{}' (server, workstation)", word));
}

// Returns -1, 0 or 1. Pieces are compared as numbers, so "24.04" and "24.4" are equal, and "24.x"
// equals "24.0". When all shared pieces agree the count decides: "24.04.1" has three against two
// for "24.04" and is greater.
int compare_versions(std::string_view a, std::string_view b) {
    auto pieces = [](std::string_view v) {
        std::vector<std::int64_t> out;
        for (std::size_t start = 0;;) {
            auto dot = v.find('.', start);
            auto piece = util::trim_unicode_space(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start));
            out.push_back(parse_int64(piece).value_or(0));
            if (dot == std::string_view::npos) return out;
            start = dot + 1;
        }
    };
    const auto pa = pieces(a), pb = pieces(b);
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    }
    return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// A title containing "lts" in any case settles it. Otherwise the version must be a number, a dot
// and exactly "04", with an even number in front: "24.04" passes, "23.04" fails on the odd 23 and
// "24.10" on its second piece.
bool release_matches(const Json& product) {
    if (util::ascii_lower(text_of(product, "release_title")).find("lts") != std::string::npos) return true;
    const std::string version = text_of(product, "version");
    const auto dot = version.find('.');
    if (dot == std::string::npos || version.size() - dot - 1 != 2 || version.compare(dot + 1, 2, "04") != 0) {
        return false;
    }
    auto major = parse_int64(util::trim_unicode_space(std::string_view(version).substr(0, dot)));
    return major && *major % 2 == 0;
}

Result<FedoraRelease> pick_fedora_release(const Json& releases, FedoraEdition edition) {
    if (!releases.is_array()) return refuse("releases.json did not contain a list");
    const bool server = edition == FedoraEdition::Server;
    const std::string_view variant = server ? "Server" : "Workstation";
    // The URL must also contain this marker, because the variant alone does not tell which kind of
    // image a link leads to: the network installer is wanted for Server, the live image for
    // Workstation.
    const std::string_view marker = server ? "netinst" : "Live";
    std::optional<FedoraRelease> best;
    for (const Json& entry : releases) {
        if (!entry.is_object() || !is_string_equal(entry, "arch", "x86_64") || !is_string_equal(entry, "variant", variant)) {
            continue;
        }
        auto link = entry.find("link");
        if (link == entry.end() || !link->is_string()) continue;
        const std::string& url = link->get_ref<const std::string&>();
        if (url.find(marker) == std::string::npos) continue;
        auto v = entry.find("version");
        if (v == entry.end()) continue;
        std::optional<std::int64_t> version;
        // The version may be a string or an integer. A string that is not purely a number, such as
        // "41 Beta", leaves version empty and the entry is skipped, as is a fractional number. An
        // unsigned value above INT64_MAX is turned away before get<std::int64_t>, which would
        // change it.
        if (v->is_string()) {
            version = parse_int64(util::trim_unicode_space(v->get_ref<const std::string&>()));
        } else if (v->is_number_integer() &&
                   (v->is_number_unsigned() ? v->get<std::uint64_t>() <= std::uint64_t(INT64_MAX) : true)) {
            version = v->get<std::int64_t>();
        }
        if (!version) continue;
        if (best && *version <= best->version) continue;  // the first of equal versions stays
        best = FedoraRelease{url, last_segment(url, "fedora.iso"), *version, edition};
    }
    if (!best) {
        return refuse(fmt::format("No Fedora {} x86_64 image with '{}' found in releases.json", variant, marker));
    }
    return std::move(*best);
}

Result<FedoraRelease> fedora_releases(FedoraEdition edition, std::chrono::nanoseconds timeout) {
    auto doc = get_index(settings::fedora_index(), timeout, "Fedora", "releases.json");
    if (!doc) return fail(doc.error());
    return pick_fedora_release(*doc, edition);
}

// The product name becomes the file name: "com.ubuntu.releases:ubuntu" is read from
// streams/v1/com.ubuntu.releases:ubuntu.json below the mirror.
Result<Json> fetch_stream(std::string_view product, std::chrono::nanoseconds timeout) {
    const std::string url =
        fmt::format("{}streams/v1/{}.json", with_trailing_slash(settings::ubuntu_mirror()), product);
    auto doc = get_index(url, timeout, "Ubuntu", fmt::format("{}.json", product));
    if (!doc) return fail(doc.error());
    auto products = doc->find("products");
    // The shape is checked here so that a wrong document is reported as such and not as a release
    // that could not be found.
    if (!doc->is_object() || products == doc->end() || !products->is_object()) {
        return refuse(fmt::format("{}.json did not contain a products map", product));
    }
    return std::move(*doc);
}

// Chooses in two steps: first the product with the highest version among those matching
// architecture, image type and selector, then the highest version key inside that product. The
// parts of the result come from the chosen "iso" item, except for the LTS mark, which is judged on
// the product.
Result<InstallerIso> pick_ubuntu_image(const Json& stream, std::string_view product_name, UbuntuEdition edition,
                                       std::string_view release, std::string_view mirror) {
    const std::string_view image_type = edition == UbuntuEdition::Server ? "live-server" : "desktop";
    constexpr std::string_view arch = "amd64";
    std::string selector = trimmed_lower(release);
    // No release given means the newest LTS, not the newest release of all.
    if (selector.empty()) selector = "lts";

    const Json* best = nullptr;
    if (auto products = stream.find("products"); products != stream.end() && products->is_object()) {
        for (const Json& product : *products) {
            if (!product.is_object() || !is_string_equal(product, "arch", arch) ||
                !is_string_equal(product, "image_type", image_type) || !selector_matches(product, selector) ||
                !has_iso(product)) {
                continue;
            }
            // Only a strictly greater version replaces the current best, so the first of equal
            // products stays.
            if (best == nullptr || compare_versions(text_of(product, "version"), text_of(*best, "version")) > 0) {
                best = &product;
            }
        }
    }
    if (best == nullptr) {
        return refuse(fmt::format("No Ubuntu {} {} image matching release '{}' found in {}.json", image_type, arch,
                                  release, product_name));
    }

    const Json* chosen_item = nullptr;
    std::string chosen_key;
    // operator[] on a const object needs the key to exist; has_iso has made sure of that for best.
    const Json& versions = (*best)["versions"];
    for (auto it = versions.begin(); it != versions.end(); ++it) {
        const Json* item = iso_item(it.value());
        // Versions without an ISO are passed over, so the result can be older than the newest key
        // in the list.
        if (item == nullptr) continue;
        if (chosen_item == nullptr || compare_versions(it.key(), chosen_key) > 0) {
            chosen_item = item;
            chosen_key = it.key();
        }
    }
    // iso_item only shows that an "iso" member exists, not that it is an object, so its type is
    // tested before the path is used. A missing, non-string or empty path ends the lookup with an
    // error; no older version is tried instead.
    auto path = chosen_item->is_object() ? chosen_item->find("path") : chosen_item->end();
    if (!chosen_item->is_object() || path == chosen_item->end() || !path->is_string() ||
        path->get_ref<const std::string&>().empty()) {
        return refuse(fmt::format("Ubuntu {} ISO entry has no path", chosen_key));
    }
    // A view into the document. Its leading slashes go because mirror already ends in one: "m/"
    // and "/a/x.iso" join as "m/a/x.iso".
    std::string_view relative = path->get_ref<const std::string&>();
    const std::string file_name = last_segment(relative, "ubuntu.iso");
    while (relative.starts_with('/')) relative.remove_prefix(1);

    InstallerIso iso;
    iso.distro = Distro::Ubuntu;
    iso.variant = edition == UbuntuEdition::Server ? "server" : "desktop";
    iso.version = chosen_key;
    iso.label = fmt::format("Ubuntu {}{} {}", chosen_key, release_matches(*best) ? " LTS" : "",
                            edition == UbuntuEdition::Server ? "Server (live-server)" : "Desktop (Live)");
    iso.url = fmt::format("{}{}", mirror, relative);
    iso.file_name = file_name;
    // Checksum and size are extras: when one is absent or has the wrong type, its field stays
    // empty and the image is still returned.
    if (auto sha = chosen_item->find("sha256"); sha != chosen_item->end() && sha->is_string()) {
        iso.sha256 = sha->get<std::string>();
    }
    if (auto size = chosen_item->find("size"); size != chosen_item->end() && size->is_number_integer()) {
        // A size above INT64_MAX is left out, since converting it would give a wrong number.
        if (!size->is_number_unsigned() || size->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
            iso.size = size->get<std::int64_t>();
        }
    }
    return iso;
}

Result<InstallerIso> resolve_installer_iso(Distro distro, std::string_view edition, std::string_view release,
                                           std::chrono::nanoseconds timeout) {
    if (distro == Distro::Fedora) {
        auto fe = fedora_edition(edition);
        if (!fe) return fail(fe.error());
        // For Fedora an empty selector, "lts" and "latest" all mean the newest release in the
        // index. Any other word is refused before the request is made.
        const std::string selector = trimmed_lower(release);
        if (!selector.empty() && selector != "lts" && selector != "latest") {
            return refuse(fmt::format("Fedora has no '{}' selector — releases.json lists only current releases, so "
                                      "`release:` must be omitted or set to `latest`",
                                      release));
        }
        auto found = fedora_releases(*fe, timeout);
        if (!found) return fail(found.error());
        const bool server = *fe == FedoraEdition::Server;
        InstallerIso iso;
        iso.distro = Distro::Fedora;
        iso.variant = server ? "server" : "workstation";
        iso.version = std::to_string(found->version);
        iso.label = fmt::format("Fedora {} {}", found->version, server ? "Server (Net Install)" : "Workstation (Live)");
        iso.url = std::move(found->url);
        iso.file_name = std::move(found->file_name);
        return iso;
    }
    auto ue = ubuntu_edition(edition);
    if (!ue) return fail(ue.error());
    const std::string_view product =
        *ue == UbuntuEdition::Server ? "com.ubuntu.releases:ubuntu-server" : "com.ubuntu.releases:ubuntu";
    auto stream = fetch_stream(product, timeout);
    if (!stream) return fail(stream.error());
    // pick_ubuntu_image joins mirror and path by plain concatenation, so the base must end in a
    // slash, as it did when fetch_stream built the index URL.
    return pick_ubuntu_image(*stream, product, *ue, release, with_trailing_slash(settings::ubuntu_mirror()));
}

}  // namespace vorna::install_images
