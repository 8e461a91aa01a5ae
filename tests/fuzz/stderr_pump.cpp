// The standard-error pump of a streamed guest command: every line the guest
// writes reaches the user byte for byte, except the first line that is the start
// marker (white space around it aside), which is hidden and noted; how the stream
// is cut into pieces on the way changes nothing.
//
// Input: one byte that sets the piece size, the marker on the first line, then
// the guest's standard error.
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "remote/runner.hpp"
#include "util/unicode.hpp"

namespace {

struct Pumped {
    std::vector<std::string> lines;
    bool seen = false;
};

Pumped pump(std::string_view marker, std::string_view err, std::size_t piece) {
    Pumped p;
    vorna::remote::StderrPump pump(std::string(marker), [&](std::string_view line) { p.lines.emplace_back(line); });
    for (std::size_t at = 0; at < err.size(); at += piece) pump.feed(err.substr(at, piece));
    pump.finish();
    p.seen = pump.marker_seen();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorna::fuzz::Input in(data, size);
    const std::size_t piece = 1 + in.byte() % 32;
    const std::string_view marker = in.line();
    const std::string_view err = in.rest();

    // The lines as the guest wrote them, each with its line feed.
    std::vector<std::string_view> written;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t nl = err.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? err.size() : nl + 1;
        written.push_back(err.substr(at, end - at));
        at = end;
    }
    std::size_t hidden = written.size();
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (vorna::util::trim_unicode_space(written[i]) == marker) {
            hidden = i;
            break;
        }
    }

    const Pumped whole = pump(marker, err, err.size() + 1);
    const Pumped cut = pump(marker, err, piece);
    FUZZ_CHECK(whole.lines == cut.lines);
    FUZZ_CHECK(whole.seen == cut.seen);
    FUZZ_CHECK(whole.seen == (hidden < written.size()));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (i != hidden) expected.emplace_back(written[i]);
    }
    FUZZ_CHECK(whole.lines == expected);
    return 0;
}
