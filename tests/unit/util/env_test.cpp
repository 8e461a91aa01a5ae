// vorna's own variables: the environment the user set comes first, then the working
// folder's `.env`, then the configuration folder's; only the last of the two files
// enters the environment that libraries and child programs read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "env_override.hpp"
#include "util/env.hpp"

namespace {

using vorna::test::EnvOverride;
namespace util = vorna::util;

std::optional<std::string> in_environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(OwnVariable, TheUserThenTheWorkingFolderThenTheConfigurationFolder) {
    struct Case {
        const char* what;
        const char* user;     // set in the environment before the files load
        const char* working;  // the working folder's .env
        const char* config;   // the configuration folder's .env
        std::optional<std::string> seen;           // what vorna reads
        std::optional<std::string> in_environment;  // what a library or a child reads
    } cases[] = {
        {"nothing anywhere", nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
        {"the user's alone", "user", nullptr, nullptr, "user", "user"},
        {"the working folder's alone", nullptr, "working", nullptr, "working", std::nullopt},
        {"the configuration folder's alone", nullptr, nullptr, "config", "config", "config"},
        {"the user's beats the working folder's", "user", "working", nullptr, "user", "user"},
        {"the user's beats the configuration folder's", "user", nullptr, "config", "user", "user"},
        {"the working folder's beats the configuration folder's", nullptr, "working", "config", "working", "config"},
        {"the user's beats both", "user", "working", "config", "user", "user"},
        {"set to nothing by the user is set", "", "working", "config", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        util::forget_env_files();
        EnvOverride user("VORNA_T_LOOKUP", c.user);
        if (c.working) util::keep_working_folder_value("VORNA_T_LOOKUP", c.working);
        if (c.config) util::set_from_configuration_file("VORNA_T_LOOKUP", c.config);
        EXPECT_EQ(util::own_variable("VORNA_T_LOOKUP"), c.seen);
        EXPECT_EQ(in_environment("VORNA_T_LOOKUP"), c.in_environment);
    }
    util::forget_env_files();
}

// The Python module loads the files again at every connect(): the first value a
// variable got stays, whichever file a later load finds (the working folder may
// have changed in between), and a value the user sets later wins.
TEST(OwnVariable, ALaterLoadNeverReplacesAValue) {
    util::forget_env_files();
    EnvOverride a("VORNA_T_FIRST", nullptr);
    EnvOverride b("VORNA_T_CONFIG_FIRST", nullptr);
    util::keep_working_folder_value("VORNA_T_FIRST", "first");
    util::set_from_configuration_file("VORNA_T_CONFIG_FIRST", "config");
    util::keep_working_folder_value("VORNA_T_FIRST", "second");
    util::keep_working_folder_value("VORNA_T_CONFIG_FIRST", "working, later");
    util::set_from_configuration_file("VORNA_T_FIRST", "config, later");
    EXPECT_EQ(util::own_variable("VORNA_T_FIRST"), "first");
    EXPECT_EQ(util::own_variable("VORNA_T_CONFIG_FIRST"), "config");

    ::setenv("VORNA_T_FIRST", "the user's, later", 1);
    ::setenv("VORNA_T_CONFIG_FIRST", "the user's too", 1);
    EXPECT_EQ(util::own_variable("VORNA_T_FIRST"), "the user's, later");
    EXPECT_EQ(util::own_variable("VORNA_T_CONFIG_FIRST"), "the user's too");
    util::forget_env_files();
}

TEST(OwnVariable, TextOnlyWhenNotEmptyAndUtf8) {
    util::forget_env_files();
    struct Case {
        const char* value;
        std::optional<std::string> text;
    } cases[] = {
        {"plain", "plain"}, {"", std::nullopt}, {"caf\xc3\xa9", "caf\xc3\xa9"}, {"caf\xe9", std::nullopt},
    };
    for (const auto& c : cases) {
        util::forget_env_files();
        EnvOverride unset("VORNA_T_TEXT", nullptr);
        util::keep_working_folder_value("VORNA_T_TEXT", c.value);
        EXPECT_EQ(util::env_text("VORNA_T_TEXT"), c.text) << c.value;
    }
    util::forget_env_files();
}

}  // namespace
