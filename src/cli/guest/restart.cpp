// `vorna restart`: stops a running desktop, then brings it up again, which arms the
// bastion anew and makes the platform re-apply the guest credentials.
#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/ui/ui.hpp"
#include "remote/key.hpp"
#include "vornavdi/client.hpp"

namespace vorna::cli::guest {

namespace {

constexpr double kStoppedWaitSeconds = 300;

// A key that ssh cannot load by itself (it needs a passphrase, or its content is
// broken) logs in only through an agent: one that holds it (ssh signs there and
// never loads the file), or that holds another key the bastion lists and ssh
// offers. `up` learns that only from a probe, which a restart would come to after
// the stop. The bastion's keys and its login user (for the command line that ssh
// -G reads) are fetched on this path alone.
std::optional<CommandResult> refuse_unloadable_key(session::CliSession& s, const Desktop& desktop,
                                                   const std::filesystem::path& key, const std::string& kept_key,
                                                   std::string_view typed_name) {
    auto problem = remote::unloadable_key(key.native());
    if (!problem) return std::nullopt;
    auto target = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_bastion(desktop.id); });
    if (!target) return CommandResult(std::move(target.error()));
    auto route = route_through(s, desktop, *target, kept_key);
    if (!route) return CommandResult(std::move(route.error()));
    if (remote::agent_signs_for(key.native(), session_for(*route).ssh_args(), target->ssh.authorized_keys)) {
        return std::nullopt;
    }
    return bastion::refuse_key(*problem, key.native(), typed_name);
}

}  // namespace

CommandResult restart(const RestartArgs& args) {
    if (auto found = bastion::need_system_ssh("`vorna restart`"); !found) return found.error();
    ui::RouteToStderr route;
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto desktop = resolve::desktop_with_spinner(*s, args.name);
    if (!desktop) return desktop.error();
    // Nothing is stopped for a key that cannot log in from this machine.
    auto key = bastion::usable_identity(args.identity, args.name);
    if (!key) return std::move(key.error());
    auto kept = route_key(*key);
    if (!kept) return kept.error();
    // A missing public half would end the arming after the stop, leaving the
    // desktop stopped for a file this machine lacks: named now, as arming names it.
    if (auto pub = bastion::read_public_key(*key); !pub) return pub.error();
    if (auto refused = refuse_unloadable_key(*s, *desktop, *key, *kept, args.name)) return std::move(*refused);
    if (desktop->state == "Started" || desktop->state == "WaitingIP") {
        ui::Spinner spinner(fmt::format("Stopping {}...", desktop->name));
        auto stopped =
            s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.stop_desktop(desktop->id, false); });
        if (!stopped) {
            spinner.finish();
            return stopped.error();
        }
        ui::succeed(spinner, fmt::format("Stop request sent for {}", desktop->name));
        if (auto waited = desktop::wait_and_report(*s, *desktop, "Stopped", kStoppedWaitSeconds); !waited.done()) {
            return waited;
        }
    }
    return bring_up(*s, desktop->name, std::nullopt, *key, args.timeout);
}

}  // namespace vorna::cli::guest

namespace vorna::cli {

using namespace grammar;

std::string RestartArgs::about() { return "Stop and start a desktop, re-arming the bastion key on the way"; }
std::string RestartArgs::long_about() {
    return long_text(about(),
                     "Use this instead of `Restart-Computer` / `reboot` in the guest: it re-arms the key and "
                     "re-applies the guest credentials, which an in-guest reboot does not. Windows feature installs "
                     "need this, sometimes twice.");
}

Options<RestartArgs> RestartArgs::options() {
    return {
        name_arg(&RestartArgs::name),
        identity_arg(&RestartArgs::identity),
        seconds(&RestartArgs::timeout, "timeout").zero_or_more().help("Seconds to wait for sshd"),
    };
}

CommandResult RestartArgs::run() const { return guest::restart(*this); }

}  // namespace vorna::cli
