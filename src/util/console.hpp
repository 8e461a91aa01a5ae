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
// The same for standard output.
void write_stdout(std::string_view bytes);

enum class ConsoleStream { Out, Err };

// The one way out for a line that may carry outside text (a desktop name, what a
// guest printed) and does not go through the command line's message writers: the
// line shown printable (printable_text: every control character, its own line
// feeds included, and every broken byte as U+FFFD), then a line feed; written and
// flushed under the console lock, write errors ignored.
void write_text_line(ConsoleStream to, std::string_view line);

}  // namespace vorna::util
