// Temporary SPICE connection files handed to a launched viewer. The viewer keeps
// running after the command, so each file is removed by a clean-up thread a few
// seconds after the launch; the command line joins those threads before it
// returns, and Ctrl-C removes the files still waiting. The viewers themselves are
// reaped when they end, so that a long-lived host process keeps no zombies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace vorna::viewer {

inline constexpr std::chrono::seconds kViewerFileLifetime{5};

// The body of a clean-up thread: sleeps `delay`, then removes the file (a file
// already gone is no error).
void remove_viewer_file_later(std::filesystem::path path,
                              std::chrono::milliseconds delay = kViewerFileLifetime);

// A launch's file from its creation on: Ctrl-C removes it from now on (through
// util::remove_held_temporaries, without waiting for the clean-up threads).
void hold_viewer_file(const std::filesystem::path& path);

// Removes a held file at once (a launch that failed) and forgets it.
void discard_viewer_file(const std::filesystem::path& path);

// Called by the viewer launch once the viewer has started: starts a clean-up
// thread for the file and registers it. When no thread can be started, the file
// is removed by wait_for_viewers instead.
void register_viewer_file(std::filesystem::path path,
                          std::chrono::milliseconds delay = kViewerFileLifetime);

// Collects the viewer's exit status when it ends, without making anyone wait.
void reap_viewer(pid_t pid);

// Joins every registered clean-up thread, in registration order, then removes the
// files that had no thread; the registry is left empty.
void wait_for_viewers();

}  // namespace vorna::viewer
