// The answers that go into seed images: the validators of host name, user name,
// password and SSH key, the kickstart and cloud-init renderers, and the file names
// of a seed image. Values land on lines that run as root in the installer, so a
// rendered text must have the lines of a text rendered from harmless values:
// nothing given may start a line of its own.
//
// Input lines: host name, user name, password, SSH key, locale, keyboard, time
// zone, crypted password, then file names of a seed image.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "seed/render.hpp"
#include "seed/seed.hpp"
#include "util/unicode.hpp"

namespace {

using namespace vorna;
using namespace vorna::seed_render;

std::size_t line_count(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

struct Values {
    std::string hostname, username, password, ssh_key, locale, keyboard, timezone, crypted;
};

// Harmless values with the same shape: a key only where one was given (white
// space alone is none).
Values harmless(const Values& v) {
    const bool key = !util::trim_unicode_space(v.ssh_key).empty();
    return {"host", "user", "password", key ? "ssh-ed25519 AAAA a@b" : "", "en_US.UTF-8", "us",
            "Europe/Madrid", "$6$salt$hash"};
}

Result<std::string> kickstart(const Values& v, bool poweroff) {
    KickstartSpec spec(v.hostname, v.username, v.password, v.ssh_key);
    spec.locale = v.locale;
    spec.keyboard = v.keyboard;
    spec.timezone = v.timezone;
    spec.poweroff = poweroff;
    return render_kickstart(spec, v.crypted);
}

Result<CloudInitTexts> cloud_init(const Values& v, bool poweroff) {
    CloudInitSpec spec(v.hostname, v.username, v.password, v.ssh_key);
    spec.locale = v.locale;
    spec.keyboard = v.keyboard;
    spec.poweroff = poweroff;
    return render_cloud_init(spec, v.crypted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Values v;
    for (std::string* field : {&v.hostname, &v.username, &v.password, &v.ssh_key, &v.locale, &v.keyboard,
                               &v.timezone, &v.crypted})
        *field = std::string(in.line());
    const bool poweroff = !v.hostname.empty() && (v.hostname.back() & 1) != 0;

    (void)validate_hostname(v.hostname);
    (void)validate_username(v.username);
    (void)validate_password(v.password);
    // The key is taken without the white space around it, which may hold line breaks.
    if (validate_ssh_key(v.ssh_key))
        FUZZ_CHECK(util::trim_unicode_space(v.ssh_key).find_first_of("\r\n") == std::string_view::npos);
    if (validate_hostname(v.hostname)) FUZZ_CHECK(v.hostname.size() <= 63);

    const Values plain = harmless(v);
    if (auto text = kickstart(v, poweroff)) {
        auto reference = kickstart(plain, poweroff);
        FUZZ_CHECK(reference.has_value());
        FUZZ_CHECK(line_count(*text) == line_count(*reference));
    }
    if (auto texts = cloud_init(v, poweroff)) {
        auto reference = cloud_init(plain, poweroff);
        FUZZ_CHECK(reference.has_value());
        FUZZ_CHECK(line_count(texts->user_data) == line_count(reference->user_data));
        FUZZ_CHECK(line_count(texts->meta_data) == line_count(reference->meta_data));
    }

    std::vector<std::string> names;
    while (!in.empty() && names.size() < 16) names.emplace_back(in.line());
    for (const auto kind : {seed::SeedKind::Cidata, seed::SeedKind::Oemdrv}) {
        seed::SeedSpec spec{kind, {}};
        for (const std::string& name : names) {
            const std::string id = seed::iso_identifier(name);
            FUZZ_CHECK(id.starts_with('/') && id.ends_with(";1"));
            (void)seed::primary_identifier(name);
            spec.add_file(name, "x");
        }
        if (seed::validate(spec)) {
            for (const auto& [name, content] : spec.files)
                FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos && !name.starts_with('.'));
        }
    }
    return 0;
}
