// POSIX shell quoting, checked against a real sh.
#include <gtest/gtest.h>

#include "util/process.hpp"
#include "util/shell.hpp"

namespace util = vorna::util;

// The expected text pins the exact spelling of the quoting, and the round trip through sh shows
// that this spelling means the same text.
TEST(ShellQuote, PlainTextStaysAndTheRestIsSingleQuoted) {
    // An apostrophe can't stand inside single quotes, so the run closes, a double-quoted
    // apostrophe follows and the run reopens: it's gives 'it' "'" 's' joined without spaces.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/.config/vorna/vorna-vpn.conf", "/home/u/.config/vorna/vorna-vpn.conf"},
        {"user@host:a_b%c+d=e,f", "user@host:a_b%c+d=e,f"},
        {"", "''"},
        {"/tmp/my folder/x.conf", "'/tmp/my folder/x.conf'"},
        {"it's", "'it'\"'\"'s'"},
        {"$(rm -rf ~) `x` \\ \"q\" !*", "'$(rm -rf ~) `x` \\ \"q\" !*'"},
        {"line\nbreak", "'line\nbreak'"},
        {"naïve", "'naïve'"},
        {"key=value", "key=value"},
        {"50%", "50%"},
        {"~/jobs", "'~/jobs'"},
        {"*.log", "'*.log'"},
        {"'", "''\"'\"''"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(util::sh_quote(in), out) << in;
        // A real shell reads the quoted text back as the original.
        util::ChildSpec job;
        // printf %s adds no newline, so the output can equal the input exactly, even for the empty
        // string.
        job.argv = {"sh", "-c", std::string("printf %s ") + util::sh_quote(in)};
        job.out = util::ChildStream::Pipe;
        auto echoed = util::run_child(job);
        ASSERT_TRUE(echoed.has_value());
        EXPECT_EQ(echoed->out, in);
    }
}
