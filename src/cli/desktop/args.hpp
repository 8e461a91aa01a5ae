// The argument records of the desktop commands: list, create, start, stop,
// hardware, delete, view, ssh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/record.hpp"

namespace vorna::cli {

struct ListArgs {
    std::optional<std::string> name;  // --name, -n
    bool hardware = false;            // --hardware, -H
    VORNA_CLI_COMMAND(ListArgs, "list");
};

struct CreateArgs {
    std::string name;                        // NAME
    std::optional<std::string> template_;    // --template, -t
    std::optional<std::string> description;  // --description, -d
    std::optional<std::string> category;     // --category, -c
    std::optional<std::string> filter_name;  // --filter
    bool yes = false;                        // --yes, -y
    std::optional<std::string> gpu;          // --gpu
    VORNA_CLI_COMMAND(CreateArgs, "create");
};

struct StartArgs {
    std::string name;                // NAME
    bool wait = false;               // --wait, -w
    double timeout = 120;            // --timeout, seconds
    bool book = false;               // --book, -b
    std::int64_t book_minutes = 60;  // --book-minutes
    VORNA_CLI_COMMAND(StartArgs, "start");
};

struct StopArgs {
    std::string name;      // NAME
    bool wait = false;     // --wait, -w
    double timeout = 120;  // --timeout, seconds
    VORNA_CLI_COMMAND(StopArgs, "stop");
};

struct HardwareArgs {
    std::string name;                   // NAME
    std::optional<std::int64_t> vcpus;  // --vcpus, -c
    std::optional<double> memory_gb;    // --memory-gb, -m
    std::optional<std::string> gpu;     // --gpu ("none" takes the vGPU off)
    VORNA_CLI_COMMAND(HardwareArgs, "hardware");
};

struct DeleteArgs {
    std::string name;        // NAME
    bool yes = false;        // --yes, -y
    bool permanent = false;  // --permanent
    VORNA_CLI_COMMAND(DeleteArgs, "delete");
};

struct ViewArgs {
    std::string name;                  // DESKTOP
    bool install_flag = false;         // --install (overrides --no-install)
    bool no_install = false;           // --no-install
    bool debug = false;                // --debug
    std::string auto_resize = "auto";  // --auto-resize always|never|auto (checked by the body)
    VORNA_CLI_COMMAND(ViewArgs, "view");
};

struct SshArgs {
    std::string name;                               // NAME
    std::vector<std::string> command;               // words after the name ("--" first word dropped)
    std::optional<std::string> ssh_user;            // --user, -l
    std::optional<std::filesystem::path> identity;  // --identity, -i
    double timeout = 120;                           // --timeout, seconds
    bool dry_run = false;                           // --dry-run
    std::optional<std::string> password;            // --password
    VORNA_CLI_COMMAND(SshArgs, "ssh");
};

}  // namespace vorna::cli
