#include "http/tls.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "settings.hpp"

extern "C" {
extern const char vorna_ca_bundle_start[];
extern const char vorna_ca_bundle_end[];
}

namespace vorna::http {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> trusted_roots_pem() {
    std::string pem(vorna_ca_bundle_start, static_cast<std::size_t>(vorna_ca_bundle_end - vorna_ca_bundle_start));
    if (auto extra = settings::ca_bundle()) {
        std::ifstream in(*extra, std::ios::binary);
        if (!in) return fail(Error::network(fmt::format("cannot read VORNA_CA_BUNDLE file {}", *extra)));
        std::ostringstream ss;
        ss << in.rdbuf();
        if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
        pem += ss.str();
    }
    return pem;
}

std::expected<void, std::string> apply_tls(CURL* handle) {
    auto pem = trusted_roots_pem();
    if (!pem) return std::unexpected(pem.error().text());
    curl_blob blob{};
    blob.data = pem->data();
    blob.len = pem->size();
    blob.flags = CURL_BLOB_COPY;
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return {};
}

}  // namespace vorna::http
