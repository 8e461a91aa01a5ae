// ".env" files: the entry reader. Every entry it gives has a key that can name a
// variable, and a file cut short names the line it stopped at.
#include <algorithm>

#include "session/dotenv.hpp"
#include "fuzz.hpp"

namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vorna::fuzz::as_text(data, size);
    const auto parsed = vorna::session::dotenv::parse(text);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const auto& entry : parsed.entries) {
        FUZZ_CHECK(!entry.key.empty());
        FUZZ_CHECK(name_start(entry.key.front()));
        FUZZ_CHECK(std::all_of(entry.key.begin(), entry.key.end(), name_char));
    }
    if (parsed.bad_line) FUZZ_CHECK(*parsed.bad_line >= 1 && *parsed.bad_line <= lines);
    return 0;
}
