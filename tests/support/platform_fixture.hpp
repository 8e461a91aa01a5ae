// A suite-wide stand-in platform with a signed-in client on it, and a fake clock
// for the polling waits, so that wait tests run without really sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin.hpp"
#include "util/log.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/waits.hpp"

namespace vorna::test {

// Time moves only when a wait sleeps; `on_sleep` runs at each sleep (the test can
// change the platform between two polls there).
struct FakeClock : vornavdi::WaitClock {
    time_point t{std::chrono::hours(1)};
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void(std::size_t)> on_sleep;  // argument: how many sleeps so far

    time_point now() override { return t; }
    void sleep(std::chrono::nanoseconds span) override {
        sleeps.push_back(span);
        t += span;
        if (on_sleep) on_sleep(sleeps.size());
    }
};

// What the logger writes on standard error at debug level while `body` runs.
inline std::string debug_log_of(const std::function<void()>& body) {
    log::install(log::Level::Debug);
    log::set_level(log::Level::Debug);
    testing::internal::CaptureStderr();
    body();
    std::string err = testing::internal::GetCapturedStderr();
    log::set_level(log::Level::Warning);
    return err;
}

class PlatformTest : public ::testing::Test {
protected:
    static constexpr const char* TOKEN = "plat-token";

    static void SetUpTestSuite() {
        trust_shared_ca();
        Standin::Options o;
        o.tokens = {TOKEN};
        server = Standin::start(o).release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        server->reset();
        server->seed({{"desktops", Json::array()},
                      {"templates", Json::array()},
                      {"media", Json::array()},
                      {"shared_media", Json::array()},
                      {"media_failures", Json::object()},
                      {"download_plans", Json::object()},
                      {"installs", Json::array()},
                      {"ready_storage", Json::array()},
                      {"from_media", Json::object()}});
        auto c = vornavdi::ApiClient::make(Session{TOKEN, "user", {}}, server->origin());
        ASSERT_TRUE(c) << c.error().fmt();
        client = std::make_unique<vornavdi::ApiClient>(std::move(*c));
        clock = std::make_shared<FakeClock>();
        client->set_wait_clock(clock);
    }

    // Answers for Standin::script: one JSON answer with a status.
    static Json answers(int status, const Json& json) { return Json::array({{{"status", status}, {"json", json}}}); }
    // Method and path of every request the platform got, in order.
    static std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& e : server->log()) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
        return out;
    }

    static inline Standin* server = nullptr;
    std::unique_ptr<vornavdi::ApiClient> client;
    std::shared_ptr<FakeClock> clock;
};

}  // namespace vorna::test
