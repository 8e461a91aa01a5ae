// The parsed command line: one record per subcommand, in grammar order.
// (Placeholder records; the grammar fills in every field.)
#pragma once

#include <variant>

namespace vorna::cli {

struct LoginArgs {};
struct LogoutArgs {};
struct VersionArgs {};
struct ListArgs {};
struct BuildArgs {};
struct CreateArgs {};
struct ImportArgs {};
struct StartArgs {};
struct StopArgs {};
struct HardwareArgs {};
struct DeleteArgs {};
struct ViewArgs {};
struct SshArgs {};
struct UpArgs {};
struct RestartArgs {};
struct ExecArgs {};
struct PushArgs {};
struct PullArgs {};
struct JobArgs {};
struct TemplateArgs {};
struct MediaArgs {};
struct SeedArgs {};
struct VpnArgs {};
struct ApiKeyArgs {};

using Commands = std::variant<LoginArgs, LogoutArgs, VersionArgs, ListArgs, BuildArgs, CreateArgs, ImportArgs,
                              StartArgs, StopArgs, HardwareArgs, DeleteArgs, ViewArgs, SshArgs, UpArgs, RestartArgs,
                              ExecArgs, PushArgs, PullArgs, JobArgs, TemplateArgs, MediaArgs, SeedArgs, VpnArgs,
                              ApiKeyArgs>;

struct Cli {
    Commands command;
};

}  // namespace vorna::cli
