// The phases of `vorna build` against the stand-in platform, on a fake clock and with
// a scripted process runner in place of ssh: the wait for SSH with its repair text,
// the install phase, the guest credentials and the media clean-up.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/build/phases.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli_platform_fixture.hpp"
#include "util/settings.hpp"

using vorna::Desktop;
using vorna::Error;
using vorna::Json;
using vorna::Media;
using vorna::Session;
using vorna::cli::CommandResult;
using vorna::cli::build::ProcessError;
using vorna::cli::build::ProcessOutcome;
using vorna::cli::build::ProcessResult;
using vorna::cli::build::ProcessRunner;
using vorna::cli::session::CliSession;
using vorna::test::Capture;
using vorna::test::PipeStdin;
namespace build = vorna::cli::build;
namespace desk = vorna::cli::desktop;
using namespace std::chrono_literals;

namespace {

// Answers every probe with `answers(n)` (n counts the runs from 1).
class ProbeRunner : public ProcessRunner {
public:
    explicit ProbeRunner(std::function<bool(std::size_t)> answers) : answers_(std::move(answers)) {}
    // Records every call before it answers, so calls.size() is already 1 during the first run and
    // the callback can pick a probe by its number. A positive answer has both the marker in the
    // output and exit code 0; 255 is what ssh itself returns when it cannot connect.
    ProcessOutcome run(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_bytes,
                       bool capture, std::chrono::nanoseconds timeout) const override {
        calls.push_back(argv);
        timeouts.push_back(timeout);
        // A probe has nothing to send and needs the output back to look for the marker, so other
        // arguments would mean that something other than a probe was run.
        EXPECT_FALSE(stdin_bytes.has_value());
        EXPECT_TRUE(capture);
        if (answers_(calls.size())) return ProcessResult{"vorna-probe-ok\n", 0};
        return ProcessResult{"ssh: connect to host: Connection refused\n", 255};
    }
    // Mutable because run() is const in the interface, while the tests read these lists
    // afterwards.
    mutable std::vector<std::vector<std::string>> calls;
    mutable std::vector<std::chrono::nanoseconds> timeouts;

private:
    std::function<bool(std::size_t)> answers_;
};

// The desktop value handed to a phase. The server's own record is set separately with seed(), and
// the two must share the id for the phase to find it.
Desktop record(const char* id, const char* name, const char* state) {
    return vorna::test::desktop_record(id, name, state);
}

// The password is a distinctive text, so the tests can search the printed output for it and expect
// to find none.
vorna::profile::BuildProfile profile() {
    vorna::profile::BuildProfile p;
    p.template_name = "dev-box";
    p.user_name = "dev";
    p.password = "s3cret-pw";
    return p;
}

// The ssh command up to the remote part. The probe adds its connect timeout to it and appends the
// words to run on the guest.
const std::vector<std::string> PREFIX = {"ssh", "-o", "StrictHostKeyChecking=accept-new", "bt-d1@127.0.0.1",
                                         "-p", "443", "-i", "/keys/id_ed25519"};

class BuildPhases : public vorna::test::CliPlatformTest {
protected:
    void SetUp() override {
        CliPlatformTest::SetUp();
        setenv("VORNA_GUEST_SETUP_URL", "https://setup.example/guest", 1);
        // The settings are read again after the variable is set, so that the repair text shows
        // this address.
        vorna::settings::reload();
    }
    void TearDown() override {
        unsetenv("VORNA_GUEST_SETUP_URL");
        CliPlatformTest::TearDown();
    }
    // This name hides the one in the base class, so the call has to be qualified; a plain
    // session(true) would find only this function, which takes no argument.
    CliSession session() { return CliPlatformTest::session(true); }
};

}  // namespace

TEST_F(BuildPhases, TheGuestAnswersAtOnce) {
    server->seed({{"desktops", {{{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"}}}}});
    CliSession s = session();
    ProbeRunner runner([](std::size_t) { return true; });
    CommandResult result = vorna::cli::Done{};
    auto p = printed([&] { result = build::wait_for_ssh(s, record("d1", "lab", "Stopped"), profile(), PREFIX, false, runner); });
    EXPECT_TRUE(result.done());
    EXPECT_EQ(p.out, "\u2713 Desktop starting\n\u2713 lab is now Started\n\u2713 SSH is up\n");
    EXPECT_EQ(p.err, "");
    ASSERT_EQ(runner.calls.size(), 1u);
    // The probe: a connect timeout after the program, the marker echoed to standard error.
    const auto& argv = runner.calls[0];
    EXPECT_EQ(argv.front(), "ssh");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "ConnectTimeout=30"), argv.end());
    // ssh joins the trailing words with spaces into one remote command, so it is the guest's shell
    // that applies >&2.
    EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
              (std::vector<std::string>{"echo", "vorna-probe-ok", ">&2"}));
    // The limit on the process is 10 s longer than ssh's own connect timeout of 30 s, so ssh can
    // report a failed connection before it is stopped.
    EXPECT_EQ(runner.timeouts[0], 40s);
    // The first probe goes out without a pause before it; sleeps come only between probes.
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(BuildPhases, AGuestThatNeverAnswersGetsTheRepairTextAndASecondWait) {
    struct Case {
        const char* what;
        std::function<bool(std::size_t)> answers;
        std::size_t probes;
        bool done;
    } cases[] = {
        // Each wait probes at 0, 15, ..., 900 s: 61 probes, 60 sleeps of 15 s.
        {"never", [](std::size_t) { return false; }, 122, false},
        {"after the repair", [](std::size_t n) { return n == 64; }, 64, true},
    };
    // A guest that never answers sees two full waits, 2 x 61 = 122 probes. Probe 64 is the third
    // of the second wait (64 - 61), so the repair text has been printed by then and the phase
    // still ends well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded again for each case, because the phase starts the desktop and the next case needs
        // it stopped. The clock's list of sleeps is shared in the same way and is cleared below.
        server->seed({{"desktops", {{{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"}}}}});
        clock->sleeps.clear();
        CliSession s = session();
        ProbeRunner runner(c.answers);
        CommandResult result = vorna::cli::Done{};
        auto p = printed(
            [&] { result = build::wait_for_ssh(s, record("d1", "lab", "Stopped"), profile(), PREFIX, false, runner); });
        EXPECT_EQ(runner.calls.size(), c.probes);
        EXPECT_EQ(result.done(), c.done);
        EXPECT_NE(p.err.find("\u2717 The guest is not answering SSH\n\nThe desktop is running but nothing is listening "
                             "on port 22 \u2014 the OS\ninstall did not include an SSH server, or the account does not "
                             "match.\n"),
                  std::string::npos)
            << p.err;
        EXPECT_NE(p.out.find("Fix it from the desktop's own console, in one line:\n"
                             "  curl -fsSL https://setup.example/guest/guest.sh | sudo sh -s dev <password>\n"),
                  std::string::npos)
            << p.out;
        // The printed command has the placeholder <password> instead; the real one must show on
        // neither stream.
        EXPECT_EQ(p.out.find("s3cret-pw"), std::string::npos);
        EXPECT_EQ(p.err.find("s3cret-pw"), std::string::npos);
        if (c.done) {
            EXPECT_TRUE(p.out.ends_with("\u2713 SSH is up\n")) << p.out;
            // 60 sleeps in the first wait and 2 before the third probe of the second.
            EXPECT_EQ(sleeps_of(15s), 62u);
        } else {
            ASSERT_NE(result.exit(), nullptr);
            EXPECT_EQ(result.exit()->code, 1);
            // 60 sleeps in each of the two waits; no pause follows a wait's last probe.
            EXPECT_EQ(sleeps_of(15s), 120u);
            EXPECT_NE(p.err.find("\u2717 Still no SSH\ntimeout: the guest never answered SSH within 900s. Open it in "
                                 "the viewer to see where it stopped.\nIf ssh reported 'Connection refused'"),
                      std::string::npos)
                << p.err;
        }
    }
}

TEST_F(BuildPhases, InstallPhaseWaitsForTheShutdown) {
    // The _stops_after entry plays the user who shuts the guest down at the end of the
    // installation, which is what the phase waits for.
    server->seed({{"desktops", {{{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"}, {"_stops_after", {2}}}}}});
    CliSession s = session();
    vorna::Status result;
    auto p = printed([&] { result = build::install_phase(s, record("d1", "lab", "Stopped"), profile(), false, 3600); });
    ASSERT_TRUE(result) << result.error().fmt();
    EXPECT_NE(p.out.find("  2. password     <password>\n"), std::string::npos);
    EXPECT_NE(p.out.find("  3. SSH server   tick \"Install OpenSSH server\" in the installer\n"), std::string::npos);
    EXPECT_NE(p.out.find("and passwordless sudo are all applied automatically afterwards.\n\nOpen it yourself with: "
                         "vorna view lab\n"),
              std::string::npos)
        << p.out;
    EXPECT_TRUE(p.out.ends_with("\u2713 lab is now Stopped\n")) << p.out;
    EXPECT_EQ(p.out.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(sleeps_of(3s), 1u);  // one listing still showed it running

    // The user never shuts it down: the install timeout is the error; the desktop stays running.
    server->seed({{"desktops", {{{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"}}}}});
    // The second run also covers the other distribution, whose SSH hint differs; both can be
    // checked at once because the instructions are printed before the wait fails.
    auto fedora = profile();
    fedora.distro = vorna::profile::Distro::Fedora;
    // The limit of 60 s passes on the fake clock, so the test does not wait for it.
    p = printed([&] { result = build::install_phase(s, record("d1", "lab", "Stopped"), fedora, false, 60); });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(Error::Kind::Timeout)) << result.error().fmt();
    EXPECT_NE(p.out.find("  3. SSH server   pick the Server environment, or install and enable openssh-server\n"),
              std::string::npos);
}

TEST_F(BuildPhases, GuestCredentialsKeepTheOtherGuestProperties) {
    // The keys are deliberately out of alphabetical order and include "z", which is neither
    // viewers nor credentials. They must come back in this order, with only the credentials
    // replaced.
    Json props = {{"viewers", {{"browser_vnc", Json::object()}}}, {"credentials", {{"username", "old"}}}, {"z", 1}};
    server->seed({{"desktops",
                   {{{"id", "d1"}, {"name", "lab"}, {"status", "Stopped"},
                     {"_definition", {{"name", "lab"}, {"description", ""}, {"guest_properties", props},
                                      {"hardware", Json::object()}, {"reservables", nullptr}, {"image", nullptr}}}},
                    {{"id", "d2"}, {"name", "bare"}, {"status", "Stopped"},
                     {"_definition", {{"name", "bare"}, {"description", ""}, {"guest_properties", Json::object()},
                                      {"hardware", Json::object()}, {"reservables", nullptr}, {"image", nullptr}}}}}}});
    CliSession s = session();
    for (const char* id : {"d1", "d2"}) {
        vorna::Status result;
        auto p = printed([&] { result = build::record_guest_credentials(s, record(id, "lab", "Stopped"), "dev", "pw"); });
        ASSERT_TRUE(result) << result.error().fmt();
        EXPECT_EQ(p.out, "\u2713 Bastion will log in as 'dev'\n");
    }
    Json state = server->state();
    const Json& first = state["desktops"][0]["_definition"]["guest_properties"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"viewers", "credentials", "z"}));
    EXPECT_EQ(first["credentials"], Json({{"username", "dev"}, {"password", "pw"}}));
    // The second desktop started with empty guest properties. It must end up with the full
    // defaults plus the credentials, not with the credentials alone.
    Json expected = vorna::vornavdi::default_guest_properties();
    expected["credentials"] = {{"username", "dev"}, {"password", "pw"}};
    EXPECT_EQ(state["desktops"][1]["_definition"]["guest_properties"], expected);
}

TEST_F(BuildPhases, MediaCleanUpNeverFails) {
    server->seed({{"media", {{{"id", "m1"}, {"name", "ubuntu-24.04"}, {"status", "Downloaded"},
                              {"_delete_refusal", {{"status", 409}, {"detail", "in use"}}}}}}});
    CliSession s = session();
    Media m;
    m.id = "m1";
    m.name = "ubuntu-24.04";
    // The flag tells whether this build registered the media itself. Only then may the clean-up
    // delete it.
    const vorna::cli::template_::EnsuredMedia registered{m, true}, found{m, false};
    // The last argument stands for --keep-media and wins even over a media that the build
    // registered.
    auto p = printed([&] { build::cleanup_media(s, registered, true); });
    EXPECT_EQ(p.out, "Keeping media 'ubuntu-24.04' (--keep-media).\n");
    // A media the build did not register is never its to delete.
    const auto sent = server->log().size();
    p = printed([&] { build::cleanup_media(s, found, false); });
    // It may be the build's own from an earlier run that failed: where it came from and
    // how to remove it.
    EXPECT_EQ(p.out,
              "Keeping media 'ubuntu-24.04': this build found it in the library and did not download it. Remove it "
              "with `vorna media delete m1` when nothing needs it.\n");
    EXPECT_EQ(server->log().size(), sent);
    // The server refuses this deletion with 409. The function reports that on standard error and
    // returns normally, so a finished build is not turned into a failure.
    p = printed([&] { build::cleanup_media(s, registered, false); });
    EXPECT_EQ(p.err, "\u2717 Could not delete 'ubuntu-24.04'\nHTTP 409: DELETE /api/v4/item/media/m1: in use\nDelete it "
                     "by hand from the VornaVDI Media tab.\n");
    // The refused media is still in the library.
    EXPECT_EQ(server->state()["media"].size(), 1u);
}
