// `vorna exec`: one command line in the guest with live output; standard output
// and the exit status are the guest command's.
#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/ui/ui.hpp"
#include "remote/host_key.hpp"

namespace vorna::cli::guest {

namespace {
constexpr int kTries = 4;
constexpr int kTimedOut = 124;
constexpr int kUnreachable = 255;
}  // namespace

CommandResult exec(const ExecArgs& args) {
    std::vector<std::string> words = args.command;
    if (!words.empty() && words.front() == "--") words.erase(words.begin());
    if (words.empty()) return Error::other("nothing to run: vorna exec NAME -- COMMAND");
    if (auto found = bastion::need_system_ssh("`vorna exec`"); !found) return found.error();
    std::optional<double> timeout;
    if (args.timeout) timeout = usable_seconds(*args.timeout);

    std::expected<remote::Route, CommandResult> route = [&] {
        ui::RouteToStderr routed;  // resolution messages stay off standard output
        return route_for(args.name, args.identity, args.fresh);
    }();
    if (!route) return std::move(route.error());

    std::string command;
    for (const auto& w : words) {
        if (!command.empty()) command += ' ';
        command += w;
    }
    auto session = session_for(*route);
    auto ran = session.exec(command, timeout, kTries);
    if (!ran) return ran.error();
    if (ran->timed_out) {
        ui::eprint_line(fmt::format("timed out after {}s", seconds_text(*args.timeout)));
        return Exit{kTimedOut};
    }
    if (ran->code == 0) return Done{};
    if (ran->code == kUnreachable) {
        // A bastion that is not the one recorded: the route stays, the user judges.
        if (auto change = remote::host_key_change(ran->err, route->host, route->port)) {
            bastion::report_host_key_change(nullptr, route->name, *change);
            return Exit{kUnreachable};
        }
        // ssh that never offered the key: the route is sound, the fault is here.
        if (auto local = remote::key_problem(route->key, session.ssh_args(), ran->err)) {
            ui::eprint_line(fmt::format("ssh could not log in to {}: the fault is on this machine, not in the guest: {}",
                                        route->name, local->reason));
            ui::eprint_line(bastion::key_fix(*local, route->key, bastion::arm_another_key(route->name)));
            return Exit{kUnreachable};
        }
        // A stale route (desktop stopped, re-armed elsewhere) is made afresh next time,
        // under the name typed as well as under the route's own.
        (void)remote::forget_route(route->name);
        (void)remote::forget_route(args.name);
        ui::eprint_line(fmt::format("ssh could not reach {0} (exit {1}). If it is stopped or was restarted from "
                                    "inside the guest: vorna up {0}",
                                    route->name, kUnreachable));
        return Exit{kUnreachable};
    }
    // ssh ended by a signal: the shell's convention.
    if (ran->code < 0) return Exit{128 - ran->code};
    return Exit{ran->code};
}

}  // namespace vorna::cli::guest

namespace vorna::cli {

using namespace grammar;

std::string ExecArgs::about() { return "Run a command in the guest. stdout and the exit code are the guest's"; }
std::string ExecArgs::long_about() {
    return long_text(about(),
                     "A Windows guest's shell is PowerShell 5.1: no `&&`, join with `;`.\n\n"
                     "    vorna exec win -- 'Get-ChildItem C:\\work'\n"
                     "    vorna exec box-test -- 'uname -a && id'");
}

Options<ExecArgs> ExecArgs::options() {
    return {
        name_arg(&ExecArgs::name),
        positional(&ExecArgs::command, "command")
            .required()
            .trailing()
            .hyphen_values()
            .help("The guest command; put it after `--`"),
        identity_arg(&ExecArgs::identity),
        flag(&ExecArgs::fresh, "fresh").help("Re-resolve the bastion route first"),
        seconds(&ExecArgs::timeout, "timeout").zero_or_more().help("Kill the call after N seconds"),
    };
}

CommandResult ExecArgs::run() const { return guest::exec(*this); }

}  // namespace vorna::cli
