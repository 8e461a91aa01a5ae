/*
 * Puts remote-viewer on a Linux machine and starts it on a connection file. Installing, launching
 * and the status query begin by recognising the distribution, and they judge the viewer by running
 * it rather than by asking the package manager. A launch writes the content to a private temporary
 * file, puts that file on Ctrl-C's list before filling it, starts the viewer in its own process
 * group, and then hands the process to reap_viewer and the file to register_viewer_file. Failures
 * come back as error values, and a launch that fails after creating its file discards it first.
 */
#include "viewer/viewer.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/console.hpp"
#include "util/file_read.hpp"
#include "util/process.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"
#include "viewer/cleanup.hpp"

namespace vorna::viewer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kViewer = "remote-viewer";
constexpr std::string_view kNeedsSudo =
    "This installation requires sudo privileges. Please ensure you can run sudo commands.";

// One line straight to standard output, through the same buffer as the command
// line's own lines; a desktop's name in it is outside text, so it is shown printable.
void say(std::string_view line) { util::write_text_line(util::ConsoleStream::Out, line); }

std::optional<std::string> read_text(const fs::path& path) {
    auto text = util::read_to_end(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool path_exists(const fs::path& path) {
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

// Puts the prefix before the command: {"sudo"} and {"apt", "update"} give sudo apt update, while
// the empty prefix used for root leaves the line as it is.
std::vector<std::string> with_prefix(const std::vector<std::string>& prefix, std::vector<std::string> line) {
    line.insert(line.begin(), prefix.begin(), prefix.end());
    return line;
}

// Being found is not enough: the program must also run with --version, exit with zero and print
// something, so a broken installation counts as missing.
bool viewer_usable() { return util::find_program(kViewer) && remote_viewer_version(); }

bool exited_zero(const util::ChildOutcome& outcome) { return outcome.exit_code() == 0; }

// Runs a program to its end with standard input as given and its output collected.
std::expected<util::ChildOutcome, std::error_code> run_captured(std::vector<std::string> argv) {
    util::ChildSpec job;
    job.argv = std::move(argv);
    // With no standard input, a probed program cannot stop to wait for the terminal.
    job.in = util::ChildStream::Null;
    job.out = util::ChildStream::Pipe;
    job.err = util::ChildStream::Pipe;
    return util::run_child(job);
}

// A new private file "{temp folder}/.tmpXXXXXX.vv" (TMPDIR, else /tmp), open for writing.
Result<util::TempFile> create_viewer_file() {
    auto file = util::create_private_temp(".tmp", ".vv");
    if (!file) return fail(Error::installer(fmt::format("tempfile: {}", std::generic_category().message(file.error()))));
    return std::move(*file);
}

}  // namespace

std::string_view to_text(AutoResize mode) { return mode == AutoResize::Always ? "always" : "never"; }

Status run(const std::vector<std::string>& command) {
    // Joined with plain spaces and no quoting, so this text is for messages only; the child
    // receives the separate arguments in job.argv.
    const std::string line = fmt::format("{}", fmt::join(command, " "));
    say(fmt::format("Running: {}", line));
    // Must come before command[0] is read below; an empty command still prints its "Running: "
    // line.
    if (command.empty()) return fail(Error::installer("Command not found: "));
    util::ChildSpec job;
    job.argv = command;
    job.in = util::ChildStream::Inherit;  // a password prompt of sudo reaches the user
    auto outcome = util::run_child(job);
    if (!outcome) {
        if (outcome.error() == std::errc::no_such_file_or_directory) {
            return fail(Error::installer(fmt::format("Command not found: {}", command[0])));
        }
        return fail(Error::installer(fmt::format("Command failed: {} ({})", line, outcome.error().message())));
    }
    if (!exited_zero(*outcome)) return fail(Error::installer(fmt::format("Command failed: {}", line)));
    return {};
}

// The result names a package family rather than the exact system: "ubuntu" also stands for Debian,
// and selects apt in install_virt_viewer.
std::optional<std::string> detect_distro(const Host& host) {
    // The paths under host.root are written without a leading slash, because joining an absolute
    // path would replace the root.
    if (auto release = read_text(host.root / "etc/os-release")) {
        const std::string text = util::ascii_lower(*release);
        // The whole file is searched, not one field, so a derivative that only says ID_LIKE=debian
        // is taken as "ubuntu". Fedora is tested first and wins if both names occur.
        if (text.find("fedora") != std::string::npos) return "fedora";
        if (text.find("ubuntu") != std::string::npos || text.find("debian") != std::string::npos) return "ubuntu";
    }
    if (path_exists(host.root / "etc/fedora-release")) return "fedora";
    if (path_exists(host.root / "etc/debian_version")) return "ubuntu";
    return std::nullopt;
}

bool sudo_available() {
    util::ChildSpec job;
    // With -n sudo fails rather than prompts, so the answer is yes only if sudo works without a
    // password at this moment.
    job.argv = {"sudo", "-n", "true"};
    job.in = util::ChildStream::Inherit;
    job.out = util::ChildStream::Null;
    job.err = util::ChildStream::Null;
    auto outcome = util::run_child(job);
    return outcome && exited_zero(*outcome);
}

// Gives the first "digits.digits" in the output, so "version 11.0" yields "11.0"; without such a
// number it gives the whole trimmed text. None means the program did not start, exited with
// nonzero, or printed only blanks.
std::optional<std::string> remote_viewer_version() {
    auto out = run_captured({std::string(kViewer), "--version"});
    if (!out || !exited_zero(*out)) return std::nullopt;
    const std::string lossy = util::utf8_lossy(out->out);
    const std::string text(util::trim_unicode_space(lossy));
    if (text.empty()) return std::nullopt;
    static const auto number = util::Regex::compile(R"((\d+\.\d+))");
    if (number) {
        if (auto version = number->capture(text)) return version;
    }
    return text;
}

// Searches both output streams and ignores the exit status, since help may go to either stream. If
// the program cannot be run the answer is no, and the launch leaves the option out.
bool viewer_supports_auto_resize(std::string_view program) {
    auto out = run_captured({std::string(program), "--help"});
    if (!out) return false;
    return (util::utf8_lossy(out->out) + util::utf8_lossy(out->err)).find("--auto-resize") != std::string::npos;
}

Result<AutoResize> parse_auto_resize(std::string_view text) {
    // The match is exact and case-sensitive: "auto" is a synonym of "always", while "Always" or an
    // empty text is refused.
    if (text == "always" || text == "auto") return AutoResize::Always;
    if (text == "never") return AutoResize::Never;
    return fail(Error::installer(
        fmt::format("Invalid auto-resize mode '{}': expected 'auto', 'always' or 'never'.", text)));
}

std::vector<std::string> viewer_args(std::string_view program, AutoResize mode, bool supported,
                                     std::string_view path) {
    std::vector<std::string> args{std::string(program)};
    // An unsupported mode is dropped silently, leaving just the program and the path.
    if (supported) args.push_back(fmt::format("--auto-resize={}", to_text(mode)));
    args.emplace_back(path);
    return args;
}

ViewerStatus viewer_status(const Host& host) {
    ViewerStatus status;
    if (!detect_distro(host)) {
        status.error = "Unsupported Linux distribution: None";
        return status;
    }
    status.remote_viewer_found = remote_viewer_version().has_value();
    return status;
}

Status install_virt_viewer(bool force, const Host& host) {
    const auto distro = detect_distro(host);
    if (!distro) {
        return fail(Error::unsupported_platform(
            "Linux distribution None is not supported. Supported: Fedora, Ubuntu/Debian"));
    }
    say(fmt::format("Installing virt-viewer on {}...", *distro));
    // With force the package commands run even when the viewer already works.
    if (!force && viewer_usable()) return {};

    const bool fedora = *distro == "fedora";
    say(fedora ? "Installing virt-viewer on Fedora..." : "Installing virt-viewer on Ubuntu/Debian...");
    std::vector<std::string> prefix;
    if (!host.is_root()) {
        // Checked before the first package command, so a refusal here leaves the system unchanged.
        if (!sudo_available()) return fail(Error::installer(std::string(kNeedsSudo)));
        prefix.emplace_back("sudo");
    }
    if (fedora) {
        if (auto done = run(with_prefix(prefix, {"dnf", "install", "-y", "virt-viewer"})); !done) return done;
    } else {
        // A failed index update ends the installation before anything is installed.
        if (auto done = run(with_prefix(prefix, {"apt", "update"})); !done) return done;
        if (auto done = run(with_prefix(prefix, {"apt", "install", "-y", "virt-viewer"})); !done) return done;
    }
    say("virt-viewer installation completed!");
    say("You can now use 'virt-viewer' and 'remote-viewer' commands.");
    return {};
}

Status launch_viewer(std::string_view content, std::string_view name, bool debug, std::string_view mode_text,
                     const Host& host) {
    // The mode, distribution and viewer checks precede the file's creation, so their early returns
    // have nothing to clean up.
    auto mode = parse_auto_resize(mode_text);
    if (!mode) return fail(mode.error());
    if (!detect_distro(host)) {
        return fail(Error::unsupported_platform("Linux distribution None is not supported for remote-viewer launch"));
    }
    if (!viewer_usable()) return fail(Error::installer("remote-viewer is not installed. Install virt-viewer."));

    auto file = create_viewer_file();
    if (!file) return fail(file.error());
    hold_viewer_file(file->path);  // from here on Ctrl-C removes it
    auto written = util::write_all(file->fd.get(), content);
    // Closed before the write result is examined, so both outcomes release the descriptor and the
    // viewer starts with the file complete.
    file->fd.close();
    if (!written) {
        discard_viewer_file(file->path);
        return fail(errno_error(written.error()));
    }

    const std::string path = file->path.string();
    const auto args = viewer_args(kViewer, *mode, viewer_supports_auto_resize(kViewer), path);
    say(fmt::format("Launching remote-viewer for desktop: {}", name.empty() ? std::string_view("Unknown") : name));

    util::ChildSpec job;
    job.argv = args;
    job.in = job.out = job.err = debug ? util::ChildStream::Inherit : util::ChildStream::Null;
    job.own_process_group = true;  // Ctrl-C typed while the command line waits must not close the viewer
    auto child = util::start_child(job);
    if (!child) {
        discard_viewer_file(file->path);
        if (child.error() == std::errc::no_such_file_or_directory) {
            return fail(Error::installer(
                "remote-viewer command not found in PATH. Try reinstalling with the 'view' command."));
        }
        return fail(Error::installer(fmt::format("Failed to launch remote-viewer: {}", child.error().message())));
    }
    reap_viewer(*child);
    say("remote-viewer launched successfully");
    // Registered only after a successful start, because this begins the countdown to removal: the
    // viewer has host.viewer_file_lifetime to open the file.
    register_viewer_file(file->path, host.viewer_file_lifetime);
    return {};
}

}  // namespace vorna::viewer
