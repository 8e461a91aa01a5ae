// The one reader of VORNA_API_KEY for both fronts: the same key for the command line
// and the module, but for a key of white space alone, and each front's expiry text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "env_override.hpp"
#include "session/platform.hpp"
#include "util/base64.hpp"
#include "util/env.hpp"

namespace {

using vorna::session::KeyReader;

std::string jwt_with_exp(long long exp) {
    return "e30." + vorna::util::base64url_encode("{\"exp\":" + std::to_string(exp) + "}") + ".sig";
}

// The token of the session read, "<none>" for no key, or the error's text.
std::string read_key(KeyReader reader) {
    auto key = vorna::session::api_key_from_environment(reader);
    if (!key) return key.error().fmt();
    if (!*key) return "<none>";
    EXPECT_EQ((*key)->username, "api-key");
    return (*key)->token;
}

TEST(ApiKeyReader, BothFrontsReadOneKeyAlike) {
    const std::string expired = jwt_with_exp(1700000000);  // 2023-11-14 22:13:20 UTC
    struct Case {
        std::string value;
        std::string command_line;
        std::string module;
    } cases[] = {
        {"key-1", "key-1", "key-1"},
        // pasted with a no-break space before it, an em space and a line feed after it
        {"\u00a0key-1\u2003\n", "key-1", "key-1"},
        {" \t\n", "", "<none>"},
        {"\u00a0\u3000", "", "<none>"},
        {"", "<none>", "<none>"},
        {"caf\xe9", "<none>", "<none>"},  // not text
        {expired,
         "the API key in VORNA_API_KEY expired on 2023-11-14 22:13 UTC. Make a new one with `vorna api-key create` "
         "(unset VORNA_API_KEY to log in instead).",
         "the API key in VORNA_API_KEY expired on 2023-11-14 22:13 UTC; make a new one with `vorna api-key create`"},
    };
    vorna::util::forget_env_files();
    for (const auto& c : cases) {
        vorna::test::EnvOverride key("VORNA_API_KEY", c.value.c_str());
        EXPECT_EQ(read_key(KeyReader::CommandLine), c.command_line) << c.value;
        EXPECT_EQ(read_key(KeyReader::Module), c.module) << c.value;
    }
}

}  // namespace
