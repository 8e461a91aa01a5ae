// libcurl, loaded on first use rather than at start-up. Linking it brings some thirty
// shared libraries (TLS, Kerberos, LDAP, IDN...) whose loading dominates the start-up
// of commands that never touch the network (`version`, `logout`, usage errors).
// These definitions stand in for the libcurl entry points the system calls and
// forward to the real library, opened with dlopen the first time one is called.
// They are hidden, so no other library ever binds to them.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Api {
    void* lib = nullptr;
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLSH* (*share_init)() = nullptr;
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
    CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
    const char* (*share_strerror)(CURLSHcode) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLU* (*url_dup)(CURLU*) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    const char* (*url_strerror)(CURLUcode) = nullptr;
    void (*free)(void*) = nullptr;
};

template <class F>
bool bind(void* lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

// Every pointer bound, or none usable: a missing library leaves `lib` null.
const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        Api b;
        b.lib = lib;
        bool ok = bind(lib, b.global_init, "curl_global_init") && bind(lib, b.easy_init, "curl_easy_init") &&
                  bind(lib, b.easy_setopt, "curl_easy_setopt") && bind(lib, b.easy_perform, "curl_easy_perform") &&
                  bind(lib, b.easy_getinfo, "curl_easy_getinfo") && bind(lib, b.easy_cleanup, "curl_easy_cleanup") &&
                  bind(lib, b.easy_reset, "curl_easy_reset") && bind(lib, b.easy_strerror, "curl_easy_strerror") &&
                  bind(lib, b.slist_append, "curl_slist_append") &&
                  bind(lib, b.slist_free_all, "curl_slist_free_all") && bind(lib, b.share_init, "curl_share_init") &&
                  bind(lib, b.share_setopt, "curl_share_setopt") &&
                  bind(lib, b.share_cleanup, "curl_share_cleanup") &&
                  bind(lib, b.share_strerror, "curl_share_strerror") && bind(lib, b.url, "curl_url") &&
                  bind(lib, b.url_cleanup, "curl_url_cleanup") && bind(lib, b.url_dup, "curl_url_dup") &&
                  bind(lib, b.url_get, "curl_url_get") && bind(lib, b.url_set, "curl_url_set") &&
                  bind(lib, b.url_strerror, "curl_url_strerror") && bind(lib, b.free, "curl_free");
        if (ok) a = b;
    });
    return a;
}

// The variadic setters take exactly one argument after the option: a long, a
// curl_off_t, a pointer or a function pointer, all passed in one 64-bit register
// on the platforms this builds for, so it is carried on as a pointer-sized value.
static_assert(sizeof(void*) == sizeof(long) && sizeof(curl_off_t) == sizeof(void*));

}  // namespace

#define VORNA_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

VORNA_HIDDEN CURLcode curl_global_init(long flags) {
    const Api& a = api();
    return a.lib ? a.global_init(flags) : CURLE_FAILED_INIT;
}
VORNA_HIDDEN CURL* curl_easy_init() {
    const Api& a = api();
    return a.lib ? a.easy_init() : nullptr;
}
VORNA_HIDDEN CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    const Api& a = api();
    return a.lib ? a.easy_setopt(h, option, value) : CURLE_FAILED_INIT;
}
VORNA_HIDDEN CURLcode curl_easy_perform(CURL* h) {
    const Api& a = api();
    return a.lib ? a.easy_perform(h) : CURLE_FAILED_INIT;
}
VORNA_HIDDEN CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    const Api& a = api();
    return a.lib ? a.easy_getinfo(h, info, out) : CURLE_FAILED_INIT;
}
VORNA_HIDDEN void curl_easy_cleanup(CURL* h) {
    const Api& a = api();
    if (a.lib) a.easy_cleanup(h);
}
VORNA_HIDDEN void curl_easy_reset(CURL* h) {
    const Api& a = api();
    if (a.lib) a.easy_reset(h);
}
VORNA_HIDDEN const char* curl_easy_strerror(CURLcode code) {
    const Api& a = api();
    return a.lib ? a.easy_strerror(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}
VORNA_HIDDEN curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Api& a = api();
    return a.lib ? a.slist_append(list, text) : nullptr;
}
VORNA_HIDDEN void curl_slist_free_all(curl_slist* list) {
    const Api& a = api();
    if (a.lib) a.slist_free_all(list);
}
VORNA_HIDDEN CURLSH* curl_share_init() {
    const Api& a = api();
    return a.lib ? a.share_init() : nullptr;
}
VORNA_HIDDEN CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    const Api& a = api();
    return a.lib ? a.share_setopt(sh, option, value) : CURLSHE_NOT_BUILT_IN;
}
VORNA_HIDDEN CURLSHcode curl_share_cleanup(CURLSH* sh) {
    const Api& a = api();
    return a.lib ? a.share_cleanup(sh) : CURLSHE_OK;
}
VORNA_HIDDEN const char* curl_share_strerror(CURLSHcode code) {
    const Api& a = api();
    return a.lib ? a.share_strerror(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}
VORNA_HIDDEN CURLU* curl_url() {
    const Api& a = api();
    return a.lib ? a.url() : nullptr;
}
VORNA_HIDDEN void curl_url_cleanup(CURLU* u) {
    const Api& a = api();
    if (a.lib) a.url_cleanup(u);
}
VORNA_HIDDEN CURLU* curl_url_dup(CURLU* u) {
    const Api& a = api();
    return a.lib ? a.url_dup(u) : nullptr;
}
VORNA_HIDDEN CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
    const Api& a = api();
    return a.lib ? a.url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}
VORNA_HIDDEN CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
    const Api& a = api();
    return a.lib ? a.url_set(u, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}
VORNA_HIDDEN const char* curl_url_strerror(CURLUcode code) {
    const Api& a = api();
    return a.lib ? a.url_strerror(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}
VORNA_HIDDEN void curl_free(void* p) {
    const Api& a = api();
    if (a.lib) a.free(p);
}

}  // extern "C"
