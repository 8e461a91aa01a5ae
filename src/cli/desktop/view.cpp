// `vorna view`: the desktop's display in remote-viewer. The desktop is started when
// needed, the viewer installed on request, and the SPICE connection file handed to
// the viewer; when no viewer can be launched the file is saved in the working folder.
#include <fmt/format.h>

#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"
#include "config/config.hpp"
#include "viewer/viewer.hpp"

namespace vorna::cli::desktop {

namespace {

constexpr double kStartTimeoutSeconds = 120;

// The connection file's name in the working folder: the desktop's name without
// path separators, control characters or leading dots, so the file always lands
// right there and is never hidden.
std::string fallback_file_name(std::string_view desktop_name) {
    std::string name;
    for (char c : desktop_name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) continue;
        name += c;
    }
    const auto first = name.find_first_not_of('.');
    name = first == std::string::npos ? std::string() : name.substr(first);
    if (name.empty()) name = "desktop";
    return name + ".vv";
}

// The connection file, fetched once; a refused token (401) signs in again once and
// fetches again. Exit 1 after a reported failure.
Result<std::variant<std::string, Exit>> retrieve_spice_file(session::CliSession& s, const Desktop& d) {
    using Outcome = std::variant<std::string, Exit>;
    ui::Spinner spinner("Retrieving SPICE connection file...");
    auto client = s.client();
    auto file = client ? (*client)->get_spice_file(d.id) : Result<std::string>(fail(client.error()));
    if (!file) {
        const Error& e = file.error();
        if (!(e.is(Error::Kind::Http) && e.status() == 401 && !s.reauthenticated)) {
            ui::fail(spinner, "Failed to retrieve SPICE file");
            ui::eprint_line(fmt::format("Failed to get SPICE file: {}", e.fmt()));
            return Outcome(Exit{1});
        }
        if (auto again = s.reauthenticate_with_spinner(spinner); !again) {
            spinner.finish();
            return fail(std::move(again.error()));
        }
        file = fetch_spice_file(s, d.id);
        if (!file) {
            spinner.finish();
            return fail(std::move(file.error()));
        }
    }
    ui::succeed(spinner, "SPICE connection file retrieved");
    return Outcome(std::move(*file));
}

}  // namespace

Result<std::string> fetch_spice_file(const session::CliSession& s, const std::string& desktop_id) {
    auto client = s.client();
    if (!client) return fail(std::move(client.error()));
    return (*client)->get_spice_file(desktop_id);
}

CommandResult view(const ViewArgs& args) {
    if (args.auto_resize != "always" && args.auto_resize != "never" && args.auto_resize != "auto") {
        ui::eprint_line(fmt::format("Invalid --auto-resize {}: expected 'always', 'never' or 'auto'.",
                                    ui::quote(args.auto_resize)));
        return Exit{2};
    }
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto d = resolve::desktop_with_spinner(*s, args.name);
    if (!d) return d.error();
    if (CommandResult running = ensure_running(*s, *d, kStartTimeoutSeconds); !running.done()) return running;

    if (!args.no_install) {
        // Only a supported distribution without a working viewer counts as missing.
        const viewer::ViewerStatus status = viewer::viewer_status();
        if (!status.remote_viewer_found && !status.error) {
            ui::print_line("remote-viewer is not installed.");
            if (!ui::confirm("Would you like to install remote-viewer now?", true)) {
                ui::print_line("Please install remote-viewer manually to use this feature.");
                return Exit{1};
            }
            if (auto installed = viewer::install_virt_viewer(false); !installed) {
                ui::eprint_line(fmt::format("Installation failed: {}", installed.error().fmt()));
            }
        }
    }

    auto file = retrieve_spice_file(*s, *d);
    if (!file) return file.error();
    if (const Exit* exit = std::get_if<Exit>(&*file)) return *exit;
    const std::string& content = std::get<std::string>(*file);

    auto launched = viewer::launch_viewer(content, d->name, args.debug, args.auto_resize);
    if (launched) return Done{};
    ui::eprint_line(fmt::format("remote-viewer error: {}", launched.error().fmt()));
    // The file holds the display's password: private, written whole, and never
    // through a symbolic link planted under its name.
    const std::string saved = fallback_file_name(d->name);
    if (auto written = config::write_private_file(saved, content); !written) return written.error();
    ui::print_line(fmt::format("SPICE file saved as: {}", saved));
    ui::print_line(fmt::format("Run: remote-viewer {}", saved));
    return Exit{1};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string ViewArgs::about() { return "Open a desktop in remote-viewer over SPICE"; }
std::string ViewArgs::long_about() { return {}; }

Options<ViewArgs> ViewArgs::options() {
    return {
        name_arg(&ViewArgs::name, "DESKTOP"),
        flag(&ViewArgs::install_flag, "install")
            .overrides("no_install")
            .help("Auto-install remote-viewer if missing. [default: install]"),
        flag(&ViewArgs::no_install, "no-install").overrides("install").help("Don't auto-install remote-viewer"),
        flag(&ViewArgs::debug, "debug").help("Keep remote-viewer's output"),
        option(&ViewArgs::auto_resize, "auto-resize")
            .value("always|never|auto")
            .help("Ask the guest to match the window size. 'never' keeps the window where you put it and scales "
                  "the guest image instead; 'auto' is 'never' on macOS, 'always' elsewhere"),
    };
}

CommandResult ViewArgs::run() const { return desktop::view(*this); }

}  // namespace vorna::cli
