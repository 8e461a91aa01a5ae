// What a guest prints back: the file listing that a push compares and deletes by,
// the bastion's greeting, output lines, console bytes of either family, and the
// user name line. A listed path never leads outside the listed folder.
//
// Input: an exclusion pattern on the first line, the guest's output after it.
#include <string>

#include "fuzz.hpp"
#include "remote/jobs.hpp"
#include "remote/manifest.hpp"
#include "remote/quote.hpp"
#include "remote/text.hpp"
#include "util/unicode.hpp"

namespace {

using namespace vorna;

// No empty, "." or ".." component, not absolute; in a Windows guest's listing no
// drive either, and "\" separates names as "/" does.
bool inside(std::string_view path, bool windows) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of(windows ? "/\\" : "/", start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (windows && part.size() >= 2 && part[1] == ':' && ((part[0] | 0x20) >= 'a' && (part[0] | 0x20) <= 'z'))
            return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string_view pattern = in.line();
    const std::string_view output = in.rest();

    for (const bool windows : {false, true}) {
        if (auto manifest = remote::parse_manifest(output, windows)) {
            for (const auto& [path, digest] : *manifest) {
                FUZZ_CHECK(inside(path, windows));
                FUZZ_CHECK(path.find_first_of("\r\n") == std::string::npos);
                (void)remote::name_matches(pattern, remote::posix_basename(path));
            }
        }
    }
    (void)remote::name_matches(pattern, output.substr(0, 256));

    const std::string banner_gone = remote::strip_banner(output);
    FUZZ_CHECK(banner_gone.size() <= output.size());
    for (const std::string& line : remote::split_lines(output))
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    const std::string text = remote::decode_output(output);
    FUZZ_CHECK(util::char_count(text).has_value());  // always UTF-8
    for (std::size_t n : {0, 1, 80}) {
        FUZZ_CHECK(remote::first_chars(output, n).size() <= output.size());
        FUZZ_CHECK(remote::last_chars(output, n).size() <= output.size());
    }
    (void)remote::user_from_output(output);
    return 0;
}
