// Seed specs: their files, their checks and the ISO 9660 identifiers of the names.
#include "seed/seed.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <utf8proc.h>

#include "util/unicode.hpp"

namespace vorna::seed {

namespace {

// Describes the seed kinds, checks a spec before an image is made from it, and predicts the ISO
// 9660 names of its files. validate ties the parts together: it takes the required files from the
// kind's table entry, then runs each name through two separate mappings to 8.3 form and refuses
// two files that meet in either. One mapping drops unsuitable characters after full Unicode
// upper-casing, the other replaces them with "_" as the image writer does. Apart from two constant
// tables nothing is shared between calls.
struct KindInfo {
    std::string_view display;
    // Becomes the image's volume id, the label by which the installer finds the seed: cloud-init's
    // NoCloud source looks for CIDATA, Anaconda for OEMDRV.
    std::string_view volume;
    std::array<std::string_view, 2> required;  // empty entries unused
};

// Both entries are built once and live until the process ends, so the reference stays valid.
// Whatever is not Cidata gets the OEMDRV entry; a new kind needs its own branch here.
const KindInfo& info(SeedKind kind) {
    static const KindInfo cidata{"cidata", "CIDATA", {"user-data", "meta-data"}};
    static const KindInfo oemdrv{"oemdrv", "OEMDRV", {"ks.cfg", ""}};
    return kind == SeedKind::Cidata ? cidata : oemdrv;
}

void append_cp(std::string& out, std::int32_t cp) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Full upper-casing: a lower-case letter whose case folding is longer than one
// character (ß, the ligatures, ΐ...) takes the upper case of each folded character,
// which is what the unconditional special casings give; every other character its
// simple mapping.
void append_upper(std::string& out, std::int32_t cp) {
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_LL) {
        utf8proc_int32_t folded[8];
        int last_boundclass = 0;
        const auto n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last_boundclass);
        // "ß" folds to "ss" and is written as "SS". A result of 1 is an ordinary letter and falls
        // through to the simple mapping, as does an error (negative) or a length above 8, for
        // which the buffer would not hold the whole folding.
        if (n > 1 && n <= 8) {
            for (utf8proc_ssize_t i = 0; i < n; ++i) append_cp(out, utf8proc_toupper(folded[i]));
            return;
        }
    }
    append_cp(out, utf8proc_toupper(cp));
}

// Accepts letters and numbers of every script, so "É", "中" and "²" pass, while punctuation and
// combining marks do not. Identifiers built with it may therefore hold more than ASCII.
bool alphanumeric(std::int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Upper-cased, then only letters, digits and "_", at most `limit` characters.
std::string identifier_part(std::string_view text, std::size_t limit) {
    // Upper-casing is a pass of its own because it can lengthen the text, and the limit applies to
    // the result: "straße12" becomes "STRASSE12" and is cut at 8 to "STRASSE1".
    std::string upper;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // a byte that is no character is neither letter nor digit
            n = 1;
        } else {
            append_upper(upper, cp);
        }
        p += n;
        left -= n;
    }
    std::string out;
    std::size_t kept = 0;
    p = reinterpret_cast<const utf8proc_uint8_t*>(upper.data());
    left = static_cast<utf8proc_ssize_t>(upper.size());
    // The limit counts kept characters, not bytes, and dropped ones use up none of it. No error
    // branch is needed, as the first pass wrote only valid UTF-8.
    while (left > 0 && kept < limit) {
        utf8proc_int32_t cp = -1;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (cp == '_' || alphanumeric(cp)) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            ++kept;
        }
        p += n;
        left -= n;
    }
    return out;
}

// Stem and extension at the last "."; a name whose only "." is its first character
// has no extension.
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
    // "a.tar.gz" splits into "a.tar" and "gz"; "a." has an extension that is present but empty.
    // The parts are views into the name.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// The image writer's d-characters: upper-case letters, digits and "_"; a lower-case
// ASCII letter is upper-cased and every other character becomes one "_".
std::string d_chars(std::string_view text, std::size_t limit) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0 && out.size() < limit) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(p, left, &cp);
        // A bad byte leaves cp at -1, which matches no range below and so yields one "_". Stepping
        // by one byte keeps the loop moving.
        if (n <= 0) n = 1;
        if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_') {
            out.push_back(static_cast<char>(cp));
        } else if (cp >= 'a' && cp <= 'z') {
            out.push_back(static_cast<char>(cp - 'a' + 'A'));
        } else {
            out.push_back('_');
        }
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace

std::string_view display(SeedKind kind) { return info(kind).display; }
std::string_view volume_id(SeedKind kind) { return info(kind).volume; }

// Names are compared byte for byte. A repeated name replaces the content and keeps the file's
// position; "KS.CFG" beside "ks.cfg" is stored as a second file and is refused only by validate.
SeedSpec& SeedSpec::add_file(std::string_view name, std::string content) {
    auto it = std::ranges::find_if(files, [&](const auto& f) { return f.first == name; });
    if (it != files.end()) {
        it->second = std::move(content);
    } else {
        files.emplace_back(std::string(name), std::move(content));
    }
    return *this;
}

// "ks.cfg" gives "/KS.CFG;1" and "user-data" gives "/USERDATA.;1": the dot stays even without an
// extension. A stem with nothing usable, such as "---", becomes "FILE".
std::string iso_identifier(std::string_view name) {
    const auto [stem_text, ext_text] = split_name(name);
    std::string stem = identifier_part(stem_text, 8);
    if (stem.empty()) stem = "FILE";
    const std::string ext = ext_text ? identifier_part(*ext_text, 3) : std::string();
    return ext.empty() ? fmt::format("/{}.;1", stem) : fmt::format("/{}.{};1", stem, ext);
}

// Here "user-data" gives "USER_DAT.;1", since the hyphen is replaced rather than dropped and takes
// one of the eight places.
std::string primary_identifier(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    return d_chars(stem, 8) + "." + d_chars(ext, 3) + ";1";
}

Status validate(const SeedSpec& spec) {
    if (spec.files.empty()) return fail(Error::other("seed spec has no files"));
    const KindInfo& kind = info(spec.kind);
    for (std::string_view required : kind.required) {
        // Without this skip the unused second slot of oemdrv would demand a file with an empty
        // name.
        if (required.empty()) continue;
        if (std::ranges::none_of(spec.files, [&](const auto& f) { return f.first == required; })) {
            return fail(Error::other(fmt::format("seed kind {} requires a `{}` file", kind.display, required)));
        }
    }
    // Entry j belongs to spec.files[j], which the collision message relies on to name the earlier
    // file; each pass must therefore add exactly one entry.
    std::vector<std::pair<std::string, std::string>> seen;  // (ours, the writer's) per earlier file
    for (std::size_t i = 0; i < spec.files.size(); ++i) {
        const std::string& name = spec.files[i].first;
        if (name.find_first_of("/\\") != std::string::npos || name.starts_with('.')) {
            return fail(Error::other(fmt::format("seed filename `{}` must be a simple, non-hidden basename",
                                                 util::shown_text(name))));
        }
        std::pair<std::string, std::string> ids{iso_identifier(name), primary_identifier(name)};
        // Each mapping catches pairs the other misses: "a-b" and "ab" meet only in ours (both
        // "AB"), "aé" and "a+" only in the writer's (both "A_"). Identifiers are compared within
        // one mapping, never across the two.
        for (int which = 0; which < 2; ++which) {
            const std::string& id = which == 0 ? ids.first : ids.second;
            for (std::size_t j = 0; j < seen.size(); ++j) {
                const std::string& earlier = which == 0 ? seen[j].first : seen[j].second;
                if (earlier == id) {
                    return fail(Error::other(
                        fmt::format("seed filenames `{}` and `{}` collide as the same ISO 9660 identifier ({})",
                                    util::shown_text(spec.files[j].first), util::shown_text(name), id)));
                }
            }
        }
        seen.push_back(std::move(ids));
    }
    return {};
}

}  // namespace vorna::seed
