// Unattended-installation texts: the Anaconda kickstart and the cloud-init NoCloud
// pair, the checks of the answers that go into them, and SHA-512-crypt for the
// account password they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/types.hpp"

namespace vorna::seed_render {

struct KickstartSpec {
    std::string hostname;
    std::string username;
    std::string password;  // plain text as received; only the crypted form is written
    std::string ssh_key;   // one OpenSSH public key line, or empty
    std::string locale = "en_US.UTF-8";
    std::string keyboard = "us";
    std::string timezone = "Europe/Madrid";
    std::string variant = "server";
    bool poweroff = false;

    KickstartSpec(std::string hostname, std::string username, std::string password, std::string ssh_key);
};

struct CloudInitSpec {
    std::string hostname;
    std::string username;
    std::string password;
    std::string ssh_key;
    std::string locale = "en_US.UTF-8";
    std::string keyboard = "us";
    bool poweroff = false;

    CloudInitSpec(std::string hostname, std::string username, std::string password, std::string ssh_key);
};

struct CloudInitTexts {
    std::string user_data;
    std::string meta_data;
};

// The texts run as root in the installer, so every value that lands on one of their
// lines (the crypted password included) is refused when it holds a control character
// or a line break of any kind: nothing given can start a directive or command of its
// own. Otherwise values are inserted verbatim.
Result<std::string> render_kickstart(const KickstartSpec& spec, std::string_view crypted_password);
Result<CloudInitTexts> render_cloud_init(const CloudInitSpec& spec, std::string_view crypted_password);

Status validate_hostname(std::string_view hostname);
Status validate_username(std::string_view username);
Status validate_password(std::string_view password);
Status validate_ssh_key(std::string_view ssh_key);

// SHA-512-crypt ("$6$"). Without a salt, 16 random characters of the scheme's
// alphabet are drawn. 5000 rounds write no "rounds=" field.
Result<std::string> sha512_crypt(std::string_view password, std::optional<std::string_view> salt,
                                 std::uint32_t rounds);

}  // namespace vorna::seed_render
