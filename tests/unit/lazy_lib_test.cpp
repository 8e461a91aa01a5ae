#include <gtest/gtest.h>

#include <dlfcn.h>
#include <monetary.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "util/lazy_lib.hpp"

// The unit-test binary reaches fma, ldexp and strfmon through the same generated
// trampolines as the libraries the system opens on first use: the first call binds
// the function, and every argument register must arrive as the caller set it.

namespace {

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

TEST(LazyLibrary, DataObjectsAreFound) {
    // signgam is a data object of libm.
    EXPECT_NE(vorna::util::lazy_data("libm.so.6", "signgam"), nullptr);
}

}  // namespace
