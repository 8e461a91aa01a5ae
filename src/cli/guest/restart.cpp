// `vorna restart`: stops a running desktop, then brings it up again, which arms the
// bastion anew and makes the platform re-apply the guest credentials.
#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/resolve/resolve.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli::guest {

namespace {
constexpr double kStoppedWaitSeconds = 300;
}  // namespace

CommandResult restart(const RestartArgs& args) {
    if (auto found = bastion::need_system_ssh("`vorna restart`"); !found) return found.error();
    ui::RouteToStderr route;
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto desktop = resolve::desktop_with_spinner(*s, args.name);
    if (!desktop) return desktop.error();
    // Nothing is stopped for a key that cannot log in from this machine, nor for
    // one whose passphrase no agent holds: `up` learns that only from a probe,
    // which a restart would come to after the stop.
    auto key = bastion::usable_identity(args.identity, args.name, bastion::KeyCheck::WithAgent);
    if (!key) return std::move(key.error());
    if (auto kept = route_key(*key); !kept) return kept.error();
    // A missing public half would end the arming after the stop, leaving the
    // desktop stopped for a file this machine lacks: named now, as arming names it.
    if (auto pub = bastion::read_public_key(*key); !pub) return pub.error();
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
