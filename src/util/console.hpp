// The process's terminal streams as several threads share them.
#pragma once

#include <mutex>
#include <string_view>

namespace vorna::util {

// The one lock taken by everything that writes to standard output or standard
// error (the command line's messages, the pumps of child programs' output), so
// that the lines of different threads never interleave within a line.
std::mutex& console_mutex();

// Writes the bytes to standard error and flushes, under the console lock; write
// errors are ignored.
void write_stderr(std::string_view bytes);

}  // namespace vorna::util
