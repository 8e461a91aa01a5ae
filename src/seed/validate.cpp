// The checks of the answers that the seed texts carry.
#include <algorithm>
#include <array>

#include "seed/render.hpp"
#include "seed/render_text.hpp"
#include "util/unicode.hpp"

namespace vorna::seed_render {

namespace {

Status refuse(const char* message) { return fail(Error::other(message)); }

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Counts characters first, then looks at the bytes. A name that passes the character rule is plain
// ASCII, so 63 characters also means 63 bytes.
Status validate_hostname(std::string_view hostname) {
    const auto length = util::char_count(hostname);
    // Text that is not UTF-8 has no length in characters; its bytes fail the next rule anyway.
    if (length && (*length < 1 || *length > 63)) return refuse("hostname length must be 1..=63");
    if (hostname.empty()) return refuse("hostname length must be 1..=63");
    if (!std::ranges::all_of(hostname, [](char c) { return lower_or_digit(c) || c == '-'; })) {
        return refuse("hostname must contain only lowercase a-z, 0-9, and '-'");
    }
    // front() and back() need a non-empty string, which the checks above ensure. A hyphen inside
    // is fine: "web-1" passes, "-web" and "web-" do not.
    if (hostname.front() == '-' || hostname.back() == '-') return refuse("hostname must not start or end with '-'");
    return {};
}

Status validate_username(std::string_view username) {
    const auto length = util::char_count(username);
    if (username.empty() || (length && *length > 32)) return refuse("username length must be 1..=32");
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass the comparison.
    if (!std::ranges::all_of(username, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return refuse("username must be ASCII");
    }
    const char first = username.front();
    if (!((first >= 'a' && first <= 'z') || first == '_')) {
        return refuse("username must start with a lowercase letter or underscore");
    }
    // Digits and '-' are allowed only from the second character on: "a-1" passes, while "1a" was
    // refused above.
    if (!std::ranges::all_of(username, [](char c) { return lower_or_digit(c) || c == '_' || c == '-'; })) {
        return refuse("username must contain only lowercase a-z, 0-9, '_' and '-'");
    }
    return {};
}

// Counts characters, not bytes: four two-byte letters fill 8 bytes but count as 4 and are refused.
Status validate_password(std::string_view password) {
    // Bytes that are not UTF-8 count one each.
    const std::size_t length = util::char_count(password).value_or(password.size());
    if (length < 8) return refuse("password must be at least 8 characters");
    return {};
}

Status validate_ssh_key(std::string_view ssh_key) {
    const std::string_view key = util::trim_unicode_space(ssh_key);
    // Entries that end in a space are whole key types, so a bare "ssh-rsa", its trailing space
    // trimmed, is refused; those that end in '-' leave the rest of the type open.
    static constexpr std::array<std::string_view, 5> prefixes{"ssh-ed25519 ", "ssh-rsa ", "ecdsa-sha2-",
                                                              "sk-ssh-ed25519 ", "sk-ecdsa-"};
    if (std::ranges::none_of(prefixes, [&](std::string_view p) { return key.starts_with(p); })) {
        return refuse("ssh_key must be an OpenSSH public key (ssh-ed25519/ssh-rsa/ecdsa-sha2-…)");
    }
    if (key.find_first_of("\r\n") != std::string_view::npos) return refuse("ssh_key must be a single line");
    return {};
}

}  // namespace vorna::seed_render
