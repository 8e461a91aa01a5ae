// The command tree of `vorna`: the 24 subcommands with their texts, the reading of
// the chosen one into `Commands`, and the numeric default texts.
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "cli/grammar/records.hpp"
#include "util/settings.hpp"

namespace vorna::cli {

using namespace grammar;

// ---- default texts ---------------------------------------------------------------------
// Built once per process on first use (a function-local static: one thread builds it,
// the others wait) and kept for the rest of it.

namespace {

// The shortest decimal text that reads back as `v`: 300 gives "300", never "300.0".
std::string real_text(double v) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), end);
}

}  // namespace

#define VORNA_DEFAULT_TEXT(Record, name, expr) \
    const std::string& Record::name() {        \
        static const std::string text = expr;  \
        return text;                           \
    }

VORNA_DEFAULT_TEXT(UpArgs, default_timeout, real_text(300))
VORNA_DEFAULT_TEXT(RestartArgs, default_timeout, real_text(300))
VORNA_DEFAULT_TEXT(JobArgs, default_timeout, real_text(1800))
VORNA_DEFAULT_TEXT(JobArgs, default_poll, real_text(30))
VORNA_DEFAULT_TEXT(SshArgs, default_timeout, real_text(120))
VORNA_DEFAULT_TEXT(StartArgs, default_timeout, real_text(120))
VORNA_DEFAULT_TEXT(StartArgs, default_book_minutes, std::to_string(60))
VORNA_DEFAULT_TEXT(StopArgs, default_timeout, real_text(120))
VORNA_DEFAULT_TEXT(ImportArgs, default_disk_gb, std::to_string(40))
VORNA_DEFAULT_TEXT(ImportArgs, default_memory_gb, std::to_string(4))
VORNA_DEFAULT_TEXT(ImportArgs, default_vcpus, std::to_string(2))
VORNA_DEFAULT_TEXT(ImportArgs, default_timeout, real_text(3600))
VORNA_DEFAULT_TEXT(MediaAddArgs, default_timeout, real_text(1800))
VORNA_DEFAULT_TEXT(BuildArgs, default_install_timeout, real_text(3600))
VORNA_DEFAULT_TEXT(ApiKeyCreateArgs, default_days, "30")

#undef VORNA_DEFAULT_TEXT

// ---- the tree ----------------------------------------------------------------------------

namespace {

struct Texts {
    std::string about;
    std::string long_about;  // empty: none
};

// About and long about of each subcommand, in variant order.
std::array<Texts, std::variant_size_v<Commands>> subcommand_texts() {
    auto long_about = [](std::string about, std::string rest) { return Texts{about, about + ".\n\n" + rest}; };
    return {{
        long_about("Log in to Nordel (SAML) and VornaVDI, then show the session summary",
                   fmt::format("Always authenticates fresh — any cached session is cleared first. The @{} suffix "
                               "is added automatically.",
                               settings::email_domain())),
        {"Clear cached authentication sessions and per-desktop SSH confirmations", ""},
        {"Show the version of the vorna CLI tool", ""},
        {"List VornaVDI desktops for the authenticated user", ""},
        long_about("Build a template from a YAML profile: install, configure, promote",
                   "    vorna build ubuntu.yaml\n\n"
                   "Downloads the newest matching ISO, creates a desktop from it, and opens a\n"
                   "viewer so you can run the OS installer — the one step that cannot be\n"
                   "automated. The moment you shut the machine down, the CLI takes over again:\n"
                   "it detaches the ISO, applies the profile over the SSH bastion, and promotes\n"
                   "the result to a reusable template."),
        {"Create a new desktop from an existing template", ""},
        long_about("A disk image (qcow2, vmdk, OVA, raw) onto a new desktop, unattended",
                   fmt::format("VornaVDI takes ISOs only, so the desktop boots an Ubuntu live-server with a carrier "
                               "seed from {} that downloads the image, writes it onto the disk and powers off; then "
                               "it boots from that disk.",
                               settings::url_host(settings::carrier_base()))),
        {"Start a stopped desktop", ""},
        {"Stop a running desktop", ""},
        long_about("Show a desktop's vCPU and memory, or change them on a stopped desktop",
                   "`create` takes no hardware flags, so a desktop is born with whatever its template specifies and "
                   "there is otherwise no way to grow one."),
        {"Delete a desktop — move it to the recycle bin, or erase it permanently", ""},
        {"Open a desktop in remote-viewer over SPICE", ""},
        long_about("Open an SSH session to a desktop via the VornaVDI bastion",
                   "With a trailing command the session is non-interactive: stdin, stdout and\n"
                   "the exit code belong to the command, and everything this CLI has to say\n"
                   "goes to stderr. That is what makes the bastion scriptable.\n\n"
                   "    vorna ssh box-test -- uname -a\n"
                   "    tar czf - src | vorna ssh box-test -- 'tar xzf - -C /home/user'"),
        long_about("Make a desktop reachable over SSH: create, arm the key, start, probe",
                   "Safe to repeat. A running desktop that refuses the key is stopped, re-armed and started again, "
                   "which also re-applies its guest credentials. Exits 2 when the guest has no sshd yet."),
        long_about("Stop and start a desktop, re-arming the bastion key on the way",
                   "Use this instead of `Restart-Computer` / `reboot` in the guest: it re-arms the key and "
                   "re-applies the guest credentials, which an in-guest reboot does not. Windows feature installs "
                   "need this, sometimes twice."),
        long_about("Run a command in the guest. stdout and the exit code are the guest's",
                   "A Windows guest's shell is PowerShell 5.1: no `&&`, join with `;`.\n\n"
                   "    vorna exec win -- 'Get-ChildItem C:\\work'\n"
                   "    vorna exec box-test -- 'uname -a && id'"),
        long_about("Copy a directory (or file) into the guest, sending only what changed",
                   "A directory lands at DEST/<name>. The guest is asked for its file hashes in one call and only "
                   "differing files travel, over scp. `.git`, `.venv`, `target`, `node_modules` and the usual caches "
                   "are never sent."),
        {"Fetch one file from the guest, byte-exact (scp, base64 as the fallback)", ""},
        long_about("Run a script in the guest detached from SSH, wait for its result file, pull it",
                   "For anything longer than a command, and for anything that needs the screen: on Windows the "
                   "script runs as an interactive scheduled task in the console session (an SSH session's children "
                   "die with it, and have no screen). The script must write RESULT last — its appearance is what "
                   "\"done\" means."),
        {"List available templates, or create one from media", ""},
        {"List, add, or delete media (the ISO library)", ""},
        {"Build a local cloud-init / kickstart seed ISO", ""},
        long_about("Join the desktop network over VornaVDI's WireGuard VPN",
                   "Desktops are reachable at the IP in `vorna list` on every port once the tunnel is up — RDP, "
                   "WinRM, a debugger — not just SPICE and the bastion."),
        long_about("Generate, check or revoke the account's long-lived API key",
                   "A key is a bearer token valid for up to a year, where a login lasts 30 minutes. `create` prints "
                   "it to stdout, once; the CLI does not keep it. Needs the advanced role or above."),
    }};
}


template <std::size_t... I>
Command add_subcommands(Command cmd, std::index_sequence<I...>) {
    const auto texts = subcommand_texts();
    auto add = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        using T = std::variant_alternative_t<N, Commands>;
        Command sub(COMMAND_NAMES[N]);
        if constexpr (ReadsItself<T>) sub = T::augment_args(std::move(sub));
        sub.about(texts[N].about);
        if (!texts[N].long_about.empty()) sub.long_about(texts[N].long_about);
        cmd.subcommand(std::move(sub));
    };
    (add(std::integral_constant<std::size_t, I>{}), ...);
    return cmd;
}

template <class V, std::size_t N>
std::string with_nested(const char* parent, const std::optional<V>& sub, const std::array<const char*, N>& names) {
    if (!sub) return parent;
    return fmt::format("{} {}", parent, names[sub->index()]);
}

}  // namespace

namespace commands {

Command augment_subcommands(Command cmd) {
    return add_subcommands(std::move(cmd), std::make_index_sequence<std::variant_size_v<Commands>>{});
}

std::expected<Commands, UsageError> from_arg_matches(Matches& matches) {
    auto sub = matches.take_subcommand();
    if (!sub) return std::unexpected(UsageError::missing_subcommand());
    return read_variant<Commands>(sub->first, sub->second, COMMAND_NAMES);
}

}  // namespace commands

Command Cli::augment_args(Command cmd) {
    return std::move(commands::augment_subcommands(std::move(cmd))
                         .subcommand_required()
                         .help_when_empty()
                         .about("Manage VornaVDI virtual desktops on the Nordel educational platform"));
}

Command Cli::command_tree() { return augment_args(Command("vorna")); }

std::string command_display_name(const Commands& command) {
    const char* top = COMMAND_NAMES[command.index()];
    if (auto* t = std::get_if<TemplateArgs>(&command)) return with_nested(top, t->command, TEMPLATE_COMMAND_NAMES);
    if (auto* m = std::get_if<MediaArgs>(&command)) return with_nested(top, m->command, MEDIA_COMMAND_NAMES);
    if (auto* s = std::get_if<SeedArgs>(&command))
        return with_nested(top, std::optional<SeedCommand>(s->command), SEED_COMMAND_NAMES);
    if (auto* v = std::get_if<VpnArgs>(&command)) return with_nested(top, v->command, VPN_COMMAND_NAMES);
    if (auto* k = std::get_if<ApiKeyArgs>(&command)) return with_nested(top, k->command, API_KEY_COMMAND_NAMES);
    return top;
}

}  // namespace vorna::cli
