// The argument records of the guest commands: up, restart, exec, push, pull, job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/record.hpp"

namespace vorna::cli {

struct UpArgs {
    std::string name;                               // NAME
    std::optional<std::string> template_;           // --template, -t
    std::optional<std::filesystem::path> identity;  // --identity, -i
    double timeout = 300;                           // --timeout, seconds
    VORNA_CLI_COMMAND(UpArgs, "up");
};

struct RestartArgs {
    std::string name;                               // NAME
    std::optional<std::filesystem::path> identity;  // --identity, -i
    double timeout = 300;                           // --timeout, seconds
    VORNA_CLI_COMMAND(RestartArgs, "restart");
};

struct ExecArgs {
    std::string name;                               // NAME
    std::vector<std::string> command;               // one or more words ("--" first word dropped)
    std::optional<std::filesystem::path> identity;  // --identity, -i
    bool fresh = false;                             // --fresh
    std::optional<double> timeout;                  // --timeout, seconds
    VORNA_CLI_COMMAND(ExecArgs, "exec");
};

struct PushArgs {
    std::string name;                               // NAME
    std::filesystem::path source;                   // SOURCE
    std::optional<std::string> dest;                // --dest, -d
    bool mirror = false;                            // --mirror
    bool full = false;                              // --full
    std::optional<std::filesystem::path> identity;  // --identity, -i
    VORNA_CLI_COMMAND(PushArgs, "push");
};

struct PullArgs {
    std::string name;                               // NAME
    std::string remote_path;                        // REMOTE
    std::optional<std::string> local;               // LOCAL ("-" means standard output)
    std::optional<std::filesystem::path> identity;  // --identity, -i
    VORNA_CLI_COMMAND(PullArgs, "pull");
};

struct JobArgs {
    std::string name;                               // NAME
    std::filesystem::path script;                   // SCRIPT
    std::string result;                             // --result, -r (required)
    std::filesystem::path out;                      // --out, -o (required)
    std::vector<std::string> arg;                   // --arg, -a (repeatable)
    std::optional<std::string> label;               // --label
    std::optional<std::string> job_dir;             // --dir
    std::vector<std::string> collect;               // --collect, -c (repeatable REMOTE=LOCAL)
    double timeout = 1800;                          // --timeout, seconds
    double poll = 30;                               // --poll, seconds
    std::optional<std::filesystem::path> identity;  // --identity, -i
    VORNA_CLI_COMMAND(JobArgs, "job");
};

}  // namespace vorna::cli
