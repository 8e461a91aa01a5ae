#include <gtest/gtest.h>

#include <dlfcn.h>
#include <monetary.h>
#include <unwind.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "util/lazy_lib.hpp"

// The unit-test binary reaches fma, ldexp and strfmon through the same generated
// trampolines as the libraries the system opens on first use: the first call binds
// the function, and every argument register must arrive as the caller set it. The
// trampolines exist on x86-64 only; elsewhere the libraries are linked normally.

namespace {

#if VORNA_LAZY_STUBS

bool defined_in_this_binary(void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && std::string(info.dli_fname).find("libm.so") == std::string::npos &&
           std::string(info.dli_fname).find("libc.so") == std::string::npos;
}

TEST(LazyLibrary, TrampolinesPassFloatingPointIntegerAndVariadicArguments) {
    ASSERT_TRUE(defined_in_this_binary(reinterpret_cast<void*>(&fma)));
    ASSERT_TRUE(defined_in_this_binary(reinterpret_cast<void*>(&strfmon)));
    // Volatile inputs, so the compiler cannot fold the calls away.
    volatile double a = 1.5, b = 2.0, c = 0.25, d = 0.75;
    volatile int e = 4;
    // Unbound at first: the resolver must keep xmm0-xmm2, then edi and xmm0.
    EXPECT_EQ(fma(a, b, c), 3.25);
    EXPECT_EQ(ldexp(d, e), 12.0);
    // Variadic with doubles: al holds the count of vector registers used.
    char buf[64];
    ASSERT_GT(strfmon(buf, sizeof buf, "%!.2n|%!.1n", 12.5, 3.25), 0);
    EXPECT_STREQ(buf, "12.50|3.2");
    EXPECT_EQ(fma(b, a, c), 3.25);  // bound now
}

TEST(LazyLibrary, ConcurrentFirstCallsAgree) {
    std::vector<std::thread> threads;
    std::vector<double> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&results, i] {
            volatile double cube = static_cast<double>(i * i * i);
            results[i] = std::cbrt(cube);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(results[i], i);
}

extern "C" int vorna_lazy_probe_frames(void* const** out);  // tests/support/lazy_probe.c, opened on first use

__attribute__((noinline)) int first_probe_call(void* const** frames) {
    const int n = vorna_lazy_probe_frames(frames);
    asm volatile("");  // keeps the call from becoming a tail jump
    return n;
}

TEST(LazyLibrary, UnwindingDuringAFirstCallReachesTheCaller) {
    void* const* frames = nullptr;
    const int n = first_probe_call(&frames);
    ASSERT_GT(n, 0);
    bool caller_seen = false;
    for (int i = 0; i < n; ++i) {
        // A return address may sit just past the end of its function: look one byte back.
        void* function = _Unwind_FindEnclosingFunction(static_cast<char*>(frames[i]) - 1);
        if (function == reinterpret_cast<void*>(&first_probe_call)) caller_seen = true;
    }
    EXPECT_TRUE(caller_seen) << "the unwinder stopped after " << n << " frames";
}
#endif

TEST(LazyLibrary, DataObjectsAreFound) {
    // signgam is a data object of libm.
    EXPECT_NE(vorna::util::lazy_data("libm.so.6", "signgam"), nullptr);
}

}  // namespace
