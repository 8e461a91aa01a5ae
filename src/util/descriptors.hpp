// Which descriptors of the process are its caller's, and which this library opened
// for itself. A path that names a descriptor of the process (/dev/fd/N, /dev/stdout)
// is written through it only when the caller handed it in: one of the library's own
// (the Ctrl-C pipe, a pooled connection, a folder held open) never takes the bytes,
// whatever number it happens to have.
#pragma once

#include <functional>
#include <vector>

namespace vorna::util {

// Counts `fd` as one this library opened for itself, and stops counting it once the
// library has closed it (close first, then forget: a number that another thread
// opens again meanwhile is counted for that one). Negative numbers are passed over.
// Lock-free: safe in a signal handler and in a forked child.
void note_own_descriptor(int fd) noexcept;
void forget_own_descriptor(int fd) noexcept;
void forget_own_descriptors(const std::vector<int>& fds) noexcept;
bool own_descriptor(int fd) noexcept;

// The descriptors open in this process now, in increasing order.
std::vector<int> open_descriptors();

// Runs `call`, a library's call that opens descriptors it keeps and names to no one
// (libcurl's multi handle keeps a pair of sockets to wake itself), and counts the
// sockets of the process's own (AF_UNIX) kind that it left open as this library's;
// returns them, to be forgotten once the library has closed them.
std::vector<int> note_sockets_opened_by(const std::function<void()>& call);

// For a program of this project: the descriptors open now are the ones its caller
// handed in, and no other will ever count as the caller's. Called first thing in
// `main`, before anything is opened.
void take_caller_descriptors();

// Whether `fd` is open and was handed in by the caller: in a program that took its
// caller's descriptors, one of those; in a host process (the Python interpreter),
// any open one that this library did not open for itself.
bool caller_descriptor(int fd) noexcept;

}  // namespace vorna::util
