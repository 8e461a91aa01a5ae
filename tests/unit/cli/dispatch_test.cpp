// Dispatch reaches every command's body, and puts the output routing back around
// `up`.
#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/ui/ui.hpp"
#include "env_override.hpp"

using namespace vorna::cli;

namespace {

Commands parsed(std::vector<std::string> words) {
    words.insert(words.begin(), "vorna");
    auto out = parse_args(words);
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Run) << out.text;
    return out.cli ? std::move(out.cli->command) : Commands{};
}

}  // namespace

TEST(Dispatch, EveryCommandRunsItsBody) {
    // Every record declares its `run`, so a command without a body does not link.
    // The last ones to get theirs answer with their own words: `job` checks its
    // script before anything else.
    CommandResult result = dispatch(parsed({"job", "w", "/nonexistent/train.sh", "-r", "r", "-o", "o"}));
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->fmt(), "/nonexistent/train.sh does not exist");
}

TEST(Dispatch, UpPutsTheRoutingFlagBack) {
    // An API key that expired long ago ends `up` at its first step, the session.
    vorna::test::EnvOverride key("VORNA_API_KEY", "e30.eyJleHAiOjF9.sig");
    for (bool before : {false, true}) {
        ui::stdout_to_stderr.store(before);
        CommandResult result = dispatch(parsed({"up", "web1"}));
        ASSERT_NE(result.error(), nullptr);
        EXPECT_TRUE(result.error()->fmt().starts_with("the API key in VORNA_API_KEY expired on "))
            << result.error()->fmt();
        EXPECT_EQ(ui::stdout_to_stderr.load(), before);
    }
    ui::stdout_to_stderr.store(false);
}
