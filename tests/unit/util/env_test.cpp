// vorna's own variables: the environment the user set comes first, then the working
// folder's `.env`, then the configuration folder's; neither file enters the
// environment that libraries and child programs read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "env_override.hpp"
#include "util/env.hpp"
#include "util/settings.hpp"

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
        {"the configuration folder's alone", nullptr, nullptr, "config", "config", std::nullopt},
        {"the user's beats the working folder's", "user", "working", nullptr, "user", "user"},
        {"the user's beats the configuration folder's", "user", nullptr, "config", "user", "user"},
        {"the working folder's beats the configuration folder's", nullptr, "working", "config", "working",
         std::nullopt},
        {"the user's beats both", "user", "working", "config", "user", "user"},
        {"set to nothing by the user is set", "", "working", "config", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        util::forget_env_files();
        EnvOverride user("VORNA_T_LOOKUP", c.user);
        if (c.working) util::keep_working_folder_value("VORNA_T_LOOKUP", c.working, "/w/.env");
        if (c.config) util::keep_configuration_folder_value("VORNA_T_LOOKUP", c.config);
        EXPECT_EQ(util::own_variable("VORNA_T_LOOKUP"), c.seen);
        EXPECT_EQ(in_environment("VORNA_T_LOOKUP"), c.in_environment);
        // The file is named only when the value read is the working folder's.
        const bool from_working_folder = c.working && c.seen == std::optional<std::string>(c.working);
        EXPECT_EQ(util::working_folder_file_of("VORNA_T_LOOKUP"),
                  from_working_folder ? std::optional<std::string>("/w/.env") : std::nullopt);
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
    util::keep_working_folder_value("VORNA_T_FIRST", "first", "/w/.env");
    util::keep_configuration_folder_value("VORNA_T_CONFIG_FIRST", "config");
    util::keep_working_folder_value("VORNA_T_FIRST", "second", "/w/other/.env");
    util::keep_working_folder_value("VORNA_T_CONFIG_FIRST", "working, later", "/w/.env");
    util::keep_configuration_folder_value("VORNA_T_FIRST", "config, later");
    EXPECT_EQ(util::own_variable("VORNA_T_FIRST"), "first");
    EXPECT_EQ(util::own_variable("VORNA_T_CONFIG_FIRST"), "config");
    EXPECT_EQ(util::working_folder_file_of("VORNA_T_FIRST"), "/w/.env");

    ::setenv("VORNA_T_FIRST", "the user's, later", 1);
    ::setenv("VORNA_T_CONFIG_FIRST", "the user's too", 1);
    EXPECT_EQ(util::own_variable("VORNA_T_FIRST"), "the user's, later");
    EXPECT_EQ(util::own_variable("VORNA_T_CONFIG_FIRST"), "the user's too");
    EXPECT_EQ(util::working_folder_file_of("VORNA_T_FIRST"), std::nullopt);
    util::forget_env_files();
}

// A value that is not UTF-8 counts as unset, from whichever source it comes (the
// settings read through here are sent to servers and guests as text), and a later
// source does not stand in for it. Empty is set for own_variable, unset for env_text.
TEST(OwnVariable, AValueThatIsNotTextCountsAsUnsetFromEverySource) {
    struct Case {
        const char* value;
        std::optional<std::string> own, text;
    } values[] = {
        {"plain", "plain", "plain"},
        {"", "", std::nullopt},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", std::nullopt, std::nullopt},
        {"pass\xffword", std::nullopt, std::nullopt},
        {"\xed\xa0\x80", std::nullopt, std::nullopt},  // an encoded surrogate
    };
    enum class From { Environment, WorkingFolder, ConfigurationFolder };
    for (From from : {From::Environment, From::WorkingFolder, From::ConfigurationFolder}) {
        for (const auto& c : values) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(from) << ": " << c.value);
            util::forget_env_files();
            EnvOverride user("VORNA_T_TEXT", from == From::Environment ? c.value : nullptr);
            if (from == From::WorkingFolder) util::keep_working_folder_value("VORNA_T_TEXT", c.value, "/w/.env");
            util::keep_configuration_folder_value("VORNA_T_TEXT",
                                                  from == From::ConfigurationFolder ? c.value : "fallback");
            EXPECT_EQ(util::own_variable("VORNA_T_TEXT"), c.own);  // never "fallback"
            EXPECT_EQ(util::env_text("VORNA_T_TEXT"), c.text);
        }
    }
    util::forget_env_files();
}

// Each setting set to bytes that are not text is what it is when unset: the guest
// password of a new desktop is not the one typed with a byte replaced, nor is a server
// named by a URL that is not text.
TEST(Settings, AValueThatIsNotTextIsTheBuiltInValue) {
    namespace settings = vorna::settings;
    struct Case {
        const char* name;
        std::string (*read)();
        const char* text;
    } cases[] = {
        {"VORNA_GUEST_PASSWORD", settings::guest_password, "Chosen-pw1"},
        {"VORNA_BASE_URL", settings::base_url, "https://127.0.0.1:9"},
        {"VORNA_CARRIER_BASE", settings::carrier_base, "https://127.0.0.1:9/seed/"},
        {"VORNA_EMAIL_DOMAIN", settings::email_domain, "school.example"},
        {"VORNA_GUEST_SETUP_URL", settings::guest_setup_url, "https://127.0.0.1:9/setup"},
    };
    util::forget_env_files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read_with = [&](const char* value) {
            EnvOverride set(c.name, value);
            settings::reload();
            return c.read();
        };
        const std::string unset = read_with(nullptr);
        EXPECT_EQ(read_with(c.text), c.text);
        EXPECT_EQ(read_with("pass\xffword"), unset);
        EXPECT_EQ(read_with("https://127.0.0.1:9/\xc0\xaf"), unset);  // an overlong "/"
    }
    settings::reload();
}

}  // namespace
