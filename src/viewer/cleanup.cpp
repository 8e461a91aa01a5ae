#include "viewer/cleanup.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/temp_file.hpp"

namespace vorna::viewer {

namespace fs = std::filesystem;

namespace {

struct Registry {
    std::mutex m;
    std::vector<std::thread> viewer_threads;
    std::vector<fs::path> orphaned; // files no clean-up thread could be started for
    std::vector<pid_t> unreaped;    // viewers no reaper thread could be started for
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: Ctrl-C may read it while the process ends
    return *r;
}

// Removes the file and takes it off Ctrl-C's list.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    util::release_temporary(p);
}

// Reaps the viewers that have ended among those without a reaper thread.
void reap_ended(std::vector<pid_t>& pids) {
    std::erase_if(pids, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
    });
}

}  // namespace

void remove_viewer_file_later(fs::path path, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);  // restarts after a signal with the time left
    remove_quietly(path);
}

void hold_viewer_file(const fs::path& path) { util::hold_temporary(path); }

void discard_viewer_file(const fs::path& path) { remove_quietly(path); }

void register_viewer_file(fs::path path, std::chrono::milliseconds delay) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    hold_viewer_file(path);
    try {
        r.viewer_threads.emplace_back(remove_viewer_file_later, path, delay);
    } catch (const std::system_error&) {
        r.orphaned.push_back(std::move(path));  // removed by wait_for_viewers instead
    }
}

void reap_viewer(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        reap_ended(r.unreaped);
        r.unreaped.push_back(pid);
    }
}

void wait_for_viewers() {
    std::vector<std::thread> threads;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        threads.swap(r.viewer_threads);
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    Registry& r = registry();
    std::lock_guard lock(r.m);
    for (const auto& p : r.orphaned) remove_quietly(p);
    r.orphaned.clear();
    reap_ended(r.unreaped);
}

}  // namespace vorna::viewer
