// The stand-in platform for tests of command-line pieces: a configuration folder of
// the test's own, the default base URL pointed at the stand-in, sessions on the
// stand-in's token that wait on the fake clock, and what a piece printed on the two
// standard streams.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/session.hpp"
#include "platform_fixture.hpp"
#include "std_streams.hpp"
#include "util/settings.hpp"

namespace vorna::test {

class CliPlatformTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        config_ = std::make_unique<TempDir>();
        ::setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
        ::setenv("VORNA_BASE_URL", server->origin().c_str(), 1);
        settings::reload();
    }
    void TearDown() override {
        ::unsetenv("VORNA_BASE_URL");
        ::unsetenv("XDG_CONFIG_HOME");
        settings::reload();
    }

    // A signed-in session (or one from an API key) whose sign-in again is counted.
    cli::session::CliSession session(bool api_key = false) {
        cli::session::CliSession s;
        s.session = Session::make(TOKEN, api_key ? "api-key" : "someone@nordel.example");
        s.api_key_mode = api_key;
        s.relogin = [this](const std::optional<std::string>&) -> Result<Session> {
            ++relogins_;
            return Session::make(TOKEN, "someone@nordel.example");
        };
        s.set_wait_clock(clock);
        return s;
    }

    // What a run printed on standard output and standard error (standard input empty).
    struct Printed {
        std::string out, err;
    };
    template <class F>
    Printed printed(F&& body) {
        PipeStdin in("");
        Capture out(STDOUT_FILENO);
        Capture err(STDERR_FILENO);
        body();
        return {out.text(), err.text()};
    }

    // How many sleeps of the fake clock lasted `span`.
    std::size_t sleeps_of(std::chrono::nanoseconds span) const {
        std::size_t n = 0;
        for (auto s : clock->sleeps) n += s == span ? 1 : 0;
        return n;
    }

    std::unique_ptr<TempDir> config_;
    int relogins_ = 0;
};

// A desktop record as a command holds it after resolving one.
inline Desktop desktop_record(const char* id, const char* name, const char* state) {
    Desktop d;
    d.id = id;
    d.name = name;
    d.state = state;
    return d;
}

}  // namespace vorna::test
