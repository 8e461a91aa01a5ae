// `vorna build`: the main flow, and the small pieces of it that tests look at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/build/args.hpp"
#include "cli/command_result.hpp"
#include "install_images/install_images.hpp"
#include "profile/profile.hpp"
#include "types/types.hpp"

namespace vorna::cli::build {

inline constexpr double kIsoDownloadSeconds = 1800;
inline constexpr double kProvisioningSeconds = 3600;

CommandResult run(const BuildArgs& args);

// The media name of an installer ISO: its file name without ".iso" or ".ISO".
std::string strip_iso_suffix(const install_images::InstallerIso& iso);

// "Guest password: " with hidden input.
Result<std::string> prompt_guest_password();

// The public key of the build identity, for a profile without `user.ssh_key`. When
// the identity step has printed its own failure, that outcome goes to `reported`
// and the loader gets "SSH key resolution failed".
Result<std::string> resolve_identity_key(const std::optional<std::filesystem::path>& identity,
                                         std::optional<Exit>& reported);
// The same as the profile loader's key source; both references must outlive it.
profile::TextSource resolve_key_closure(const std::optional<std::filesystem::path>& identity,
                                        std::optional<Exit>& reported);

// The plan printed before anything is done on the platform.
std::vector<std::string> plan_lines(const profile::BuildProfile& profile, const install_images::InstallerIso& iso);

// The account that exists in the guest now: --login-user and --login-password
// when given and not empty, else the profile's, each on its own.
struct LoginAccount {
    std::string user;
    std::string password;  // never print or log it
};
LoginAccount login_account(const BuildArgs& args, const profile::BuildProfile& profile);

}  // namespace vorna::cli::build
