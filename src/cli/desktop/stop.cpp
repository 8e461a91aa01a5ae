// `vorna stop`: a plain (not forced) stop, and the wait for Stopped with --wait.
#include <fmt/format.h>

#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"

namespace vorna::cli::desktop {

// Resolves the given name to a desktop, sends one stop request and, with --wait, polls until the
// desktop is Stopped. A session or lookup failure is returned as an error value, while a failed
// stop request is printed here and ends as exit 1.
CommandResult stop(const StopArgs& args) {
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto d = resolve::desktop_with_spinner(*s, args.name);
    if (!d) return d.error();

    ui::Spinner spinner(fmt::format("Sending stop request for {}...", d->name));
    auto stopped = s->call(&spinner, [&](const vornavdi::ApiClient& c) { return c.stop_desktop(d->id, false); });
    if (!stopped) {
        ui::fail(spinner, fmt::format("Failed to stop {}", d->name));
        ui::eprint_line(fmt::format("Failed to stop desktop: {}", stopped.error().fmt()));
        return Exit{1};
    }
    // The accepted request may bring back an empty status text; "Stopping" then takes its place,
    // so that the line does not end at a bare arrow.
    ui::succeed(spinner, fmt::format("{} \u2192 {}", d->name, stopped->empty() ? "Stopping" : *stopped));
    // Without --wait, success means only that the request was accepted.
    if (args.wait) return wait_and_report(*s, *d, "Stopped", args.timeout);
    return Done{};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string StopArgs::about() { return "Stop a running desktop"; }
std::string StopArgs::long_about() { return {}; }

Options<StopArgs> StopArgs::options() {
    return {
        name_arg(&StopArgs::name),
        flag(&StopArgs::wait, 'w', "wait").help("Wait until the desktop is Stopped"),
        seconds(&StopArgs::timeout, "timeout").help("Seconds to wait with --wait"),
    };
}

CommandResult StopArgs::run() const { return desktop::stop(*this); }

}  // namespace vorna::cli
