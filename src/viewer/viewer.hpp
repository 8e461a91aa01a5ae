// The SPICE viewer on a Linux host: which distribution family the host belongs to,
// whether remote-viewer is there and answers, installing virt-viewer with the
// family's package manager (through sudo for a normal user), and launching the
// viewer on a connection text. Also runs the command lines of the installers.
//
// Everything here prints straight to standard output, line by line: these are the
// steps of an installation the user watches, not a command's data.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.hpp"
#include "viewer/cleanup.hpp"

namespace vorna::viewer {

// The viewer's window-resize mode; its text goes into the viewer's option.
enum class AutoResize : std::uint8_t { Always, Never };
std::string_view to_text(AutoResize mode);

struct ViewerStatus {
    bool remote_viewer_found = false;  // remote-viewer ran and reported a version
    std::optional<std::string> error;  // set when the distribution is not supported
};

// What the installers read of the machine. The defaults are the real host; tests
// put the distribution files under another root, choose who runs and how long a
// launched viewer's file lives.
struct Host {
    std::filesystem::path root = "/";  // "/etc/os-release" and friends are read below it
    std::function<bool()> is_root = [] { return ::geteuid() == 0; };
    std::chrono::milliseconds viewer_file_lifetime = kViewerFileLifetime;  // a launched viewer's file
};

// Prints "Running: {line}" and runs the command line (program first, never empty)
// with the caller's streams, waiting for it. A status other than 0, a signal
// included, is "Command failed: {line}"; a program that does not exist is
// "Command not found: {program}".
Status run(const std::vector<std::string>& command);

// "fedora" (the Fedora family), "ubuntu" (Ubuntu and Debian) or nothing.
std::optional<std::string> detect_distro(const Host& host = {});

// True when "sudo -n true" succeeds, that is sudo works without a password prompt.
bool sudo_available();

// The version remote-viewer reports for "--version" (its first "digits.digits", or
// the whole trimmed answer without one); nothing when it cannot run, fails or is silent.
std::optional<std::string> remote_viewer_version();

// True when the program's "--help" mentions "--auto-resize".
bool viewer_supports_auto_resize(std::string_view program);

// "always" and "auto" give Always, "never" gives Never, exactly as typed.
Result<AutoResize> parse_auto_resize(std::string_view text);

// The viewer's argument list: the program, "--auto-resize={mode}" when the viewer
// supports it, then the file.
std::vector<std::string> viewer_args(std::string_view program, AutoResize mode, bool supported,
                                     std::string_view path);

// Whether remote-viewer is usable; never fails (an unsupported host is reported in `error`).
ViewerStatus viewer_status(const Host& host = {});

// Installs virt-viewer with the family's package manager, through sudo unless root.
// Without force, a working remote-viewer means nothing is installed.
Status install_virt_viewer(bool force, const Host& host = {});

// Writes the connection text to a private temporary ".vv" file and starts
// remote-viewer on it without waiting. The file is removed about 5 seconds after a
// successful start (see cleanup.hpp), at once after a failed one, and by
// Ctrl-C in between; the viewer is reaped when it ends.
Status launch_viewer(std::string_view content, std::string_view name, bool debug, std::string_view mode,
                     const Host& host = {});

}  // namespace vorna::viewer
