// The waits of both HTTP transports (the platform's and the sign-in's): a caller's
// stop check ends a request that waits for a server that never answers, and a name
// that the name servers never answer for ends the request at its limit without
// holding up a fork of the process meanwhile.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/client_config.hpp"
#include "child_process.hpp"
#include "http/browser_client.hpp"
#include "http/transport.hpp"
#include "sshd_fixture.hpp"
#include "util/stop.hpp"

namespace vorna {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One request of each transport, to `url` with a time limit: the error text, or
// nothing when an answer came.
std::optional<std::string> platform_request(const std::string& url, milliseconds limit) {
    auto t = http::BlockingTransport::make();
    if (!t) return "no transport: " + t.error();
    auto r = (*t)->send("GET", url, {}, nullptr, limit);
    if (r) return std::nullopt;
    return r.error();
}

// The sign-in's transport, which retries a request that got no answer: every pause
// before a retry is counted as a retry.
std::optional<std::string> sign_in_request(const std::string& url, milliseconds limit, int* retries) {
    auto cfg = auth::ClientConfig::make_default();
    cfg.request_delay = std::chrono::nanoseconds(0);
    cfg.timeout = limit;
    cfg.max_retries = retries ? 3 : 0;
    auto c = http::build_client(std::move(cfg));
    if (!c) return "no client: " + c.error().text();
    c->backoff_pause = [retries](milliseconds) { ++*retries; };
    auto r = http::send_with_retries(*c, "GET", url, http::browser_headers(*c), nullptr);
    if (r) return std::nullopt;
    return r.error().text();
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

TEST(TransportWaits, AStopCheckEndsTheWaitForAServerThatNeverAnswers) {
    for (const bool sign_in : {false, true}) {
        test::SilentListener server;
        const std::string url = fmt::format("https://{}:{}/", test::kSshdAddress, server.port());
        int retries = 0;
        // Says stop once the server has the connection, as Ctrl-C would come.
        util::ThreadStopScope scope([&] { return server.pending(); });
        const auto start = clock_type::now();
        auto error = sign_in ? sign_in_request(url, milliseconds(30000), &retries)
                             : platform_request(url, milliseconds(30000));
        const double took = seconds_since(start);
        ASSERT_TRUE(error.has_value()) << sign_in;
        EXPECT_NE(error->find("stopped by the caller"), std::string::npos) << *error;
        EXPECT_LT(took, 10) << "the request ran on to its 30-second limit: " << *error;
        EXPECT_EQ(retries, 0) << "a stopped sign-in request was made again";
    }
}

// ---- a name that is never resolved ------------------------------------------------------

constexpr const char* kName = "vorna-silent-lookup.test";  // in no hosts file
// Each query waits 30 s, five times over: the lookup outlasts the request by minutes.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";

// In a child made for it, a network and mount namespace of its own, whose
// /etc/resolv.conf names a name server on the namespace's loopback that takes every
// query and answers none (a bound socket that is never read). Returns what the child
// wrote: "skip <why>" when the namespace cannot be made, else one line per transport.
std::string in_silent_name_service(const std::string& resolv_conf,
                                   const std::function<std::string()>& work) {
    int out[2];
    if (::pipe(out) != 0) return "skip no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        auto say = [&](const std::string& text) {
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) say("skip unshare failed");
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            say("skip cannot bind a resolv.conf");
        }
        if (testing::run_program({"/usr/sbin/ip", "link", "set", "lo", "up"}).code != 0) say("skip no loopback");
        say(work());
    }
    ::close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return said;
}

// Runs `send` on a thread of its own and forks the process over and over while it
// waits, timing each fork() until it has returned here. One line: the seconds the
// request took, the number of forks, the slowest, and the request's error.
std::string forks_during(int name_server, const std::function<std::optional<std::string>()>& send) {
    std::atomic<bool> done{false};
    std::optional<std::string> error;
    double took = 0;
    std::thread caller([&] {
        const auto start = clock_type::now();
        error = send();
        took = seconds_since(start);
        done = true;
    });
    pollfd query{name_server, POLLIN, 0};
    const bool asked = ::poll(&query, 1, 120000) == 1;  // the lookup has begun
    int forks = 0;
    double slowest = 0;
    while (asked && !done) {
        const auto start = clock_type::now();
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        slowest = std::max(slowest, seconds_since(start));
        ++forks;
        ::waitpid(child, nullptr, 0);
        std::this_thread::sleep_for(milliseconds(50));  // paces the forks
    }
    caller.join();
    char drained[512];
    while (::recv(name_server, drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
    return fmt::format("{} {:.1f} {} {:.1f} {}\n", asked ? "asked" : "never-asked", took, forks, slowest,
                       error.value_or("an answer"));
}

TEST(TransportWaits, ANameNeverResolvedEndsAtTheLimitAndHoldsNoFork) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
    test::TempDir dir;
    const std::string resolv_conf = dir.path() + "/resolv.conf";
    std::ofstream(resolv_conf) << kResolvConf;
    const std::string url = fmt::format("https://{}/", kName);
    const std::string said = in_silent_name_service(resolv_conf, [&] {
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return std::string("skip no name server");
        return forks_during(server, [&] { return platform_request(url, milliseconds(1000)); }) +
               forks_during(server, [&] { return sign_in_request(url, milliseconds(1000), nullptr); });
    });
    if (said.starts_with("skip ")) GTEST_SKIP() << said;
    std::istringstream lines(said);
    for (const char* transport : {"platform", "sign-in"}) {
        std::string asked, error;
        double took = 0, slowest = 0;
        int forks = 0;
        lines >> asked >> took >> forks >> slowest;
        std::getline(lines, error);
        EXPECT_EQ(asked, "asked") << transport << ": no query reached the name server";
        EXPECT_NE(error.find("timed out"), std::string::npos) << transport << ": " << error;
        // The 1-second limit, not the minutes the lookup lasts.
        EXPECT_LT(took, 10) << transport << ": " << error;
        EXPECT_GE(forks, 1) << transport;
        EXPECT_LT(slowest, 5) << transport << ": a fork waited for the lookup";
    }
}

}  // namespace
}  // namespace vorna
