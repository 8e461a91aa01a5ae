// Pins the default guest password setting for a test, so that request bodies
// that carry it can be compared exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/settings.hpp"

namespace vorna::test {

class GuestPassword : public ::testing::Test {
protected:
    static constexpr const char* PASSWORD = "Qwertzui";
    void SetUp() override {
        setenv("VORNA_GUEST_PASSWORD", PASSWORD, 1);
        vorna::settings::reload();
    }
    void TearDown() override {
        unsetenv("VORNA_GUEST_PASSWORD");
        vorna::settings::reload();
    }
};

}  // namespace vorna::test
