// cli::main in the calling process: exit codes and streams, twice in a row.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/main.hpp"

namespace {

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

std::string slurp(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

Outcome run_main(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_in = ::dup(0), saved_out = ::dup(1), saved_err = ::dup(2);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);  // no terminal: nothing may wait for an answer
    ::close(null_in);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    int code = vorna::cli::main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_in, 0);
    ::close(saved_in);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    Outcome o{code, slurp(out), slurp(err)};
    std::fclose(out);
    std::fclose(err);
    return o;
}

}  // namespace

TEST(Main, OutcomesBecomeExitCodesAndRunsRepeat) {
    // Keep start-up away from the real configuration folder and any .env above the build.
    auto home = std::filesystem::temp_directory_path() / ("vorna-main-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    auto previous_cwd = std::filesystem::current_path();
    std::filesystem::current_path(home);
    for (const char* name : {"VORNA_API_KEY", "NORDEL_USERNAME", "NORDEL_PASSWORD", "VORNA_LOG"}) ::unsetenv(name);

    for (int round = 0; round < 2; ++round) {  // the second run keeps the first handler and logger
        auto v = run_main({"vorna", "version"});
        EXPECT_EQ(v.code, 0);
        EXPECT_EQ(v.out, "vorna 0.4.6\n");
        EXPECT_EQ(v.err, "");
    }
    auto usage = run_main({"vorna"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("Usage: vorna <COMMAND>"), std::string::npos);

    auto help = run_main({"vorna", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: vorna <COMMAND>"), std::string::npos);
    EXPECT_EQ(help.err, "");

    // An Error from a command: one plain line (standard error is a file here) and 1.
    auto failed = run_main({"vorna", "list"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.out, "");
    ASSERT_FALSE(failed.err.empty());
    EXPECT_TRUE(failed.err.rfind("error: ", 0) == 0 || failed.err.find("\nerror: ") != std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find('\x1b'), std::string::npos);
    std::filesystem::current_path(previous_cwd);
    std::filesystem::remove_all(home);
}
