// Dispatch of parsed commands whose bodies are not part of this build, and the
// output routing around `up`.
#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/ui.hpp"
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

TEST(Dispatch, CommandsWithoutABodyNameTheCommandAsTyped) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"push", "web1", "src"}, "push"},
        {{"job", "w", "s", "-r", "r", "-o", "o"}, "job"},
    };
    for (const auto& [words, shown] : cases) {
        CommandResult result = dispatch(parsed(words));
        ASSERT_NE(result.error(), nullptr) << shown;
        EXPECT_EQ(result.error()->kind(), vorna::Error::Kind::Other);
        EXPECT_EQ(result.error()->fmt(), "the '" + shown + "' command is not available in this build yet");
    }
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
