// The parsed command line: one argument record per subcommand, in grammar order.
//
// Each record declares its own arguments (`augment_args`, adding them to the
// grammar command of its subcommand) and reads itself back from the parse
// result (`from_arg_matches`). The engine behind both is in cli/grammar/.
// Numeric defaults are texts built once per process under a thread-safe
// one-time initialisation; the grammar parses them like typed values.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorna::cli {

class CommandResult;

namespace grammar {
class Command;
class Matches;
struct UsageError;
}  // namespace grammar

// Duration options (timeouts, poll intervals) take any number of seconds. Commands
// wait at most this long (about 31 years, no practical limit): the bound keeps every
// deadline representable as a steady-clock time point in nanoseconds.
inline constexpr double MAX_DURATION_SECONDS = 1e9;

// What a number of seconds given for a duration means: a negative value or one that is
// not a number counts as 0, a larger one (infinity included) as MAX_DURATION_SECONDS.
inline double usable_seconds(double seconds) {
    return std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, MAX_DURATION_SECONDS);
}

// Every command's record names itself (`NAME`, the word typed) and declares what its
// one source file, src/cli/<namespace>/<command>.cpp, defines: the about and long about
// texts (an empty long about means none), the arguments it adds to its grammar command
// (`augment_args`), how it reads itself back from the parse result (`from_arg_matches`)
// and its body (`run`). A record that takes no arguments declares no grammar. A command
// group (`template`, `media`, `seed`, `vpn`, `api-key`) holds its chosen subcommand in
// `command` and names the alternatives in `Nested`; `chosen()` is the one that runs.
#define VORNA_CLI_TEXTS(Name)                             \
    static constexpr std::string_view NAME = Name;         \
    static std::string about();                            \
    static std::string long_about()

#define VORNA_CLI_GRAMMAR(Record)                                          \
    static grammar::Command augment_args(grammar::Command cmd);            \
    static std::expected<Record, grammar::UsageError> from_arg_matches(    \
        grammar::Matches& matches)

// A command with arguments.
#define VORNA_CLI_COMMAND(Record, Name) \
    VORNA_CLI_TEXTS(Name);              \
    VORNA_CLI_GRAMMAR(Record);          \
    CommandResult run() const

// A command without arguments.
#define VORNA_CLI_BARE_COMMAND(Name) \
    VORNA_CLI_TEXTS(Name);           \
    CommandResult run() const

// A command group.
#define VORNA_CLI_GROUP(Record, Name) \
    VORNA_CLI_TEXTS(Name);            \
    VORNA_CLI_GRAMMAR(Record)

// ---- commands that carry nothing -------------------------------------------------
struct LoginArgs {
    VORNA_CLI_BARE_COMMAND("login");
};
struct LogoutArgs {
    VORNA_CLI_BARE_COMMAND("logout");
};
struct VersionArgs {
    VORNA_CLI_BARE_COMMAND("version");
};

// ---- list ------------------------------------------------------------------------
struct ListArgs {
    std::optional<std::string> name;  // --name, -n
    bool hardware = false;            // --hardware, -H
    VORNA_CLI_COMMAND(ListArgs, "list");
};

// ---- build -----------------------------------------------------------------------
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
    static const std::string& default_install_timeout();
    VORNA_CLI_COMMAND(BuildArgs, "build");
};

// ---- create ----------------------------------------------------------------------
struct CreateArgs {
    std::string name;                        // NAME
    std::optional<std::string> template_;    // --template, -t (identifier "template")
    std::optional<std::string> description;  // --description, -d
    std::optional<std::string> category;     // --category, -c
    std::optional<std::string> filter_name;  // --filter
    bool yes = false;                        // --yes, -y
    std::optional<std::string> gpu;          // --gpu
    VORNA_CLI_COMMAND(CreateArgs, "create");
};

// ---- import ----------------------------------------------------------------------
struct ImportArgs {
    std::string name;                        // NAME
    std::string image;                       // --image URL (required)
    std::int64_t disk_gb = 40;               // --disk-gb
    std::int64_t memory_gb = 4;              // --memory-gb
    std::int64_t vcpus = 2;                  // --vcpus
    std::string bus = "virtio";              // --bus: "virtio" or "sata"
    std::optional<std::string> user;         // --user (requires --password)
    std::optional<std::string> password;     // --password (requires --user)
    std::optional<std::string> template_;    // --template NAME (identifier "template")
    double timeout = 3600;                   // --timeout, seconds
    bool keep_media = false;                 // --keep-media
    static const std::string& default_disk_gb();
    static const std::string& default_memory_gb();
    static const std::string& default_vcpus();
    static const std::string& default_timeout();
    VORNA_CLI_COMMAND(ImportArgs, "import");
};

// ---- start / stop / hardware / delete / view / ssh --------------------------------
struct StartArgs {
    std::string name;               // NAME
    bool wait = false;              // --wait, -w
    double timeout = 120;           // --timeout, seconds
    bool book = false;              // --book, -b
    std::int64_t book_minutes = 60; // --book-minutes
    static const std::string& default_timeout();
    static const std::string& default_book_minutes();
    VORNA_CLI_COMMAND(StartArgs, "start");
};

struct StopArgs {
    std::string name;      // NAME
    bool wait = false;     // --wait, -w
    double timeout = 120;  // --timeout, seconds
    static const std::string& default_timeout();
    VORNA_CLI_COMMAND(StopArgs, "stop");
};

struct HardwareArgs {
    std::string name;                        // NAME
    std::optional<std::int64_t> vcpus;       // --vcpus, -c
    std::optional<double> memory_gb;         // --memory-gb, -m
    std::optional<std::string> gpu;          // --gpu ("none" takes the vGPU off)
    VORNA_CLI_COMMAND(HardwareArgs, "hardware");
};

struct DeleteArgs {
    std::string name;        // NAME
    bool yes = false;        // --yes, -y
    bool permanent = false;  // --permanent
    VORNA_CLI_COMMAND(DeleteArgs, "delete");
};

struct ViewArgs {
    std::string name;                 // DESKTOP
    bool install_flag = false;        // --install (overrides --no-install)
    bool no_install = false;          // --no-install
    bool debug = false;               // --debug
    std::string auto_resize = "auto"; // --auto-resize always|never|auto (checked by the body)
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
    static const std::string& default_timeout();
    VORNA_CLI_COMMAND(SshArgs, "ssh");
};

// ---- guest commands ----------------------------------------------------------------
struct UpArgs {
    std::string name;                               // NAME
    std::optional<std::string> template_;           // --template, -t (identifier "template")
    std::optional<std::filesystem::path> identity;  // --identity, -i
    double timeout = 300;                           // --timeout, seconds
    static const std::string& default_timeout();
    VORNA_CLI_COMMAND(UpArgs, "up");
};

struct RestartArgs {
    std::string name;                               // NAME
    std::optional<std::filesystem::path> identity;  // --identity, -i
    double timeout = 300;                           // --timeout, seconds
    static const std::string& default_timeout();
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
    static const std::string& default_timeout();
    static const std::string& default_poll();
    VORNA_CLI_COMMAND(JobArgs, "job");
};

// ---- template ----------------------------------------------------------------------
struct TemplateListArgs {
    std::optional<std::string> category;     // --category, -c
    bool hardware = false;                   // --hardware, -H
    std::optional<std::string> filter_name;  // --filter
    VORNA_CLI_COMMAND(TemplateListArgs, "list");
};

struct TemplateCreateArgs {
    std::optional<std::string> seed_url;  // --seed-url URL
    bool promote_on_done = false;         // --promote-on-done
    VORNA_CLI_COMMAND(TemplateCreateArgs, "create");
};

struct TemplatePromoteArgs {
    std::string desktop_name;                // DESKTOP
    std::optional<std::string> name;         // --name, -n
    std::optional<std::string> description;  // --description, -d
    bool disabled = false;                   // --disabled
    VORNA_CLI_COMMAND(TemplatePromoteArgs, "promote");
};

using TemplateCommand = std::variant<TemplateListArgs, TemplateCreateArgs, TemplatePromoteArgs>;

struct TemplateArgs {
    using Nested = TemplateCommand;
    std::optional<TemplateCommand> command;
    TemplateListArgs list;  // the list options given on `template` itself
    Nested chosen() const { return command.value_or(Nested(list)); }  // none: list
    VORNA_CLI_GROUP(TemplateArgs, "template");
};

// ---- media -------------------------------------------------------------------------
struct MediaListArgs {
    std::optional<std::string> filter_name;  // --filter
    VORNA_CLI_COMMAND(MediaListArgs, "list");
};

struct MediaAddArgs {
    std::string name;                        // NAME
    std::string url;                         // --url (required)
    std::optional<std::string> description;  // --description, -d
    bool no_wait = false;                    // --no-wait
    double timeout = 1800;                   // --timeout, seconds
    static const std::string& default_timeout();
    VORNA_CLI_COMMAND(MediaAddArgs, "add");
};

struct MediaDeleteArgs {
    std::string name;  // NAME (name or id)
    bool yes = false;  // --yes, -y
    VORNA_CLI_COMMAND(MediaDeleteArgs, "delete");
};

using MediaCommand = std::variant<MediaListArgs, MediaAddArgs, MediaDeleteArgs>;

struct MediaArgs {
    using Nested = MediaCommand;
    std::optional<MediaCommand> command;
    MediaListArgs list;  // the list option given on `media` itself
    Nested chosen() const { return command.value_or(Nested(list)); }  // none: list
    VORNA_CLI_GROUP(MediaArgs, "media");
};

// ---- seed --------------------------------------------------------------------------
struct SeedCidataArgs {
    std::filesystem::path user_data;                 // --user-data FILE
    std::optional<std::filesystem::path> meta_data;  // --meta-data FILE
    std::filesystem::path output;                    // --output, -o FILE
    VORNA_CLI_COMMAND(SeedCidataArgs, "cidata");
};

struct SeedOemdrvArgs {
    std::filesystem::path kickstart;  // --kickstart FILE
    std::filesystem::path output;     // --output, -o FILE
    VORNA_CLI_COMMAND(SeedOemdrvArgs, "oemdrv");
};

using SeedCommand = std::variant<SeedCidataArgs, SeedOemdrvArgs>;

struct SeedArgs {
    using Nested = SeedCommand;
    SeedCommand command;  // a nested subcommand is required
    Nested chosen() const { return command; }
    VORNA_CLI_GROUP(SeedArgs, "seed");
};

// ---- vpn ---------------------------------------------------------------------------
struct VpnConfigArgs {
    std::optional<std::filesystem::path> output;  // --output, -o
    bool show = false;                            // --show
    VORNA_CLI_COMMAND(VpnConfigArgs, "config");
};

struct VpnUpArgs {
    bool refresh_flag = false;  // --refresh (overrides --no-refresh)
    bool no_refresh = false;    // --no-refresh
    bool install_flag = false;  // --install (overrides --no-install)
    bool no_install = false;    // --no-install
    bool dry_run = false;       // --dry-run
    VORNA_CLI_COMMAND(VpnUpArgs, "up");
};

struct VpnDownArgs {
    bool dry_run = false;  // --dry-run
    VORNA_CLI_COMMAND(VpnDownArgs, "down");
};

struct VpnStatusCommand {  // `vpn status` takes no arguments
    VORNA_CLI_BARE_COMMAND("status");
};

using VpnCommand = std::variant<VpnConfigArgs, VpnUpArgs, VpnDownArgs, VpnStatusCommand>;

struct VpnArgs {
    using Nested = VpnCommand;
    std::optional<VpnCommand> command;  // absent: the same as `status`
    Nested chosen() const { return command.value_or(Nested(VpnStatusCommand{})); }
    VORNA_CLI_GROUP(VpnArgs, "vpn");
};

// ---- api-key -----------------------------------------------------------------------
struct ApiKeyCreateArgs {
    std::uint32_t days = 30;  // --days, 1 to 365
    bool replace = false;     // --replace
    static const std::string& default_days();
    VORNA_CLI_COMMAND(ApiKeyCreateArgs, "create");
};

struct ApiKeyStatusCommand {  // `api-key status` takes no arguments
    VORNA_CLI_BARE_COMMAND("status");
};
struct ApiKeyRevokeCommand {  // `api-key revoke` takes no arguments
    VORNA_CLI_BARE_COMMAND("revoke");
};

using ApiKeyCommand = std::variant<ApiKeyCreateArgs, ApiKeyStatusCommand, ApiKeyRevokeCommand>;

struct ApiKeyArgs {
    using Nested = ApiKeyCommand;
    std::optional<ApiKeyCommand> command;  // absent: the same as `status`
    Nested chosen() const { return command.value_or(Nested(ApiKeyStatusCommand{})); }
    VORNA_CLI_GROUP(ApiKeyArgs, "api-key");
};

#undef VORNA_CLI_TEXTS
#undef VORNA_CLI_GRAMMAR
#undef VORNA_CLI_COMMAND
#undef VORNA_CLI_BARE_COMMAND
#undef VORNA_CLI_GROUP

// ---- the whole command line ----------------------------------------------------------
using Commands = std::variant<LoginArgs, LogoutArgs, VersionArgs, ListArgs, BuildArgs, CreateArgs, ImportArgs,
                              StartArgs, StopArgs, HardwareArgs, DeleteArgs, ViewArgs, SshArgs, UpArgs, RestartArgs,
                              ExecArgs, PushArgs, PullArgs, JobArgs, TemplateArgs, MediaArgs, SeedArgs, VpnArgs,
                              ApiKeyArgs>;

// The subcommand names in variant order: `COMMAND_NAMES[c.index()]` names `c`.
inline constexpr auto COMMAND_NAMES = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Commands>::NAME...};
}(std::make_index_sequence<std::variant_size_v<Commands>>{});

// A command group: a record that holds a chosen subcommand of its own.
template <class T>
concept CommandGroup = requires { typename T::Nested; };

namespace commands {
// Appends the 24 subcommands, in variant order, to `cmd`.
grammar::Command augment_subcommands(grammar::Command cmd);
// Builds the `Commands` value from the top-level parse result (taking the chosen
// subcommand's part out of it).
std::expected<Commands, grammar::UsageError> from_arg_matches(grammar::Matches& matches);
}  // namespace commands

struct Cli {
    Commands command;

    // Completes the top-level command "vorna": the 24 subcommands and its settings.
    static grammar::Command augment_args(grammar::Command cmd);
    // A freshly built top-level command.
    static grammar::Command command_tree();
};

// The command as typed, for messages: "list", "template create", "vpn" ...
std::string command_display_name(const Commands& command);

}  // namespace vorna::cli
