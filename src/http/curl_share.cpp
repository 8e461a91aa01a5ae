#include "http/curl_share.hpp"

namespace vorna::http {

CurlShare::CurlShare(std::initializer_list<curl_lock_data> kinds) : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data kind : kinds) {
        if (curl_share_setopt(handle_, CURLSHOPT_SHARE, kind) != CURLSHE_OK) {
            curl_share_cleanup(handle_);
            handle_ = nullptr;
            return;
        }
    }
}

CurlShare::~CurlShare() {
    if (handle_ != nullptr) curl_share_cleanup(handle_);
}

std::mutex& CurlShare::lock_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return locks_[index < locks_.size() - 1 ? index : locks_.size() - 1];
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->lock_for(data).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->lock_for(data).unlock();
}

std::string transfer_failure(CURLcode rc, const char* errbuf) {
    std::string reason = errbuf != nullptr && errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_URL_MALFORMAT) return "malformed URL: " + reason;
    return reason;
}

bool unusable_url(CURLcode rc) { return rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL; }

}  // namespace vorna::http
