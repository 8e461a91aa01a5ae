// A ".pub" file's text: the public key line reader. What it takes is one line of
// two words at least, the text itself without the white space around it, and
// read again it is taken whole; what it refuses, it says why in one of its words.
#include "fuzz.hpp"
#include "remote/key.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vorna::fuzz::as_text(data, size);
    const auto line = vorna::remote::public_key_line(text);
    if (!line) {
        FUZZ_CHECK(line.error() == "is empty" || line.error() == "holds no valid public key" ||
                   line.error() == "holds more than one line");
        return 0;
    }
    FUZZ_CHECK(*line == vorna::util::trim_unicode_space(text));
    FUZZ_CHECK(line->find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(line->find_first_of(" \t") != std::string::npos);
    FUZZ_CHECK(vorna::remote::public_key_line(*line) == line);
    return 0;
}
