// SHA-512-crypt through libcrypt's crypt_rn; the rounds range, the salt rules and the
// text returned are ours.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <crypt.h>
#include <fmt/format.h>

#include "seed/render.hpp"
#include "util/random.hpp"

namespace vorna::seed_render {

namespace {

constexpr std::string_view SALT_ALPHABET = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t SALT_MAX = 16;
constexpr std::uint32_t DEFAULT_ROUNDS = 5000;

Result<std::string> random_salt() {
    unsigned char bytes[SALT_MAX];
    if (!util::random_bytes(bytes, sizeof bytes)) {
        return fail(Error::other("sha512_crypt failed: no random bytes for a salt"));
    }
    std::string salt;
    // 256 is a multiple of 64, so the low six bits of a byte pick uniformly.
    for (unsigned char b : bytes) salt.push_back(SALT_ALPHABET[b & 63]);
    return salt;
}

Result<std::string> given_salt(std::string_view salt) {
    // While every byte is ASCII, the first 16 characters are the first 16 bytes, which
    // is all the scheme hashes; a salt with other characters would be shown cut to 16
    // characters but hashed by fewer.
    const std::string_view cut = salt.substr(0, SALT_MAX);
    for (char c : cut) {
        if (static_cast<unsigned char>(c) >= 0x80) return fail(Error::other("sha512_crypt salt must be ASCII"));
    }
    if (cut.find_first_of(std::string_view("$:\n")) != std::string_view::npos) {
        return fail(Error::other("sha512_crypt salt must not contain '$', ':' or newlines"));
    }
    // What libcrypt refuses in any setting (the text also ends up on a line of the seed
    // texts, where a control character could start a line of its own).
    for (char c : cut) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '!' || c == '*' || c == ';' || c == '\\') {
            return fail(Error::other(
                "sha512_crypt salt must not contain blanks, control characters, '!', '*', ';' or '\\'"));
        }
    }
    return std::string(cut);
}

}  // namespace

Result<std::string> sha512_crypt(std::string_view password, std::optional<std::string_view> salt,
                                 std::uint32_t rounds) {
    if (rounds < 1000 || rounds > 999'999'999) {
        return fail(Error::other("sha512_crypt rounds must be between 1000 and 999999999"));
    }
    auto chosen = salt ? given_salt(*salt) : random_salt();
    if (!chosen) return fail(chosen.error());
    // The hashing reads a C string: a NUL would silently shorten the password.
    if (password.find('\0') != std::string_view::npos) {
        return fail(Error::other("sha512_crypt password must not contain NUL characters"));
    }
    const std::string prefix =
        rounds == DEFAULT_ROUNDS ? std::string("$6$") : fmt::format("$6$rounds={}$", rounds);
    const std::string setting = prefix + *chosen + "$";
    std::string phrase(password);

    auto data = std::make_unique<crypt_data>();  // zeroed
    errno = 0;
    const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    const int err = errno;
    std::string result;
    if (out != nullptr && out[0] == '$') {
        const std::string_view text(out);
        const std::string_view digest = text.substr(text.rfind('$') + 1);
        if (digest.size() == 86) result = setting + std::string(digest);
    }
    explicit_bzero(data.get(), sizeof(crypt_data));
    explicit_bzero(phrase.data(), phrase.size());
    if (result.empty()) {
        return fail(Error::other(
            fmt::format("sha512_crypt failed: {}", err != 0 ? std::generic_category().message(err) : "no digest was produced")));
    }
    return result;
}

}  // namespace vorna::seed_render
