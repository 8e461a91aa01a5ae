// The stand-in identity provider (on "localhost") and the stand-in platform with
// its SAML side (on 127.0.0.1), for the sign-in tests. Both are signed by the test
// process's CA; this process's environment is pointed at them (CA bundle, IdP
// origin, platform base URL) and put back afterwards.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/settings.hpp"
#include "standin.hpp"

namespace vorna::testing {

class IdpStandin {
public:
    IdpStandin() {
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        test::trust_shared_ca();
        test::Standin::Options idp;
        idp.module = "tests.standins.idp";
        idp.host = "localhost";
        idp_ = test::Standin::start(idp);
        // The platform's login redirect names the identity provider from this variable.
        ::setenv("VORNA_IDP_ORIGIN", idp_->origin().c_str(), 1);
        platform_ = test::Standin::start();
        ::setenv("VORNA_BASE_URL", platform_->origin().c_str(), 1);
        settings::reload();
    }

    ~IdpStandin() {
        idp_.reset();
        platform_.reset();
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
        }
        settings::reload();
    }

    IdpStandin(const IdpStandin&) = delete;
    IdpStandin& operator=(const IdpStandin&) = delete;

    const std::string& idp() const { return idp_->origin(); }
    const std::string& platform() const { return platform_->origin(); }

    test::Json idp_control(const std::string& op, const test::Json& value = nullptr) const {
        return idp_->control(op, value);
    }
    test::Json platform_control(const std::string& op, const test::Json& value = nullptr) const {
        return platform_->control(op, value);
    }
    void reset() const {
        idp_->reset();
        platform_->reset();
        platform_control("saml_mode", {{"mode", "cookie"}});
    }
    // Requests each server got, in order (control requests excluded).
    test::Json idp_log() const { return idp_->log(); }
    test::Json platform_log() const { return platform_->log(); }

private:
    static constexpr const char* kVariables[] = {"VORNA_CA_BUNDLE", "VORNA_IDP_ORIGIN", "VORNA_BASE_URL"};
    std::unique_ptr<test::Standin> idp_, platform_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A test suite that shares one pair of stand-ins, reset before every test.
class IdpStandinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin_ = new IdpStandin(); }
    static void TearDownTestSuite() {
        delete standin_;
        standin_ = nullptr;
    }
    void SetUp() override { standin_->reset(); }

    static inline IdpStandin* standin_ = nullptr;
};

}  // namespace vorna::testing
