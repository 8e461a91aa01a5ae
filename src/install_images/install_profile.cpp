/*
 * Maps a release text to an install-profile id and picks the closest profile on offer.
 * pick_install_profile first looks for the id that normalise_release builds, then compares the
 * numeric suffixes of the distribution's own profiles, and last tries generic ids. Versions are
 * compared as lists of numbers, not as text. The helpers hand out views and pointers into their
 * arguments, so the profile list must stay unchanged during a pick; the result itself is a copy.
 */
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "install_images/install_images.hpp"

namespace vorna::install_images {

namespace {

// Accepts the text only as a whole: empty input, trailing characters and values beyond 64 bits
// give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// "24.04" of "ubuntu24.04": one or more pieces of digits joined by single dots.
std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view text) {
    std::vector<std::uint64_t> out;
    for (std::size_t start = 0;;) {
        auto dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (leading_digits(piece).size() != piece.size()) return std::nullopt;
        auto n = parse_u64(piece);
        if (!n) return std::nullopt;
        out.push_back(*n);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Searching from the back makes the last of several profiles with the same id win.
const InstallProfile* last_with_id(const std::vector<InstallProfile>& profiles, std::string_view id) {
    for (auto it = profiles.rbegin(); it != profiles.rend(); ++it) {
        if (it->id == id) return &*it;
    }
    return nullptr;
}

}  // namespace

std::string_view leading_digits(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return text.substr(0, n);
}

// Reads pieces until one does not start with a digit. "24.04.1" gives 24, 4, 1, and "{:02}"
// restores the zero that parsing dropped, for "ubuntu24.04"; Fedora uses the first number alone.
std::string normalise_release(Distro distro, std::string_view release) {
    std::vector<std::uint64_t> numbers;
    for (std::size_t start = 0;;) {
        auto dot = release.find('.', start);
        auto n = parse_u64(leading_digits(release.substr(start, dot == std::string_view::npos ? release.npos : dot - start)));
        if (!n) break;
        numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::string id(distro.name());
    if (numbers.empty()) return id;
    id += std::to_string(numbers[0]);
    if (distro == Distro::Ubuntu && numbers.size() > 1) id += fmt::format(".{:02}", numbers[1]);
    return id;
}

std::optional<InstallProfile> pick_install_profile(const std::vector<InstallProfile>& profiles, Distro distro,
                                                   std::string_view release) {
    if (const auto* exact = last_with_id(profiles, normalise_release(distro, release))) return *exact;

    const std::string_view name = distro.name();
    const InstallProfile* newest = nullptr;
    std::vector<std::uint64_t> newest_version;
    for (const auto& p : profiles) {
        if (!std::string_view(p.id).starts_with(name)) continue;
        auto version = dotted_numbers(std::string_view(p.id).substr(name.size()));
        // Ids with no suffix or a non-numeric one, such as "ubuntu-unknown", are left out here and
        // can only match by exact id.
        if (!version) continue;
        // Being strict, the comparison keeps the first of equal versions. {24, 4} beats {22, 10}
        // on its first number.
        if (newest == nullptr || *version > newest_version) {  // lexicographic, longer wins a tie of prefixes
            newest = &p;
            newest_version = std::move(*version);
        }
    }
    if (newest != nullptr) return *newest;

    for (const std::string& generic : {std::string(name) + "-unknown", std::string("linux"), std::string("unknown")}) {
        if (const auto* p = last_with_id(profiles, generic)) return *p;
    }
    return std::nullopt;
}

}  // namespace vorna::install_images
