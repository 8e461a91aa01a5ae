// Date-time texts: the expiry dates of caches and API keys, the SAML instants.
// A text that reads is written and read back to the same instant, to the
// microsecond the writer keeps; eight bytes of the input also go through the
// reader of Unix seconds and the validity window.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "fuzz.hpp"
#include "types/types.hpp"

namespace {

using namespace vorna;

DateTime to_microseconds(DateTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

void check_written(DateTime t) {
    const std::string text = types::format_datetime(t);
    const auto again = types::parse_datetime(text);
    FUZZ_CHECK(again.has_value());
    const DateTime in_calendar = std::clamp(t, types::first_calendar_instant(), types::last_calendar_instant());
    FUZZ_CHECK(*again == to_microseconds(in_calendar));
    FUZZ_CHECK(types::format_datetime(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto parsed = types::parse_datetime(text);
    if (parsed) {
        check_written(*parsed);
        (void)types::calendar_seconds(*parsed);
        (void)types::within_validity_window(parsed, parsed, 300);
        (void)types::within_validity_window(std::nullopt, parsed, -300);
    }

    if (size >= sizeof(std::int64_t)) {
        std::int64_t secs = 0;
        std::memcpy(&secs, data, sizeof secs);
        if (auto t = types::from_unix_seconds(secs)) {
            check_written(*t);
            FUZZ_CHECK(types::calendar_seconds(*t).time_since_epoch().count() == secs);
            (void)types::within_validity_window(t, std::nullopt, secs);
        }
    }
    return 0;
}
