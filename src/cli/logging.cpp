/*
 * Chooses the log level from VORNA_LOG and starts the process logger with it. The `.env` files are
 * loaded before the variable is read, and what that loading reports is held in a list until the
 * logger is installed. The level is matched on upper-cased text, so "debug" and "Debug" both give
 * Debug.
 */
#include "cli/logging.hpp"

#include <vector>

#include <utf8proc.h>

#include "session/dotenv.hpp"
#include "util/env.hpp"
#include "util/unicode.hpp"

namespace vorna::cli {

namespace {

// Full upper-casing, one character at a time; nothing for text that is not UTF-8.
std::optional<std::string> upper(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::int32_t cp;
        i += util::decode_utf8(s, i, cp);
        // One undecodable character rejects the whole value, not just itself.
        if (cp < 0) return std::nullopt;
        // Four bytes hold the longest UTF-8 form of a code point.
        utf8proc_uint8_t buf[4];
        auto len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

}  // namespace

log::Level log_level_from(std::optional<std::string_view> value) {
    // Unset and undecodable values both become an empty optional here.
    auto text = value ? upper(*value) : std::nullopt;
    if (!text) return log::Level::Warning;
    if (*text == "ERROR" || *text == "CRITICAL") return log::Level::Error;
    if (*text == "INFO") return log::Level::Info;
    if (*text == "DEBUG") return log::Level::Debug;
    return log::Level::Warning;
}

bool format_log_line(std::string& buffer, log::Level level, std::string_view target, std::string_view message) {
    buffer += log::format_line(level, target, message);
    return true;
}

void init_logging() {
    std::vector<std::string> notes;
    vorna::session::load_env_files(notes);
    const auto v = util::own_variable("VORNA_LOG");
    log::install(log_level_from(v ? std::optional<std::string_view>(*v) : std::nullopt));
    for (const auto& note : notes) log::debug("vorna::cli", ".env: {}", note);
}

}  // namespace vorna::cli
