// The short answers a guest gives to the checks of a transfer and a job: the size
// of a file (a number on the last line, else unknown) and the state of a job.
// A size is never made up: it is -1, or a number the answer holds as its last
// line's whole text, and only from a command that exited 0; a job's state is
// one of four, "DONE" wherever the answer holds it.
//
// Input: the exit status in the first byte (as a signed number), then the answer.
#include <string>

#include "fuzz.hpp"
#include "remote/jobs.hpp"
#include "remote/session.hpp"
#include "remote/text.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorna::fuzz::Input in(data, size);
    const int code = static_cast<std::int8_t>(in.byte());
    const std::string_view out = in.rest();

    const std::int64_t found = vorna::remote::size_answer(code, out);
    FUZZ_CHECK(found >= -1);
    if (code != 0) FUZZ_CHECK(found == -1);
    if (found >= 0) {
        const auto lines = vorna::remote::split_lines(vorna::util::trim_unicode_space(out));
        FUZZ_CHECK(!lines.empty());
        const std::string_view last = vorna::util::trim_unicode_space(lines.back());
        // The number as written, leading zeros aside.
        const std::string digits = std::to_string(found);
        FUZZ_CHECK(last.size() >= digits.size());
        FUZZ_CHECK(last.substr(last.size() - digits.size()) == digits);
        FUZZ_CHECK(last.find_first_not_of('0') == last.size() - digits.size() || found == 0);
    }

    const std::string state = vorna::remote::job_state_answer(code, out);
    FUZZ_CHECK(state == "DONE" || state == "Ready" || state == "Running" || state == "Unknown");
    if (out.find("DONE") != std::string_view::npos) FUZZ_CHECK(state == "DONE");
    if (state == "Running") FUZZ_CHECK(code == 0);
    return 0;
}
