// Runners that answer from a script and record what they were asked to run, for
// RemoteSession tests without a guest (and the command texts of Windows guests,
// of which there is none here).
#pragma once

#include <chrono>
#include <deque>
#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote/session.hpp"
#include "util/process.hpp"

namespace vorna::test {

using remote::Argv;

inline remote::Route a_route(std::string os = "") {
    return remote::Route{"Lab", "d1", "bt-d1", "vdi.example", 443, "/keys/id_ed25519", std::move(os)};
}

// Runners that answer from a script and record what they were asked to run.
struct FakeGuest {
    struct Call {
        Argv argv;
        std::optional<double> timeout;
        std::string marker;  // streamed calls only
        std::optional<std::chrono::nanoseconds> idle = std::nullopt;  // the idle limit the call was held to
        std::string passed = {};  // the path of the file the call was given as descriptor 3
    };
    std::deque<remote::CapturedOutput> captured;
    std::deque<remote::StreamedOutput> streamed;
    std::vector<Call> calls;
    std::vector<std::string> lines;
    std::vector<std::chrono::nanoseconds> sleeps;
    bool fail_to_start = false;
    std::string unstartable;  // a program that cannot be started while the others can
    // Answers a capture call before the script does, when it gives an answer. A
    // file the call was given as descriptor 3 is named as this process reaches it.
    std::function<std::optional<remote::CapturedOutput>(const Argv&)> respond;

    remote::RemoteSession session(remote::Route route) {
        return remote::RemoteSession{
            std::move(route),
            [this](const Argv& argv, bool, std::optional<double> timeout, const remote::RunWatch& watch)
                -> std::expected<remote::CapturedOutput, remote::RunError> {
                Argv seen = argv;
                std::string passed;
                if (watch.pass_fd >= 0) {
                    const std::string own = "/proc/self/fd/" + std::to_string(watch.pass_fd);
                    std::replace(seen.begin(), seen.end(), std::string(util::kPassedFdPath), own);
                    std::error_code ec;
                    passed = std::filesystem::read_symlink(own, ec).native();
                }
                calls.push_back({argv, timeout, {}, watch.idle, passed});
                if (fail_to_start || argv.front() == unstartable) return std::unexpected(remote::RunError{{}, "could not run ssh: No such file or directory"});
                std::optional<remote::CapturedOutput> answer;
                if (respond) answer = respond(seen);
                if (!answer) {
                    answer = captured.empty() ? remote::CapturedOutput{"", "", 0, false} : captured.front();
                    if (!captured.empty()) captured.pop_front();
                }
                // A watch that takes standard output (or error) gets it as the
                // runner would hand it on, in pieces.
                if (watch.out_sink) {
                    std::string_view rest = answer->out;
                    while (!rest.empty() && !answer->stopped) {
                        const std::size_t n = std::min<std::size_t>(rest.size(), 7);
                        if (!watch.out_sink(rest.substr(0, n))) {
                            answer->stopped = true;
                            answer->code = -9;
                        }
                        rest.remove_prefix(n);
                    }
                    answer->out.clear();
                }
                if (watch.err_sink) {
                    for (std::string_view rest = answer->err; !rest.empty();) {
                        const std::size_t n = std::min<std::size_t>(rest.size(), 7);
                        watch.err_sink(rest.substr(0, n));
                        rest.remove_prefix(n);
                    }
                    answer->err.clear();
                }
                return *answer;
            },
            [this](const Argv& argv, std::string_view marker, std::optional<double> timeout)
                -> std::expected<remote::StreamedOutput, remote::RunError> {
                calls.push_back({argv, timeout, std::string(marker)});
                if (fail_to_start) return std::unexpected(remote::RunError{{}, "could not run ssh: No such file or directory"});
                auto next = streamed.empty() ? remote::StreamedOutput{0, false, false} : streamed.front();
                if (!streamed.empty()) streamed.pop_front();
                return next;
            },
            [this](std::string_view line) { lines.emplace_back(line); },
            [this](std::chrono::nanoseconds span) { sleeps.push_back(span); },
        };
    }
    const std::string& command(std::size_t i) const { return calls.at(i).argv.back(); }
};

}  // namespace vorna::test
