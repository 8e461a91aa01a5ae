// The process's terminal streams as several threads share them.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

namespace vorna::util {

// The one lock taken by everything that writes to standard output or standard
// error (the command line's messages, the pumps of child programs' output), so
// that the lines of different threads never interleave within a line.
std::mutex& console_mutex();

// Writes every byte to `fd`, which may be a standard stream (0, 1, 2): straight to the
// descriptor, with no buffer of the process's own in between. A standard stream that
// is not the caller's (one it closed, held by this library, or in a host process one
// of this library's own descriptors on that number) takes nothing: the write fails
// with EBADF. A failed write to standard output is counted (see stdout_failures), but
// for a reader gone (EPIPE), which only ends the output. Failures carry errno. Takes
// no lock.
std::expected<void, int> write_stream(int fd, std::string_view bytes);

// How many writes to standard output have failed in this process so far, and the
// reason of the last: a command compares the count at its end with the one at its
// start to tell that some of what it printed was lost.
std::uint64_t stdout_failures();
int last_stdout_failure();

// Writes the bytes to standard error under the console lock; write errors are
// ignored.
void write_stderr(std::string_view bytes);
// The same for standard output; a failure is counted as above.
void write_stdout(std::string_view bytes);

enum class ConsoleStream { Out, Err };

// The one way out for a line that may carry outside text (a desktop name, what a
// guest printed) and does not go through the command line's message writers: the
// line shown printable (printable_text: every control character, its own line
// feeds included, and every broken byte as U+FFFD), then a line feed; written
// under the console lock, as write_stdout and write_stderr do.
void write_text_line(ConsoleStream to, std::string_view line);

}  // namespace vorna::util
