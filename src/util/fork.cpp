#include "util/fork.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

namespace vorna::util {

namespace {

struct Slot {
    std::atomic<bool> set{false};
    std::atomic<void (*)()> prepare{nullptr}, parent{nullptr}, child{nullptr};
};
constinit std::array<Slot, static_cast<std::size_t>(ForkStep::Count)> g_slots;
constinit std::atomic<std::uint64_t> g_generation{0};

// The sections under way. Made at load time, never destroyed (a daemon thread may be
// in a section while the process ends).
struct Sections {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    int forking = 0;  // forks being made (two threads may fork at once)
};
Sections& sections() {
    static Sections* s = new Sections;
    return *s;
}
const bool g_sections_made = (sections(), true);
thread_local int t_depth = 0;  // this thread's sections, nested

extern "C" void prepare_fork() {
    Sections& s = sections();
    {
        std::unique_lock lock(s.m);
        ++s.forking;
        // A fork made inside a section of its own (from a callback) waits for the others.
        const int own = t_depth > 0 ? 1 : 0;
        s.cv.wait(lock, [&] { return s.inside == own; });
    }
    for (Slot& slot : g_slots) {
        if (auto f = slot.prepare.load()) f();
    }
}

extern "C" void after_fork_in_parent() {
    for (auto it = g_slots.rbegin(); it != g_slots.rend(); ++it) {
        if (auto f = it->parent.load()) f();
    }
    Sections& s = sections();
    std::lock_guard lock(s.m);
    if (--s.forking == 0) s.cv.notify_all();
}

extern "C" void after_fork_in_child() {
    g_generation.fetch_add(1);
    Sections& s = sections();
    // The other threads are gone: their waits and their sections with them.
    new (&s.m) std::mutex;
    new (&s.cv) std::condition_variable;
    s.inside = t_depth > 0 ? 1 : 0;
    s.forking = 0;
    for (auto it = g_slots.rbegin(); it != g_slots.rend(); ++it) {
        if (auto f = it->child.load()) f();
    }
}

void register_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

void on_fork(ForkStep step, ForkHooks hooks) {
    register_handlers();
    Slot& slot = g_slots[static_cast<std::size_t>(step)];
    if (slot.set.exchange(true)) return;
    slot.parent.store(hooks.parent);
    slot.child.store(hooks.child);
    slot.prepare.store(hooks.prepare);
}

std::uint64_t fork_generation() { return g_generation.load(); }

ForkSafeSection::ForkSafeSection() {
    if (t_depth++ > 0) return;
    register_handlers();
    Sections& s = sections();
    std::unique_lock lock(s.m);
    s.cv.wait(lock, [&] { return s.forking == 0; });
    ++s.inside;
}

ForkSafeSection::~ForkSafeSection() {
    if (--t_depth > 0) return;
    Sections& s = sections();
    std::lock_guard lock(s.m);
    --s.inside;
    if (s.forking > 0 && s.inside == 0) s.cv.notify_all();
}

}  // namespace vorna::util
