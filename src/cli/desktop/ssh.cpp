// `vorna ssh`: an interactive shell in a desktop's guest, or one command there,
// through the platform's SSH bastion with the system `ssh` (a shell through the
// embedded client when there is no system `ssh`). Before connecting it
// makes sure of the guest credentials, that the desktop runs, that the user's key
// is on the bastion and that SSH is on there.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/interrupt.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/ui/ui.hpp"
#include "creds_cache/creds_cache.hpp"
#include "remote/host_key.hpp"
#include "remote/session.hpp"
#include "remote/text.hpp"
#include "ssh_client/ssh_client.hpp"
#include "util/console.hpp"
#include "util/process.hpp"
#include "util/settings.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::desktop {

namespace {

constexpr int kSshFailed = 255;
constexpr std::string_view kRunningACommand = "running a command";
// The end of a command's standard error kept for reading ssh's failure.
constexpr std::size_t kErrKept = 64 * 1024;

// The steps a real run would take, for the dry run.
std::vector<std::string> pending_steps(const BastionTarget& target, const std::string& public_key,
                                       const Desktop& desktop) {
    std::vector<std::string> steps;
    const auto& keys = target.ssh.authorized_keys;
    if (std::find(keys.begin(), keys.end(), public_key) == keys.end()) steps.emplace_back("add your key to the bastion");
    if (!target.ssh.enabled) steps.emplace_back("enable SSH on the bastion");
    const std::string state = util::lowercase(desktop.state);
    if (state != "started" && state != "waitingip") steps.emplace_back("start the desktop");
    return steps;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

CommandResult dry_run(session::CliSession& s, const Desktop& desktop, const std::filesystem::path& key,
                      const std::string& public_key, const std::vector<std::string>& command) {
    ui::Spinner spinner(fmt::format("Reading the SSH bastion for {}...", desktop.name));
    auto target = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_bastion(desktop.id); });
    spinner.finish();
    if (!target) return target.error();
    const auto steps = pending_steps(*target, public_key, desktop);
    if (!steps.empty()) ui::eprint_line(fmt::format("Dry run: a real run would {}.", joined(steps, ", ")));
    auto invocation = ssh_invocation(s, *target, key, command);
    if (!invocation) return invocation.error();
    ui::print_line(fmt::format("Connecting: {}", ui::one_line(joined(invocation->argv, " "))));
    return Done{};
}

// Lists the key on the bastion and switches SSH on there.
Result<BastionTarget> prepare_bastion(session::CliSession& s, const Desktop& desktop, const std::string& public_key) {
    ui::Spinner spinner(fmt::format("Configuring SSH bastion for {}...", desktop.name));
    auto target = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.add_ssh_key(desktop.id, public_key); });
    if (target && !target->ssh.enabled) {
        spinner.set_message(fmt::format("Enabling SSH on bastion for {}...", desktop.name));
        target = s.call(&spinner, [&](const vornavdi::ApiClient& c) {
            return c.set_bastion(desktop.id, true, target->ssh.port, std::optional(target->ssh.authorized_keys), false);
        });
    }
    if (!target) {
        spinner.finish();
        return fail(std::move(target.error()));
    }
    ui::succeed(spinner, fmt::format("SSH bastion ready for {}", desktop.name));
    return target;
}

CommandResult run_system_ssh(const Desktop& desktop, const SshInvocation& invocation, bool interactive) {
    util::ChildSpec spec;
    spec.argv = invocation.argv;
    spec.in = util::ChildStream::Inherit;
    spec.out = util::ChildStream::Inherit;
    spec.err = util::ChildStream::Inherit;
    // Standard error passes through unchanged, its end kept to read ssh's own words
    // when ssh fails; an interactive session keeps the terminal on standard input
    // and output.
    remote::OutputWindow err_end(0, kErrKept);
    spec.err = util::ChildStream::Pipe;
    spec.err_sink = [&err_end](std::string_view chunk) {
        util::write_stderr(chunk);
        err_end.feed(chunk);
    };
    auto ran = util::run_child(spec);
    if (!ran) return Error::from_io_error(ran.error());
    const int code = ran->status_or_signal();
    if (code == kSshFailed) {
        // A bastion that is not the one recorded: for the user to judge, nothing to clear.
        if (auto change = remote::host_key_change(err_end.kept(), invocation.host, invocation.port)) {
            bastion::report_host_key_change(nullptr, desktop.name, *change);
            return Exit{kSshFailed};
        }
    }
    if (code == kSshFailed) {
        (void)creds_cache::forget(desktop.id);
        if (interactive) {
            ui::eprint_line(fmt::format(
                "ssh exited 255 (auth/connection failed). Cached confirmation for '{}' cleared.",
                ui::one_line(desktop.name)));
        }
        ui::eprint_line(guest_ssh_setup_hint(desktop));
        return Exit{kSshFailed};
    }
    if (code >= 0) return Exit{code};
    if (code < -1) return Exit{128 - code};  // ended by signal k: 128 + k
    return Exit{1};
}

// An interactive shell through the embedded client, for machines without the
// system ssh; its exit code is the remote shell's.
CommandResult run_embedded_client(const Desktop& desktop, const SshInvocation& invocation, const std::string& user,
                                  const std::filesystem::path& key) {
    ui::eprint_line("Note: system `ssh` not found on PATH \u2014 using the embedded SSH client.");
    // The session puts the terminal into raw mode, where Ctrl-C is a key for the
    // guest; a SIGINT sent from elsewhere still finds the settings to put back.
    termios saved{};
    std::optional<ui::TerminalSettingsScope> restore_on_interrupt;
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) restore_on_interrupt.emplace(STDIN_FILENO, saved);
    auto code = ssh_client::interactive_shell(invocation.host, invocation.port, user, key.string());
    if (code) return Exit{*code};
    if (ssh_client::is_auth_failure(code.error())) {
        (void)creds_cache::forget(desktop.id);
        ui::eprint_line(
            fmt::format("Embedded SSH auth failed \u2014 cached confirmation for '{}' cleared.", desktop.name));
        ui::eprint_line(guest_ssh_setup_hint(desktop));
    }
    return std::move(code.error());
}

CommandResult ssh_body(const SshArgs& args, const std::vector<std::string>& command) {
    // Only the system ssh runs a command: said before anything reaches the platform.
    if (!command.empty() && !args.dry_run) {
        if (auto found = bastion::need_system_ssh(kRunningACommand); !found) return found.error();
    }
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto desktop = resolve::desktop_with_spinner(*s, args.name);
    if (!desktop) return desktop.error();
    auto key = bastion::resolve_identity(args.identity);
    if (!key) return std::move(key.error());
    // The system ssh's own rules (the key's mode, the .pub it offers, a file that
    // would hold it) are checked before anything reaches the platform; the
    // embedded client reads the key by its own.
    if (util::find_program("ssh")) {
        if (auto refused = bastion::refuse_unusable_key(key->native(), args.name)) return *refused;
    }
    auto public_key = bastion::read_public_key(*key);
    if (!public_key) {
        ui::eprint_line(public_key.error().fmt());
        return Exit{1};
    }
    if (args.dry_run) return dry_run(*s, *desktop, *key, *public_key, command);

    auto credentials = confirm_guest_credentials(*s, *desktop, args.ssh_user, args.password);
    if (!credentials) {
        ui::eprint_line(fmt::format("Failed to resolve guest credentials: {}", credentials.error().fmt()));
        return Exit{1};
    }
    if (*credentials) {
        auto set = set_guest_credentials(*s, *desktop, (*credentials)->username, (*credentials)->password, args.timeout);
        if (!set) {
            ui::eprint_line(fmt::format("Failed to update guest credentials: {}", set.error().fmt()));
            return Exit{1};
        }
    } else if (auto running = ensure_running(*s, *desktop, args.timeout); !running.done()) {
        return running;
    }

    auto target = prepare_bastion(*s, *desktop, *public_key);
    if (!target) return target.error();
    auto invocation = ssh_invocation(*s, *target, *key, command);
    if (!invocation) return invocation.error();
    ui::print_line(fmt::format("Connecting: {}", ui::one_line(joined(invocation->argv, " "))));
    if (auto confirmed = creds_cache::confirm(desktop->id); !confirmed) return confirmed.error();

    // A command without the system ssh was refused before anything else.
    if (!command.empty() || util::find_program("ssh")) return run_system_ssh(*desktop, *invocation, command.empty());
    return run_embedded_client(*desktop, *invocation, target->id, *key);
}

}  // namespace

Result<SshInvocation> ssh_invocation(const session::CliSession& s, const BastionTarget& target,
                                     const std::filesystem::path& key, const std::vector<std::string>& command) {
    auto client = s.client();
    if (!client) return fail(std::move(client.error()));
    auto argv = (*client)->ssh_command(target);
    if (!argv) return fail(std::move(argv.error()));
    // A bastion that accepts the connection and never greets ends the run as it
    // ends every other run of ssh through it.
    argv->insert(argv->end(), {"-i", key.string(), "-o", std::string(remote::SSH_CONNECT_TIMEOUT)});
    if (!command.empty()) {
        // A batch run never shares or leaves behind a master connection, whose
        // process could outlive the command holding its streams.
        argv->insert(argv->end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
        *argv = ssh_client::batch_mode_args(*argv, command);
    }
    return SshInvocation{std::move(*argv), vornavdi::bastion_host(**client), 443};
}

std::string guest_ssh_setup_hint(const Desktop& desktop) {
    const std::string base = settings::guest_setup_url();
    return fmt::format(
        "If ssh reported 'Connection refused', the desktop has no SSH server yet. Open it in the viewer (vorna view "
        "{0}) and, in the guest:\n"
        "  Windows \u2014 in an Administrator PowerShell:\n"
        "      iex (irm {1}/guest.ps1)\n"
        "  Linux (Ubuntu or Fedora):\n"
        "      curl -fsSL {1}/guest.sh | sudo sh -s vorna <password>\n"
        "Both also create the account the bastion logs in as, which a bare template lacks \u2014 installing sshd "
        "alone is often not enough.",
        ui::one_line(desktop.name), base);
}

CommandResult ssh(const SshArgs& args) {
    std::vector<std::string> command = args.command;
    if (!command.empty() && command.front() == "--") command.erase(command.begin());
    // With a command, standard output carries only the guest's output.
    std::optional<ui::RouteToStderr> routed;
    if (!command.empty()) routed.emplace();
    return ssh_body(args, command);
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string SshArgs::about() { return "Open an SSH session to a desktop via the VornaVDI bastion"; }
std::string SshArgs::long_about() {
    return long_text(about(),
                     "With a trailing command the session is non-interactive: stdin, stdout and\n"
                     "the exit code belong to the command, and everything this CLI has to say\n"
                     "goes to stderr. That is what makes the bastion scriptable.\n\n"
                     "    vorna ssh box-test -- uname -a\n"
                     "    tar czf - src | vorna ssh box-test -- 'tar xzf - -C /home/user'");
}

Options<SshArgs> SshArgs::options() {
    return {
        name_arg(&SshArgs::name),
        positional(&SshArgs::command, "command")
            .trailing()
            .hyphen_values()
            .help("Command to run in the guest instead of opening a shell; put it after `--`"),
        option(&SshArgs::ssh_user, 'l', "user")
            .value("SSH_USER")
            .help("Guest user name to set with --password (default: the desktop's own)"),
        identity_arg(&SshArgs::identity),
        seconds(&SshArgs::timeout, "timeout").help("Seconds to wait for the desktop to start"),
        flag(&SshArgs::dry_run, "dry-run").help("Print the argv, don't connect"),
        option(&SshArgs::password, "password").help("Set the guest credentials before connecting"),
    };
}

CommandResult SshArgs::run() const { return desktop::ssh(*this); }

}  // namespace vorna::cli
