// The argument record of `build`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/record.hpp"

namespace vorna::cli {

struct BuildArgs {
    std::filesystem::path profile_path;             // PROFILE
    std::optional<std::filesystem::path> identity;  // --identity, -i
    bool keep_media = false;                        // --keep-media
    bool promote_flag = false;                      // --promote (overrides --no-promote)
    bool no_promote = false;                        // --no-promote
    bool viewer_flag = false;                       // --viewer (overrides --no-viewer)
    bool no_viewer = false;                         // --no-viewer
    std::optional<std::string> from_desktop;        // --from-desktop NAME
    std::optional<std::string> login_user;          // --login-user
    std::optional<std::string> login_password;      // --login-password
    bool dry_run = false;                           // --dry-run
    double install_timeout = 3600;                  // --install-timeout, seconds
    VORNA_CLI_COMMAND(BuildArgs, "build");
};

}  // namespace vorna::cli
