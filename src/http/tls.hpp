// TLS set-up shared by every HTTP client of the system: certificates are always
// verified, against the Mozilla roots carried inside the binary plus the PEM file
// named by VORNA_CA_BUNDLE. The operating system's store is never consulted.
#pragma once

#include <string>

#include <curl/curl.h>

#include "types/types.hpp"

namespace vorna::http {

// curl_global_init, once per process.
void global_init();

// Loads the trusted roots (the embedded bundle, then VORNA_CA_BUNDLE's file) once per
// distinct extra file; an unreadable VORNA_CA_BUNDLE is an Error::Network.
Status load_trusted_roots();

// Points a curl handle at the trusted roots with full peer and host verification,
// and switches off signals. The error text says what failed.
std::expected<void, std::string> apply_tls(CURL* handle);

}  // namespace vorna::http
