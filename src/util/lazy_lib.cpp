#include "util/lazy_lib.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "util/console.hpp"
#include "util/fork.hpp"

namespace {

[[noreturn]] void cannot_load(const char* what, const char* name, const char* detail) {
    std::string line = std::string("vorna: cannot load ") + what + " " + name + ": " + (detail ? detail : "unknown") + "\n";
    (void)vorna::util::write_stream(STDERR_FILENO, line);  // nothing into a stream that is not the caller's
    ::_exit(127);
}

// The libraries opened so far. A fork waits until no thread is opening one or
// binding a function (a child would find the lock held for ever).
struct Opened {
    std::mutex mu;
    std::unordered_map<std::string, void*> handles;
};

Opened& opened() {
    static Opened* o = new Opened;  // never destroyed: a daemon thread may bind a function while the process ends
    return *o;
}

const bool g_fork_hooks = (vorna::util::on_fork(vorna::util::ForkStep::Libraries,
                                                {[] { opened().mu.lock(); }, [] { opened().mu.unlock(); },
                                                 [] { new (&opened().mu) std::mutex; }}),
                           true);

void* open_library(const char* soname) {
    Opened& o = opened();
    std::lock_guard lock(o.mu);
    auto it = o.handles.find(soname);
    if (it != o.handles.end()) return it->second;
    // Functions bound on their first call, as at an ordinary start: libcurl alone
    // brings some thirty libraries, and binding all of their functions up front would
    // cost more than the rest of a request (those built to bind at load still do).
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) cannot_load("library", soname, dlerror());
    o.handles.emplace(soname, handle);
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
