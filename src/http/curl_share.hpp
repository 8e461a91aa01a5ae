// What both libcurl transports share: share handles that several threads may use at
// once (one lock per kind of data shared), the limit on what an answer may hold, and
// how a failed transfer is described.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace vorna::http {

// Its locks are taken only inside libcurl's calls, each of which, wherever a handle
// that uses the share is set up, run or closed, is a fork-safe section (util/fork.hpp):
// no thread holds one of them when a fork is made.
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

// The most an answer's body may hold once decoded (gzip, deflate, br): platform and
// identity-provider answers are far smaller, and a compressed or endless body must not
// fill the memory before a time limit ends it.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
inline constexpr std::string_view kAnswerTooLarge = "the answer is larger than 64 MiB";

// A failed transfer in words: libcurl's error buffer when it wrote one, else the
// code's own text; a URL that libcurl cannot read is named as malformed.
std::string transfer_failure(CURLcode rc, const char* errbuf);

// What a transfer does before each wait for the network: the longest wait, or the
// code that ends the transfer there.
using BeforeWait = std::function<std::expected<std::chrono::milliseconds, CURLcode>()>;

// Runs the transfer of `easy` on `multi` to its end, and takes it off `multi` again
// (its connection stays in `multi`'s cache). libcurl's work, and with it every call
// into OpenSSL, runs in fork-safe sections (util/fork.hpp); the waits for the network
// between them do not, so a fork waits only for the work under way. Before each wait
// the calling thread's stop check (util::thread_stop_requested) is asked; when it
// says stop, the transfer ends with CURLE_ABORTED_BY_CALLBACK, described as kStopped.
CURLcode run_transfer(CURLM* multi, CURL* easy, const BeforeWait& before_wait);
inline constexpr std::string_view kStopped = "stopped by the caller";

// Whether the URL itself is what failed (malformed, or of a scheme that is not
// served): trying again can never succeed.
bool unusable_url(CURLcode rc);

}  // namespace vorna::http
