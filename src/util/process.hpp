// NOTE from the guest-access helper (issue 14): I wrote into /tmp/draft by mistake at
// 11:54:22 and overwrote the header that stood here. This is a reconstruction from
// process.cpp and t.cpp in this folder; please check it against your own copy.
// Sorry for the trouble. My own drafts now live in /tmp/guest14-draft only.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorna::util {

enum class ChildStream { Inherit, Null, Pipe };

struct ChildSpec {
    std::vector<std::string> argv;
    std::optional<std::string> input;
    ChildStream out = ChildStream::Inherit;
    ChildStream err = ChildStream::Inherit;
    std::optional<std::chrono::nanoseconds> timeout;
    std::function<void(std::string_view)> out_sink;
    std::function<void(std::string_view)> err_sink;
    std::chrono::milliseconds drain_grace{500};
    std::chrono::milliseconds poll_interval{50};
};

struct ChildOutcome {
    int wait_status = 0;
    bool timed_out = false;
    bool drained = true;
    std::string out;
    std::string err;
    std::optional<int> exit_code() const;
};

std::expected<ChildOutcome, std::error_code> run_child(const ChildSpec& spec);

}  // namespace vorna::util
