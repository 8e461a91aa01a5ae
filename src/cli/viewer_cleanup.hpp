// Temporary SPICE connection files handed to a launched viewer. The viewer keeps
// running after the command, so each file is removed by a clean-up thread a few
// seconds after the launch; the command line joins those threads before it
// returns, and Ctrl-C removes the files still waiting.
#pragma once

#include <chrono>
#include <filesystem>

namespace vorna::installer {

inline constexpr std::chrono::seconds kViewerFileLifetime{5};

// The body of a clean-up thread: sleeps `delay`, then removes the file (a file
// already gone is no error).
void remove_viewer_file_later(std::filesystem::path path,
                              std::chrono::milliseconds delay = kViewerFileLifetime);

// Called by the viewer launch once the viewer has started: starts a clean-up
// thread for the file and registers it.
void register_viewer_file(std::filesystem::path path,
                          std::chrono::milliseconds delay = kViewerFileLifetime);

// Joins every registered clean-up thread, in registration order; the registry is
// left empty.
void wait_for_viewers();

// Removes at once every registered file whose thread has not removed it yet
// (Ctrl-C ends the process without waiting for the threads).
void remove_pending_viewer_files();

}  // namespace vorna::installer
