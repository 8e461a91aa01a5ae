// Resolving typed names to desktops, templates and media; the desktop-name rule.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <utf8proc.h>

#include "cli/resolve/resolve.hpp"
#include "cli/ui/ui.hpp"
#include "util/unicode.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::cli::resolve {

namespace {

// Turns what the user typed into one desktop, template or media, and checks names for new
// desktops. Lookups go from strict to loose, so an exact match wins over a partial one. Desktops
// and templates ask the user when several candidates remain, whereas media takes the first hit.
// These lookups work on lists already fetched; desktop_with_spinner fetches the desktops itself
// before resolving.
constexpr std::size_t kMinNameChars = 4;
constexpr std::size_t kMaxNameChars = 50;

// Counts code points, not bytes: a two-byte "é" adds 1. The loop ends because i advances by the
// length decode_utf8 returns.
std::size_t count_chars(std::string_view text) {
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        std::int32_t cp;
        i += util::decode_utf8(text, i, cp);
        ++n;
    }
    return n;
}

std::string encode(char32_t c) {
    // A byte that was not UTF-8 (kept as a lone surrogate) is shown as the replacement mark.
    if (c >= 0xD800 && c <= 0xDFFF) return "\xEF\xBF\xBD";
    // A code point takes at most four bytes in UTF-8. No terminator is written, so the string is
    // built from the returned length.
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

// An exact name, ignoring case, wins at once. Otherwise a single suggestion is taken without
// asking, several lead to a prompt, and none gives an error listing the available names. The
// desktop is returned as a copy, since the list ends with this call.
Result<Desktop> desktop(std::vector<Desktop> desktops, std::string_view query) {
    if (desktops.empty()) return fail(Error::other("No desktops found."));
    const std::string q = vornavdi::lower_key(query);
    for (const Desktop& d : desktops) {
        if (vornavdi::lower_key(d.name) == q) return d;
    }
    const auto candidates = suggest_desktops(desktops, query);
    if (candidates.empty()) {
        return fail(Error::other(
            fmt::format("Desktop '{}' not found. Available: {}", query, fmt::join(quoted_name(desktops), ", "))));
    }
    if (candidates.size() == 1) return *candidates.front();
    auto chosen =
        ui::select(fmt::format("Multiple desktops match '{}':", query), desktop_label(candidates), query, "desktop");
    if (!chosen) return fail(std::move(chosen.error()));
    return *candidates.at(*chosen);
}

// Goes through all ids before any name, so a template named like another's id can't hide that
// other one. Finding nothing is an empty optional, not an error; an error here comes from the
// selection prompt.
Result<std::optional<Template>> template_(const std::vector<Template>& templates, std::string_view query) {
    const std::string q = vornavdi::lower_key(query);
    for (const Template& t : templates) {
        if (vornavdi::lower_key(t.id) == q) return std::optional<Template>(t);
    }
    for (const Template& t : templates) {
        if (vornavdi::lower_key(t.name) == q) return std::optional<Template>(t);
    }
    const auto candidates = suggest_templates(templates, query);
    if (candidates.empty()) return std::optional<Template>();
    if (candidates.size() == 1) return std::optional<Template>(*candidates.front());
    auto chosen = ui::select(fmt::format("Multiple templates match '{}':", query), template_label(candidates), query,
                             "template");
    if (!chosen) return fail(std::move(chosen.error()));
    return std::optional<Template>(*candidates.at(*chosen));
}

// Three passes: exact id with case respected, whole name ignoring case, then part of a name. It
// never prompts: "ubuntu" against "Ubuntu 22" and "Ubuntu 24" gives whichever is listed first.
std::optional<Media> media(const std::vector<Media>& media, std::string_view query) {
    for (const Media& m : media) {
        if (m.id == query) return m;
    }
    const std::string q = vornavdi::lower_key(query);
    for (const Media& m : media) {
        if (vornavdi::lower_key(m.name) == q) return m;
    }
    for (const Media& m : media) {
        if (vornavdi::lower_key(m.name).find(q) != std::string::npos) return m;
    }
    return std::nullopt;
}

Result<Desktop> desktop_with_spinner(session::CliSession& s, std::string_view query) {
    ui::Spinner spinner("Resolving desktop...");
    auto desktops = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_desktops(); });
    if (!desktops) {
        ui::fail(spinner, "Failed to resolve desktop");
        return fail(std::move(desktops.error()));
    }
    // A selection prompt must start on a clean line.
    spinner.finish();
    auto found = desktop(std::move(*desktops), query);
    if (!found) {
        ui::fail(spinner, "Failed to resolve desktop");
        return fail(std::move(found.error()));
    }
    ui::succeed(spinner, fmt::format("Resolved desktop: {} (state: {})", found->name, found->state));
    // The comparison respects case, so typing "DEV" for "dev" also prints the name that was
    // matched.
    if (found->name != query) ui::print_line(fmt::format("Matched: '{}'", ui::one_line(found->name)));
    return found;
}

// Accepts 4 to 50 characters, both ends included. Length is checked first, so a name that is too
// short and also has bad characters reports its length.
Status validate_desktop_name(std::string_view name) {
    const std::size_t n = count_chars(name);
    if (n < kMinNameChars) {
        return fail(Error::other(fmt::format(
            "Desktop name must be at least {} characters long (got {}). This is a requirement of the VornaVDI server.",
            kMinNameChars, n)));
    }
    if (n > kMaxNameChars) {
        return fail(
            Error::other(fmt::format("Desktop name must be at most {} characters long (got {}).", kMaxNameChars, n)));
    }
    auto bad = invalid_name_chars(name);
    if (!bad.empty()) {
        // unique drops just neighbouring repeats, so the sort must come first: "my?pc!!" yields
        // "?!!", sorted to "!!?" and shown as "!?".
        std::sort(bad.begin(), bad.end());
        bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
        std::string shown;
        for (char32_t c : bad) shown += encode(c);
        return fail(Error::other(fmt::format(
            "Desktop name contains invalid characters: {}\nAllowed: letters, numbers, hyphens (-), and underscores (_)",
            shown)));
    }
    return {};
}

}  // namespace vorna::cli::resolve
