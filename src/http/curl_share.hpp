// libcurl share handles that several threads may use at once: one lock per kind of
// data shared.
#pragma once

#include <array>
#include <initializer_list>
#include <mutex>

#include <curl/curl.h>

namespace vorna::http {

class CurlShare {
public:
    // Shares the given kinds of data; handle() is null when libcurl could not make it.
    explicit CurlShare(std::initializer_list<curl_lock_data> kinds);
    ~CurlShare();
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;

    CURLSH* handle() const { return handle_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
    static void unlock(CURL*, curl_lock_data data, void* user);
    std::mutex& lock_for(curl_lock_data data);

    CURLSH* handle_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;  // one per kind, and one for any later kind
};

}  // namespace vorna::http
