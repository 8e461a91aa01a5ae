/*
 * Turns a YAML build profile into a BuildProfile or one error. `load` reads the file, `parse_yaml`
 * reduces the stream to one document, and `validate` checks the key names, then takes image,
 * template, user, hostname and the remaining settings in turn, stopping at the first failure.
 * Lookups go through `present`, which treats null as absent so that a default applies. Later steps
 * use earlier results: the release default needs the distro, the hostname default the template
 * name. A password or SSH key missing from the profile is requested from the caller's TextSource
 * functions.
 */
#include "profile/profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

#include "seed/render.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace vorna::profile {

namespace fs = std::filesystem;
using Kind = Yaml::Kind;

namespace {

// A new setting must be added to the list of its section as well as to `validate`; until then
// `check_keys` refuses each profile that uses it.
constexpr std::array<std::string_view, 10> kTopKeys{"image",  "template", "user",     "hostname", "timezone",
                                                    "locale", "keyboard", "packages", "run",      "files"};
constexpr std::array<std::string_view, 3> kImageKeys{"distro", "variant", "release"};
constexpr std::array<std::string_view, 6> kTemplateKeys{"name",      "description", "vcpus",
                                                        "memory_gb", "memory_mb",   "disk_gb"};
// `password` and `password_env` are both known keys here; that they exclude each other is enforced
// in `resolve_password`.
constexpr std::array<std::string_view, 4> kUserKeys{"name", "password", "password_env", "ssh_key"};
// The variables that hold the user's own platform credentials.
constexpr std::array<std::string_view, 3> kOwnSecretVars{"NORDEL_PASSWORD", "NORDEL_USERNAME", "VORNA_API_KEY"};

constexpr std::string_view kSeedGone =
    "`seed:` is gone. Builds no longer use a seed ISO for an unattended install — `vorna build` opens a viewer, "
    "you install the OS (user, password, SSH server), and it takes over from there. Delete the section; nothing "
    "replaces it.";

// The returned unexpected value converts to a Status as well as to a Result of whatever type, so
// one helper serves each function below.
std::unexpected<Error> refuse(std::string message) { return fail(Error::other(std::move(message))); }

// The member `key`, with a YAML null counting as absent.
const Yaml* present(const Yaml& section, std::string_view key) {
    const Yaml* v = section.find(key);
    return v != nullptr && !v->is(Kind::Null) ? v : nullptr;
}

// Unlike `present`, this counts a key whose value is null. The either/or checks use it, so
// `memory_gb: ~` next to `memory_mb: 4096` is still refused as setting both.
bool written(const Yaml& section, std::string_view key) { return section.find(key) != nullptr; }

// Unicode scalar values of UTF-8 text; a byte that starts no valid character
// stands for itself (as 0xDC00 + byte, after every real character but the surrogates).
std::vector<std::int32_t> code_points(std::string_view text) {
    std::vector<std::int32_t> out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t pos = 0, size = static_cast<utf8proc_ssize_t>(text.size());
    while (pos < size) {
        utf8proc_int32_t c = -1;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (n <= 0) {
            // ASCII bytes decode on their own, so a failing byte is 0x80 or above and lands in
            // 0xDC80 to 0xDCFF: 0xFF becomes 0xDCFF. Stepping one byte keeps the loop moving and
            // lets the text after the bad byte decode normally.
            c = 0xDC00 + bytes[pos];
            n = 1;
        }
        out.push_back(c);
        pos += n;
    }
    return out;
}

// The inverse of `code_points`: 0xDCFF goes back to the single byte 0xFF, so text that is taken
// apart and joined again keeps its invalid bytes. Other values take at most the four bytes of
// `buf`.
std::string encode(std::int32_t c) {
    if (c >= 0xDC80 && c <= 0xDCFF) return std::string(1, static_cast<char>(c - 0xDC00));
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(c, buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// The guest's shell reads the set-up script as C strings, and the platform's records
// and the guest's tools take C strings too: a NUL would be dropped or cut the text on
// the way, and the guest would get other text than the profile holds.
Status no_nul(std::string_view text, std::string_view label) {
    if (text.find('\0') == std::string_view::npos) return {};
    return refuse(fmt::format("`{}` must not contain a NUL byte", label));
}

// A non-empty string, trimmed; nothing when absent (or null).
Result<std::optional<std::string>> text_of(const Yaml* v, std::string_view label) {
    // Absent and null are the one case that yields nothing. A string of blanks is an error, so a
    // caller's default does not silently replace a value that was written but left empty.
    if (v == nullptr || v->is(Kind::Null)) return std::optional<std::string>();
    if (v->is(Kind::Str)) {
        // The check runs on the untrimmed text, so a NUL is reported whatever trimming would do to
        // the ends.
        if (auto ok = no_nul(v->text, label); !ok) return fail(ok.error());
        std::string_view t = util::trim_unicode_space(v->text);
        if (!t.empty()) return std::optional<std::string>(std::string(t));
    }
    return refuse(fmt::format("`{}` must be a non-empty string", label));
}

Result<std::optional<std::string>> text_value(const Yaml& section, std::string_view key, std::string_view label) {
    return text_of(present(section, key), label);
}

// The fallback is built by the caller before the lookup, even when the key is given, so whatever
// it is derived from must already be set.
Result<std::string> text_or(const Yaml& section, std::string_view key, std::string_view label, std::string fallback) {
    auto v = text_value(section, key, label);
    if (!v) return fail(v.error());
    return v->value_or(std::move(fallback));
}

Result<std::int64_t> positive_integer(const Yaml& v, std::string_view label) {
    if (!v.is(Kind::Int)) return refuse(fmt::format("`{}` must be a whole number", label));
    // When the number does not fit in 64 bits, `integer` holds no usable value and the sign is
    // read from the text. So -99999999999999999999 is reported as not greater than zero, and
    // 99999999999999999999 passes on to the "too large" message.
    if (v.integer_fits ? v.integer <= 0 : v.text.starts_with('-')) {
        return refuse(fmt::format("`{}` must be greater than zero", label));
    }
    if (!v.integer_fits) return refuse(fmt::format("`{}` is too large", label));
    return v.integer;
}

Result<std::int64_t> count_or(const Yaml& section, std::string_view key, std::string_view label,
                              std::int64_t fallback) {
    const Yaml* v = present(section, key);
    if (v == nullptr) return fallback;
    return positive_integer(*v, label);
}

// An absent or null list is an empty one. One bad entry fails the whole list, and the index in the
// message counts from zero: in `[curl, 5]` the entry `packages[1]` is refused, because an unquoted
// 5 is an integer.
Result<std::vector<std::string>> text_list(const Yaml& top, std::string_view key) {
    std::vector<std::string> out;
    const Yaml* v = present(top, key);
    if (v == nullptr) return out;
    if (!v->is(Kind::Seq)) return refuse(fmt::format("`{}` must be a list of strings", key));
    for (std::size_t i = 0; i < v->items.size(); ++i) {
        const Yaml& item = v->items[i];
        // A non-string entry is mapped to empty text, so wrong type and blank text share the one
        // refusal below.
        std::string_view t = item.is(Kind::Str) ? util::trim_unicode_space(item.text) : std::string_view();
        if (t.empty()) return refuse(fmt::format("`{}[{}]` must be a non-empty string", key, i));
        if (auto ok = no_nul(t, fmt::format("{}[{}]", key, i)); !ok) return fail(ok.error());
        out.emplace_back(t);
    }
    return out;
}

// An absent section is an empty mapping.
Result<const Yaml*> section(const Yaml& top, std::string_view name) {
    // The fallback is static because a pointer to it is returned. In the other case the pointer
    // leads into `top`, which therefore has to outlive its use.
    static const Yaml empty = [] {
        Yaml y;
        y.kind = Kind::Map;
        return y;
    }();
    const Yaml* v = present(top, name);
    if (v == nullptr) return &empty;
    if (!v->is(Kind::Map)) return refuse(fmt::format("`{}` must be a mapping, got {}", name, v->kind_name()));
    // Names other than "image" and "template" get the user keys, so a further section needs its
    // own branch here.
    if (auto ok = check_keys(*v, name, name == "image"      ? std::span<const std::string_view>(kImageKeys)
                                       : name == "template" ? std::span<const std::string_view>(kTemplateKeys)
                                                            : std::span<const std::string_view>(kUserKeys));
        !ok) {
        return fail(ok.error());
    }
    return v;
}

// The whole file; the error is the operating system's description.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto text = util::read_to_end(path);
    if (!text) return std::unexpected(util::read_failure(path, text.error()));
    return std::move(*text);
}

// Length is counted in characters and tested before the alphabet, so "ab1" fails with a count of
// 3, while a four-character name with an accented letter gets past the length tests and is refused
// for that letter.
Status check_template_name(const std::string& name) {
    const auto chars = code_points(name);
    if (chars.size() < 4) {
        return refuse(fmt::format(
            "`template.name` must be at least 4 characters (got {}) — an VornaVDI server requirement", chars.size()));
    }
    if (chars.size() > 50) {
        return refuse(fmt::format("`template.name` must be at most 50 characters (got {})", chars.size()));
    }
    std::vector<std::int32_t> bad;
    for (auto c : chars) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) bad.push_back(c);
    }
    if (bad.empty()) return {};
    // Sorting brings equal characters together, as std::unique removes neighbouring repeats only.
    // The name "a?b!c?" collects ?, !, ? and reports "!?".
    std::sort(bad.begin(), bad.end());
    bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
    std::string list;
    for (auto c : bad) list += encode(c);
    return refuse(fmt::format(
        "`template.name` contains invalid characters: {}\nAllowed: letters, numbers, hyphens (-), and underscores (_)",
        list));
}

// Sources are tried in order: the named environment variable, the literal in the profile, then the
// caller's function. A null under either key falls through to the next source, but writing both
// keys is refused even if one is null.
Result<std::string> resolve_password(const Yaml& user, const TextSource& password_fn) {
    if (written(user, "password") && written(user, "password_env")) {
        return refuse("set either `user.password` or `user.password_env`, not both");
    }
    std::string password;
    auto env_name = text_value(user, "password_env", "user.password_env");
    if (!env_name) return fail(env_name.error());
    if (*env_name) {
        // A profile may come from someone else: it must not make the user's own
        // sign-in secret the guest's password, which `build` records on the platform.
        if (std::find(kOwnSecretVars.begin(), kOwnSecretVars.end(), **env_name) != kOwnSecretVars.end()) {
            return refuse(fmt::format(
                "`user.password_env` names {}, which holds your own vorna credentials; a build profile may not give "
                "them to the guest — name a variable that holds the guest's password",
                **env_name));
        }
        auto value = util::env_text(**env_name);
        if (!value) {
            return refuse(fmt::format("`user.password_env` names {}, but that variable is empty or unset", **env_name));
        }
        password = std::move(*value);
    } else if (const Yaml* p = present(user, "password")) {
        // The literal is not trimmed, unlike the other texts of a profile: blanks at either end
        // are part of the password. That is why this branch does not go through `text_value`.
        if (!p->is(Kind::Str) || p->text.empty()) return refuse("`user.password` must be a non-empty string");
        if (auto ok = no_nul(p->text, "user.password"); !ok) return fail(ok.error());
        password = p->text;
    } else if (password_fn) {
        auto got = password_fn();
        if (!got) return fail(got.error());
        password = std::move(*got);
    } else {
        return refuse(
            "no password: set `user.password`, or `user.password_env: SOME_VAR`, or run this on a terminal so it can "
            "be prompted for");
    }
    // The three sources meet here, so a password from a variable or a prompt has to meet the same
    // rules as one written in the profile.
    if (auto ok = seed_render::validate_password(password); !ok) return fail(ok.error());
    return password;
}

}  // namespace

Result<Distro> Distro::from_str(std::string_view text) {
    std::string t(util::trim_unicode_space(text));
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 0x7F can be where char is signed.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "ubuntu") return Distro(Ubuntu);
    if (t == "fedora") return Distro(Fedora);
    return refuse(fmt::format("unsupported distro '{}' (supported: ubuntu, fedora)", text));
}

// Gathers the unknown keys before refusing, so that one run reports them together. A key that is
// not a string, such as `1:`, is unknown whatever the list holds.
Status check_keys(const Yaml& mapping, std::string_view section, std::span<const std::string_view> allowed) {
    std::vector<std::string> unknown;
    for (const auto& [k, v] : mapping.members) {
        const bool ok = k.is(Kind::Str) && std::find(allowed.begin(), allowed.end(), k.text) != allowed.end();
        if (!ok) unknown.push_back(k.key_text());
    }
    if (unknown.empty()) return {};
    // Different keys can print alike: the integer 1 and the string "1" both read as 1. Removing
    // repeats before the message is built keeps the list short and the singular or plural right.
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    // The removed section is explained at the top level alone; a `seed` key inside another section
    // gets the ordinary message. It also takes precedence over other unknown keys found beside it.
    if (section == "profile" && std::find(unknown.begin(), unknown.end(), "seed") != unknown.end()) {
        return refuse(std::string(kSeedGone));
    }
    std::vector<std::string_view> sorted(allowed.begin(), allowed.end());
    std::sort(sorted.begin(), sorted.end());
    return refuse(fmt::format("unknown key{} in `{}`: {}\nAllowed: {}", unknown.size() > 1 ? "s" : "", section,
                              fmt::join(unknown, ", "), fmt::join(sorted, ", ")));
}

// The value is tried as key text, then as a path. Whichever way the key is obtained, it is trimmed
// and passes through `validate_ssh_key` at the end.
Result<std::string> resolve_ssh_key(const Yaml* value, const std::string& profile_dir, const TextSource& key_fn) {
    std::string key;
    auto given = text_of(value, "user.ssh_key");
    if (!given) return fail(given.error());
    if (!*given) {
        if (!key_fn) return refuse("`user.ssh_key` is required (path to an OpenSSH public key)");
        auto got = key_fn();
        if (!got) return fail(got.error());
        key = std::string(util::trim_unicode_space(*got));
    } else if (const std::string& v = **given; v.starts_with("ssh-") || v.starts_with("ecdsa-") || v.starts_with("sk-")) {
        key = v;
    } else {
        fs::path file = util::expand_home(v);
        // Relative paths start at the profile's directory, not the working directory:
        // `keys/me.pub` in /srv/p/build.yaml means /srv/p/keys/me.pub. For a profile given as a
        // bare file name the directory is empty and the path stays as it is.
        if (file.is_relative()) file = fs::path(profile_dir) / file;
        struct stat st{};
        // The type has to be known before the file is opened, since opening a FIFO can already
        // block. stat follows symbolic links, so it is the target that gets judged.
        if (::stat(file.c_str(), &st) != 0) {
            return refuse(
                fmt::format("`user.ssh_key` is neither an OpenSSH public key nor an existing file: {}", file.string()));
        }
        // The profile names the file, and a profile may come from anyone: a device
        // (/dev/zero) would be read without end and a FIFO would wait for ever.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return refuse(fmt::format("read `user.ssh_key` {}: not a regular file", file.string()));
        auto text = read_text_file(file.string());
        if (!text) return refuse(fmt::format("read `user.ssh_key` {}: {}", file.string(), text.error()));
        // `text_of` has checked the path for a NUL, not the content of the file, so the content
        // needs its own test.
        if (text->find('\0') != std::string::npos) {
            return refuse(fmt::format("read `user.ssh_key` {}: it holds a NUL byte", file.string()));
        }
        key = std::string(util::trim_unicode_space(*text));
    }
    if (auto ok = seed_render::validate_ssh_key(key); !ok) return fail(ok.error());
    return key;
}

std::string default_hostname(std::string_view template_name) {
    std::string out;
    // Maps character by character: "__Web_01_" becomes "--web-01-", and the trim below leaves
    // "web-01". Letters and digits of other scripts count too, through their Unicode category.
    for (auto c : code_points(template_name)) {
        // The range tests rely on utf8proc numbering the letter categories LU to LO in one run and
        // the number categories ND to NO in another.
        const auto cat = utf8proc_category(c);
        const bool alnum = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
        out += alnum && !(c >= 0xDC80 && c <= 0xDCFF) ? encode(utf8proc_tolower(c)) : std::string("-");
    }
    const auto first = out.find_first_not_of('-');
    // A name of separators alone, such as "____", is a valid template name but leaves nothing
    // here, hence the fixed name.
    if (first == std::string::npos) return "vorna";
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    // The limit is applied to decoded characters, so the cut cannot fall inside a multi-byte one.
    const auto chars = code_points(out);
    if (chars.size() > 63) {
        std::string cut;
        for (std::size_t i = 0; i < 63; ++i) cut += encode(chars[i]);
        out = std::move(cut);
    }
    return out;
}

Result<Yaml> parse_yaml(std::string_view content, const std::string& path) {
    auto docs = parse_yaml_stream(content);
    if (!docs) return refuse(fmt::format("parse profile {}: {}", path, docs.error()));
    if (docs->size() > 1) return refuse(fmt::format("parse profile {}: expected a single document in the stream", path));
    // An empty file gives a null document instead of an error here; `validate` then reports it as
    // an empty profile.
    if (docs->empty()) return Yaml{};
    return std::move(docs->front());
}

Result<BuildProfile> validate(const Yaml& doc, const std::string& path, const TextSource& password_fn,
                              const TextSource& key_fn) {
    if (doc.is(Kind::Null) || (doc.is(Kind::Map) && doc.members.empty())) return refuse("profile is empty");
    if (!doc.is(Kind::Map)) return refuse(fmt::format("`profile` must be a mapping, got {}", doc.kind_name()));
    // Key names are checked before values are read, so a misspelt optional key is reported and
    // does not quietly leave its default in force.
    if (auto ok = check_keys(doc, "profile", kTopKeys); !ok) return fail(ok.error());

    const std::string profile_dir = fs::path(path).parent_path().string();
    BuildProfile p;
    p.source = path;

    auto image = section(doc, "image");
    if (!image) return fail(image.error());
    auto distro_text = text_value(**image, "distro", "image.distro");
    if (!distro_text) return fail(distro_text.error());
    if (!*distro_text) return refuse("`image.distro` is required (ubuntu or fedora)");
    auto distro = Distro::from_str(**distro_text);
    if (!distro) return fail(distro.error());
    p.distro = *distro;
    auto variant = text_or(**image, "variant", "image.variant", "server");
    if (!variant) return fail(variant.error());
    p.variant = std::move(*variant);
    // The default depends on `p.distro`, which must be set by now. Releases have to be quoted: an
    // unquoted 24.04 resolves to a float and is refused as not being a string.
    auto release = text_or(**image, "release", "image.release", p.distro == Distro::Ubuntu ? "lts" : "latest");
    if (!release) return fail(release.error());
    p.release = std::move(*release);

    auto tmpl = section(doc, "template");
    if (!tmpl) return fail(tmpl.error());
    const Yaml& t = **tmpl;
    auto name = text_value(t, "name", "template.name");
    if (!name) return fail(name.error());
    if (!*name) return refuse("`template.name` is required");
    if (auto ok = check_template_name(**name); !ok) return fail(ok.error());
    p.template_name = **name;
    auto description = text_value(t, "description", "template.description");
    if (!description) return fail(description.error());
    // Counts characters, not bytes, so 255 accented letters pass although they take 510 bytes in
    // UTF-8.
    if (*description && code_points(**description).size() > 255) {
        return refuse("`template.description` must be ≤ 255 characters (upstream schema cap)");
    }
    p.description = *description;
    if (written(t, "memory_gb") && written(t, "memory_mb")) {
        return refuse("set either `template.memory_gb` or `template.memory_mb`, not both");
    }
    if (written(t, "memory_mb")) {
        auto mb = count_or(t, "memory_mb", "template.memory_mb", 8192);
        if (!mb) return fail(mb.error());
        p.memory_mb = *mb;
    } else {
        auto gb = count_or(t, "memory_gb", "template.memory_gb", 8);
        if (!gb) return fail(gb.error());
        // The bound keeps the multiplication below within 64 bits: 9007199254740991 GB is the
        // largest value accepted, and one more times 1024 would be 2^63. An ordinary 16 becomes
        // 16384 MB.
        if (*gb > std::numeric_limits<std::int64_t>::max() / 1024) return refuse("`template.memory_gb` is too large");
        p.memory_mb = *gb * 1024;
    }
    auto vcpus = count_or(t, "vcpus", "template.vcpus", 4);
    if (!vcpus) return fail(vcpus.error());
    p.vcpus = *vcpus;
    auto disk = count_or(t, "disk_gb", "template.disk_gb", 100);
    if (!disk) return fail(disk.error());
    p.disk_gb = *disk;

    auto user_section = section(doc, "user");
    if (!user_section) return fail(user_section.error());
    const Yaml& user = **user_section;
    auto user_name = text_value(user, "name", "user.name");
    if (!user_name) return fail(user_name.error());
    if (!*user_name) return refuse("`user.name` is required");
    if (auto ok = seed_render::validate_username(**user_name); !ok) return fail(ok.error());
    p.user_name = **user_name;
    // This may prompt the user, so it comes after the image, the template and the user name: a
    // mistake in those is reported without asking for a password first.
    auto password = resolve_password(user, password_fn);
    if (!password) return fail(password.error());
    p.password = std::move(*password);
    auto key = resolve_ssh_key(present(user, "ssh_key"), profile_dir, key_fn);
    if (!key) return fail(key.error());
    p.ssh_key = std::move(*key);

    // The derived name goes through the same validation as a written one, so the default is not
    // exempt from the hostname rules.
    auto hostname = text_or(doc, "hostname", "hostname", default_hostname(p.template_name));
    if (!hostname) return fail(hostname.error());
    if (auto ok = seed_render::validate_hostname(*hostname); !ok) return fail(ok.error());
    p.hostname = std::move(*hostname);

    // Each pair points at a field of `p` that already holds its default from BuildProfile. That
    // value is passed as the fallback, so the defaults are kept in one place.
    for (auto [field, key_name] : {std::pair{&p.timezone, "timezone"}, std::pair{&p.locale, "locale"},
                                   std::pair{&p.keyboard, "keyboard"}}) {
        auto v = text_or(doc, key_name, key_name, *field);
        if (!v) return fail(v.error());
        *field = std::move(*v);
    }
    auto packages = text_list(doc, "packages");
    if (!packages) return fail(packages.error());
    p.packages = std::move(*packages);
    auto run = text_list(doc, "run");
    if (!run) return fail(run.error());
    p.run = std::move(*run);

    if (const Yaml* files = present(doc, "files")) {
        if (!files->is(Kind::Map)) return refuse(fmt::format("`files` must be a mapping, got {}", files->kind_name()));
        // The vector keeps the order of the profile. A path written twice does not get this far
        // when the document comes from `parse_yaml`, as the YAML reader refuses duplicate keys.
        for (const auto& [k, v] : files->members) {
            if (!k.is(Kind::Str) || !k.text.starts_with('/')) {
                return refuse(fmt::format("`files` keys must be absolute guest paths, got '{}'", k.key_text()));
            }
            if (k.text.find('\0') != std::string::npos) {
                return refuse(fmt::format("`files` keys must not contain a NUL byte, got '{}'", k.key_text()));
            }
            // Content is stored as it stands, neither trimmed nor required to be non-empty,
            // because blanks and line ends matter in a file. A bare number has to be quoted to
            // count as a string.
            if (!v.is(Kind::Str)) return refuse(fmt::format("`files['{}']` must be a string", k.text));
            if (auto ok = no_nul(v.text, fmt::format("files['{}']", k.text)); !ok) return fail(ok.error());
            p.files.emplace_back(k.text, v.text);
        }
    }
    return p;
}

Result<BuildProfile> load(const std::string& given_path, const TextSource& password, const TextSource& key) {
    // The expanded path is used from here on: in messages, as `source`, and as the base for a
    // relative key file.
    const std::string path = util::expand_home(given_path);
    auto content = read_text_file(path);
    if (!content) return refuse(fmt::format("read profile {}: {}", path, content.error()));
    auto doc = parse_yaml(*content, path);
    if (!doc) return fail(doc.error());
    auto profile = validate(*doc, path, password, key);
    // The messages of `validate` name a key but not the file, so the path is added here. Read and
    // parse errors already carry it and are passed on without a second prefix.
    if (!profile) return refuse(fmt::format("{}: {}", path, profile.error().fmt()));
    return profile;
}

}  // namespace vorna::profile
