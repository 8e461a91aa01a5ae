// Built-in values that name a server, the default guest password and the pause
// before each sign-in page request. Each has a build-time default (a CMake cache
// variable) that a variable of the same role overrides (util::own_variable: the
// environment or a `.env`). Values are read on first use, and again after each
// loading of the `.env` files (session::load_env_files), so that what those files
// hold counts wherever they are loaded: at the command line's start, and at each
// call of the Python module that loads them.
#pragma once

#include <chrono>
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
// VORNA_SIGNIN_PAUSE_MS: the base of the randomised pause before each request of a
// sign-in (whole milliseconds, 0 to kMaxSigninPauseMs; 0 means none). A value that is
// not such a number is ignored with a warning, and the built-in one holds.
std::chrono::milliseconds signin_pause();
inline constexpr long long kMaxSigninPauseMs = 60000;

// Whether a setting may only come from the process environment or from the
// configuration folder's `.env`, never from a `.env` found in the working folder or
// above it (a cloned repository can carry one): the settings that name a server or
// the roots trusted for it, and the pace of a sign-in. (No other value of that file
// reaches anything but vorna's own lookups: see util/env.hpp.)
bool only_from_trusted_sources(std::string_view variable);

// Whether a variable holds a secret of this process (the API key, the sign-in and
// the guest password) that no program it starts needs: children's environments go
// without it, whether it came from the environment or from a `.env`.
bool held_from_children(std::string_view variable);

// The URL without the "/" at its end (all of them).
std::string_view without_trailing_slashes(std::string_view url);
// Whether the text is an https URL: "https://" (in lower case) and a host.
bool is_https_url(std::string_view url);

// Nothing when the URL is an https URL; otherwise the message "{what} must be an
// https:// URL (got '{url}')" (the URL without its query, shown through
// `util::shown_text`: escaped and cut). Tokens and passwords
// never travel to a server that is not named by an https URL.
std::optional<std::string> https_problem(std::string_view what, std::string_view url);
// The same check of VORNA_BASE_URL and VORNA_IDP_ORIGIN (or their built-in
// values): the first of them that is not an https URL. Made before any request.
std::optional<std::string> server_url_problem();

// Forget what was read, so the next call reads the environment and the `.env`
// files' values again. A reader that got a value before keeps it.
void reload();

}  // namespace vorna::settings
