#include "util/lazy_lib.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

[[noreturn]] void cannot_load(const char* what, const char* name, const char* detail) {
    std::string line = std::string("vorna: cannot load ") + what + " " + name + ": " + (detail ? detail : "unknown") + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(127);
}

void* open_library(const char* soname) {
    static std::mutex mu;
    static std::unordered_map<std::string, void*> opened;
    std::lock_guard lock(mu);
    auto it = opened.find(soname);
    if (it != opened.end()) return it->second;
    // Functions bound on their first call, as at an ordinary start: libcurl alone
    // brings some thirty libraries, and binding all of their functions up front would
    // cost more than the rest of a request (those built to bind at load still do).
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) cannot_load("library", soname, dlerror());
    opened.emplace(soname, handle);
    return handle;
}

void* find(const char* soname, const char* symbol) {
    void* handle = open_library(soname);
    dlerror();
    void* address = dlsym(handle, symbol);
    if (address == nullptr) cannot_load("symbol", symbol, dlerror());
    return address;
}

}  // namespace

// Called by the generated trampolines (see cmake/lazy_stubs.cmake) the first time
// one of them runs: binds the function and stores its address in the trampoline's
// slot, so later calls jump straight to it.
extern "C" __attribute__((visibility("hidden"))) void vorna_lazy_bind(const char* soname, const char* symbol,
                                                                       void** slot) {
    void* address = find(soname, symbol);
    __atomic_store_n(slot, address, __ATOMIC_RELEASE);
}

namespace vorna::util {

void* lazy_data(const char* soname, const char* symbol) { return find(soname, symbol); }

}  // namespace vorna::util
