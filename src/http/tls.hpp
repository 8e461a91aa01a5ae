// TLS set-up shared by every HTTP client of the system: certificates are always
// verified, against the Mozilla roots carried inside the binary plus the PEM file
// named by VORNA_CA_BUNDLE. The operating system's store is never consulted.
#pragma once

#include <string>

#include <curl/curl.h>

#include "types.hpp"

namespace vorna::http {

// curl_global_init, once per process.
void global_init();

// The PEM text of the trusted roots: the embedded bundle, then VORNA_CA_BUNDLE's file.
Result<std::string> trusted_roots_pem();

// Points a curl handle at the trusted roots with full peer and host verification,
// and switches off signals. The error text says what failed.
std::expected<void, std::string> apply_tls(CURL* handle);

}  // namespace vorna::http
