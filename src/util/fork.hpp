// fork() in a threaded process. The child has only the thread that forked: a lock that
// another thread held at that moment would stay held in the child for ever, and what
// that thread was changing would stay half changed. So the process-wide locks of the
// system never cross a fork held: each place takes its locks just before the fork, in
// the forking thread, and lets them go after it in the parent, or makes them anew in
// the child.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna::util {

// The places that take part in a fork, in the order in which they take their locks
// before it: a lock that is ever taken while another one is held comes after it.
// Sections (below) come first of all.
enum class ForkStep : std::size_t {
    Connections,  // the HTTP layer: trusted roots, connection pools, shared libcurl data
    Settings,     // the settings as last read
    Environment,  // the variables the .env files set
    TempFiles,    // the temporary files a process holds
    Libraries,    // the libraries loaded on first use
    Output,       // the console's writers (made anew in the child only: they guard no data)
    Log,          // the log's writer (likewise)
    Count,
};

struct ForkHooks {
    void (*prepare)();  // before the fork, in the forking thread: take the locks
    void (*parent)();   // after it, in the parent: let them go
    void (*child)();    // after it, in the child: make them anew, forget the other threads' work
};

// Sets the hooks of a step; the first call for a step counts. Any hook may be null.
void on_fork(ForkStep step, ForkHooks hooks);

// How many forks lie between the process that loaded this code and this one: an
// object that keeps state of its own (a lock in it, say) compares it with the number
// it recorded to see that it was made in a parent.
std::uint64_t fork_generation();

// Work that a fork never cuts through: fork() waits, in the forking thread, until
// every thread has left its sections, and no section starts while a fork is made. For
// the calls into a library that keeps locks of its own and does not let them go around
// a fork (OpenSSL): a child then finds them as free as no thread of ours held them.
// A section is short (no waiting for the network in it), and no lock of the system is
// held when one starts. Sections nest on one thread.
class ForkSafeSection {
public:
    ForkSafeSection();
    ~ForkSafeSection();
    ForkSafeSection(const ForkSafeSection&) = delete;
    ForkSafeSection& operator=(const ForkSafeSection&) = delete;
};

}  // namespace vorna::util
