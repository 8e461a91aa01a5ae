// Which descriptors of the process are its caller's, and which this library opened
// for itself. A path that names a descriptor of the process (/dev/fd/N, /dev/stdout)
// is written through it only when the caller handed it in: one of the library's own
// (the Ctrl-C pipe, a pooled connection, a folder held open) never takes the bytes,
// whatever number it happens to have.
//
// What the library holds is known by what it is, not by its number alone: each
// descriptor counted is recorded with the device and inode of the object it led to,
// and counts only while its number still leads there. A number the library let go of
// and the host opened again is the host's, even before the library's count of it is
// taken back.
#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace vorna::util {

// Counts `fd` as one this library opened for itself, recording what it leads to, and
// stops counting it once the library has closed it (close first, then forget: a number
// that another thread opens again meanwhile is counted for that one). Negative numbers
// are passed over. Lock-free: safe in a signal handler and in a forked child.
void note_own_descriptor(int fd) noexcept;
void forget_own_descriptor(int fd) noexcept;
void forget_own_descriptors(const std::vector<int>& fds) noexcept;
// Whether `fd` is open and leads to the object this library counted under its number.
bool own_descriptor(int fd) noexcept;

// The descriptors open in this process now, in increasing order.
std::vector<int> open_descriptors();

// Runs `make`, a library's call that opens a connected pair of sockets which it keeps
// and names to no one (libcurl's multi handle keeps one to wake itself), and counts
// that pair as this library's own; returns the two descriptors, to be forgotten once
// the library has closed them. Nothing is counted when `make` fails (returns false).
//
// The pair is found by what it does, never by a list of the process's descriptors,
// so the cost does not grow with the descriptors a host holds: a pair made now takes
// the two lowest free numbers, and `wake` (the library's own call that writes one byte
// into its pair) must then be seen to put bytes into one of them from the other. When
// another thread opened or closed a descriptor meanwhile and the pair went elsewhere,
// `undo` ends what `make` made and it is made again; after a few such tries the
// process's descriptors are compared, by what each leads to, before and after `make`.
// The pair is made close-on-exec: no child program inherits it.
std::vector<int> note_pair_opened_by(const std::function<bool()>& make, const std::function<void()>& wake,
                                     const std::function<void()>& undo);

// For a program of this project, first thing in `main`, before anything is opened: the
// descriptors open now are the ones its caller handed in, and no other will ever count
// as the caller's. A standard stream (0, 1, 2) the caller left closed is held,
// close-on-exec and counted as the program's own: so no descriptor the program opens
// for itself ever takes that number, every read or write of that stream fails with
// EBADF as on a closed one, a name that leads to it (/dev/stdin, /dev/fd/1) cannot be
// opened, and a child program finds it closed as the caller left it.
void take_caller_descriptors();

// The same hold for the length of one command run inside a host process (the Python
// module's `main`): while any such command runs, each standard stream the host left
// closed is held as above. The last command to end closes what is still the hold,
// so the host finds the number closed again; a descriptor the host opened or put on
// that number meanwhile stays the host's. Nothing in a program that took its
// caller's descriptors.
class StandardStreamHold {
public:
    StandardStreamHold();
    ~StandardStreamHold();
    StandardStreamHold(const StandardStreamHold&) = delete;
    StandardStreamHold& operator=(const StandardStreamHold&) = delete;

private:
    bool active_ = false;
};

// The standard stream that `path` leads to, when that stream is not the caller's: a
// closed one held as above, or in a host one of this library's own descriptors. Such
// a path cannot be read or written as a file; the reason to give is that the
// descriptor is not open.
std::optional<int> standard_stream_not_callers(const char* path) noexcept;

// Whether `fd` is open and was handed in by the caller: in a program that took its
// caller's descriptors, one of those; in a host process (the Python interpreter),
// any open one that this library did not open for itself.
bool caller_descriptor(int fd) noexcept;

}  // namespace vorna::util
