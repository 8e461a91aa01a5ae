// `vorna stop`: a plain (not forced) stop, and the wait for Stopped with --wait.
#include <fmt/format.h>

#include "cli/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/records.hpp"
#include "cli/resolve.hpp"

namespace vorna::cli::desktop {

CommandResult stop(const StopArgs& args) {
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto d = resolve::desktop_with_spinner(*s, args.name);
    if (!d) return d.error();

    ui::Spinner spinner(fmt::format("Sending stop request for {}...", d->name));
    auto stopped = session::with_reauth(*s, &spinner, session::call_stop_desktop, d->id);
    if (!stopped) {
        ui::fail(spinner, fmt::format("Failed to stop {}", d->name));
        ui::eprint_line(fmt::format("Failed to stop desktop: {}", stopped.error().fmt()));
        return Exit{1};
    }
    ui::succeed(spinner, fmt::format("{} \u2192 {}", d->name, stopped->empty() ? "Stopping" : *stopped));
    if (args.wait) return wait_and_report(*s, *d, "Stopped", args.timeout);
    return Done{};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string StopArgs::about() { return "Stop a running desktop"; }
std::string StopArgs::long_about() { return {}; }

const std::string& StopArgs::default_timeout() {
    static const std::string text = real_text(120);
    return text;
}

Command StopArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::flag("wait").short_('w').long_("wait"))
                         .arg(seconds_arg("timeout", "timeout").default_text(default_timeout())));
}

std::expected<StopArgs, UsageError> StopArgs::from_arg_matches(Matches& m) {
    StopArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.wait, flag(m, "wait"));
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

CommandResult StopArgs::run() const { return desktop::stop(*this); }

}  // namespace vorna::cli
