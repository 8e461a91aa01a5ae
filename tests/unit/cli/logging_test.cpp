// The log level read from VORNA_LOG and the line format of a record.
#include <gtest/gtest.h>

#include "cli/logging.hpp"

using vorna::log::Level;

TEST(LogLevel, FromTheVariable) {
    // Case is ignored but the whole name must match: "Critical" counts as Error, while " INFO" and
    // "WARN" fall back to Warning, as an unset variable does. The "\xff" literal is split because
    // the hex escape would otherwise swallow the D, E and B after it.
    struct Case {
        std::optional<std::string_view> value;
        Level level;
    } cases[] = {
        {"debug", Level::Debug},     {"DEBUG", Level::Debug},  {"Info", Level::Info},
        {"warning", Level::Warning}, {"ERROR", Level::Error},  {"Critical", Level::Error},
        {"TRACE", Level::Warning},   {"WARN", Level::Warning}, {" INFO", Level::Warning},
        {"", Level::Warning},        {std::nullopt, Level::Warning}, {"\xff" "DEBUG", Level::Warning},
    };
    for (const auto& c : cases) EXPECT_EQ(vorna::cli::log_level_from(c.value), c.level) << c.value.value_or("<unset>");
}

TEST(LogLine, LevelTargetAndMessage) {
    // Starting with text in the buffer shows that records are appended, not written over it.
    std::string buf = "before\n";
    EXPECT_TRUE(vorna::cli::format_log_line(buf, Level::Debug, "vorna::http", "GET https://h/p"));
    // Each "::" in the target becomes one dot.
    EXPECT_TRUE(vorna::cli::format_log_line(buf, Level::Warning, "vorna::vornavdi::poll", "slow"));
    EXPECT_TRUE(vorna::cli::format_log_line(buf, Level::Error, "x", "e"));
    EXPECT_EQ(buf, "before\nDEBUG vorna.http: GET https://h/p\nWARNING vorna.vornavdi.poll: slow\nERROR x: e\n");
}
