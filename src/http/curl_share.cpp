#include "http/curl_share.hpp"

#include <algorithm>
#include <cstdint>

#include "util/fork.hpp"
#include "util/stop.hpp"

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
    util::ForkSafeSection section;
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
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::string(kStopped);
    std::string reason = errbuf != nullptr && errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_URL_MALFORMAT) return "malformed URL: " + reason;
    return reason;
}

CURLcode run_transfer(CURLM* multi, CURL* easy, const BeforeWait& before_wait) {
    {
        util::ForkSafeSection section;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        {
            util::ForkSafeSection section;
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                }
                break;
            }
        }
        // Between libcurl's work, outside its sections: the caller's stop check may
        // take a while to answer (the Python module takes the interpreter lock).
        if (util::thread_stop_requested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        auto wait = before_wait();
        if (!wait) {
            result = wait.error();
            break;
        }
        // libcurl shortens the wait to its own next deadline (the transfer's time limit);
        // a check is asked again at least every kStopCheckInterval.
        const std::int64_t longest = util::thread_stop_check() ? util::kStopCheckInterval.count() : 1000;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<std::int64_t>(wait->count(), 0, longest)),
                        nullptr);
    }
    util::ForkSafeSection section;
    curl_multi_remove_handle(multi, easy);
    return result;
}

bool unusable_url(CURLcode rc) { return rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL; }

}  // namespace vorna::http
