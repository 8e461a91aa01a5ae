#include "cli/viewer_cleanup.hpp"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorna::installer {

namespace fs = std::filesystem;

namespace {

struct Registry {
    std::mutex m;
    std::vector<std::thread> viewer_threads;
    std::set<fs::path> pending;  // files not yet removed by their thread
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: Ctrl-C may read it while the process ends
    return *r;
}

}  // namespace

void remove_viewer_file_later(fs::path path, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);  // restarts after a signal with the time left
    Registry& r = registry();
    std::lock_guard lock(r.m);
    std::error_code ec;
    fs::remove(path, ec);
    r.pending.erase(path);
}

void register_viewer_file(fs::path path, std::chrono::milliseconds delay) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    r.pending.insert(path);
    r.viewer_threads.emplace_back(remove_viewer_file_later, std::move(path), delay);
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
}

void remove_pending_viewer_files() {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    for (const auto& p : r.pending) {
        std::error_code ec;
        fs::remove(p, ec);
    }
    r.pending.clear();
}

}  // namespace vorna::installer
