// TLS set-up shared by every HTTP client of the system: certificates are always
// verified, against the Mozilla roots carried inside the binary plus the PEM file
// named by VORNA_CA_BUNDLE. The operating system's store is never consulted.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <openssl/types.h>

#include "types/types.hpp"

namespace vorna::http {

// curl_global_init, once per process.
void global_init();

// TLS work and the end of the process. OpenSSL frees its global state when the
// process exits, unless the process set it up first with that clean-up left out
// (global_init does, but a host program may have set OpenSSL up before), while a
// thread of a host program may still be inside a request: a daemon thread when
// the main one returns. Each request holds a TlsWork for as long as it may use
// OpenSSL; a TlsWork is never made inside another one on the same thread.
class TlsWork {
public:
    TlsWork();
    ~TlsWork();
    TlsWork(const TlsWork&) = delete;
    TlsWork& operator=(const TlsWork&) = delete;
};

// For a host program to call as it is about to exit, before the exit handlers and
// destructors of the process run, when OpenSSL was set up before global_init (so
// its clean-up comes at exit): from then on a TlsWork never starts (its thread
// waits for the end instead), and this waits, a few seconds at most, until each
// request under way has stopped the same way at its next progress report, which
// libcurl makes at least once a second.
void stop_tls_work();

// Loads the trusted roots (the embedded bundle, then VORNA_CA_BUNDLE's file) once per
// distinct extra file; an unreadable VORNA_CA_BUNDLE is an Error::Network.
Status load_trusted_roots();

// The trusted roots whose subject is `name` (as OpenSSL compares names: canonical
// forms), as DER: what a handshake is given when it looks for an issuer by name.
Result<std::vector<std::string_view>> trusted_roots_named(const X509_NAME* name);

// Points a curl handle at the trusted roots with full peer and host verification,
// switches off signals, and leaves a name lookup that outlives its transfer to end
// on its own (never waited for). The sockets of its connections count as this
// library's own descriptors while they are open. The error text says what failed.
std::expected<void, std::string> apply_tls(CURL* handle);

// libcurl handles kept between requests with the connections they hold open, shared by
// every platform client of the process that trusts the same roots, together with one
// TLS session and DNS cache: a platform session keeps one client for all of its calls,
// a client made later in the process reuses the connections an earlier one opened, and
// a command's reads go over one connection made with one handshake. A handle serves one
// request at a time. Connections stay with their handle (in the multi handle that runs
// its transfers) rather than in a libcurl share, because libcurl does not support one
// connection cache used by several threads at once; concurrent requests each take a
// handle of their own and resume the shared TLS session instead.
// A new multi handle whose wake-up sockets (which libcurl keeps and names to no one)
// count as this library's own descriptors, listed in `own`, and are close-on-exec;
// `cleanup_multi` ends the handle and forgets them. Finding them costs the same
// however many descriptors a host process holds.
CURLM* init_multi(std::vector<int>& own);
void cleanup_multi(CURLM* multi, const std::vector<int>& own);

class ConnectionPool {
public:
    struct State;
    struct Handle {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;  // runs the easy handle's transfers and keeps its connections
        std::vector<int> own;    // the multi handle's own sockets (init_multi)
    };
    explicit ConnectionPool(std::unique_ptr<State> state);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An idle handle, with its open connections, or a new one; a null easy handle when
    // libcurl cannot make one. A forked child starts with none: the handles it inherited
    // hold the parent's connections, which it neither uses nor closes.
    Handle acquire();
    void release(Handle handle);
    // Resets a handle for a new request: the roots, full verification, no signals, the
    // shared TLS sessions and DNS answers. Open connections survive the reset.
    std::expected<void, std::string> prepare(CURL* handle);

private:
    std::unique_ptr<State> state_;
};

// The pool for the current trusted roots (the embedded ones and VORNA_CA_BUNDLE's);
// an error text when the roots cannot be read.
std::expected<ConnectionPool*, std::string> shared_connections();

}  // namespace vorna::http
