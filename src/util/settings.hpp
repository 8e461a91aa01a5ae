// Built-in values that name a server, and the default guest password. Each has a
// build-time default (a CMake cache variable) that an environment variable of the
// same role overrides. Values are read from the environment once per process, on
// first use, so `.env` files loaded at start-up count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::settings {

std::string base_url();          // VORNA_BASE_URL
std::string idp_origin();        // VORNA_IDP_ORIGIN
std::string email_domain();      // VORNA_EMAIL_DOMAIN
std::string claims_prefix();     // VORNA_CLAIMS_PREFIX
std::string guest_password();    // VORNA_GUEST_PASSWORD; never print or log it
std::string carrier_base();      // VORNA_CARRIER_BASE as set (even empty); default "https://{platform host}/seed/import/"
std::string guest_setup_url();   // VORNA_GUEST_SETUP_URL, no trailing "/"
std::string ubuntu_mirror();     // VORNA_UBUNTU_MIRROR
std::string fedora_index();      // VORNA_FEDORA_INDEX
std::string wireguard_download_url();  // VORNA_WIREGUARD_URL
std::string package_manager_url();     // VORNA_PACKAGE_MANAGER_URL
std::optional<std::string> ca_bundle();  // VORNA_CA_BUNDLE: a PEM file of extra trusted roots

// The host of a URL ("https://host:port/path" gives "host"); empty when none.
std::string url_host(const std::string& url);
// Whether the text is an https URL: "https://" (in lower case) and a host.
bool is_https_url(std::string_view url);

// Forget what was read, so the next call reads the environment again. For tests
// and for a host process (the Python module) that changes its environment.
void reload();

}  // namespace vorna::settings
