/*
 * Looks a name up in the process environment, then in two in-memory maps filled from the `.env`
 * files, and stops at the first source that has it. The reads and the two keep functions share
 * this one lookup, so the order of sources is set in a single place. lookup takes no lock itself:
 * its caller holds the mutex, shared to read and exclusive to change the maps.
 */
#include "util/env.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "util/fork.hpp"
#include "util/unicode.hpp"

namespace vorna::util {

namespace {

struct FileValue {
    std::string value;
    std::string file;
};

enum class Source { Environment, WorkingFolder, ConfigurationFolder };

struct Found {
    std::string value;
    Source source;
    // Points into the map entry, so it is good only while the lock is held; null for the other two
    // sources.
    const std::string* file = nullptr;  // the working folder's `.env`
};

struct Files {
    std::shared_mutex mu;
    std::map<std::string, FileValue, std::less<>> working_folder;
    std::map<std::string, std::string, std::less<>> configuration_folder;
};

Files& files() {
    static Files* f = new Files;  // never destroyed: a daemon thread may read it while the process ends
    return *f;
}

// A fork waits until no thread is reading or changing them.
const bool g_fork_hooks = (util::on_fork(util::ForkStep::Environment, {[] { files().mu.lock(); },
                                                                       [] { files().mu.unlock(); },
                                                                       [] { new (&files().mu) std::shared_mutex; }}),
                           true);

// The first source that has the variable, whatever its value.
std::optional<Found> lookup(const Files& f, const std::string& name) {
    if (const char* v = std::getenv(name.c_str()); v != nullptr) return Found{v, Source::Environment};
    if (auto w = f.working_folder.find(name); w != f.working_folder.end())
        return Found{w->second.value, Source::WorkingFolder, &w->second.file};
    if (auto c = f.configuration_folder.find(name); c != f.configuration_folder.end())
        return Found{c->second, Source::ConfigurationFolder};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> own_variable(std::string_view name) {
    Files& f = files();
    std::shared_lock lock(f.mu);
    auto found = lookup(f, std::string(name));
    if (!found || !valid_utf8(found->value)) return std::nullopt;
    return std::move(found->value);
}

std::optional<std::string> env_text(std::string_view name) {
    auto v = own_variable(name);
    // An empty value hides later sources too: empty in the environment and `x` in a file gives
    // nothing.
    if (!v || v->empty()) return std::nullopt;
    return v;
}

void keep_working_folder_value(const std::string& name, const std::string& value, const std::string& file) {
    Files& f = files();
    std::unique_lock lock(f.mu);
    // Test and insert stand under one exclusive lock, so no other keep call can come between them.
    if (lookup(f, name)) return;
    f.working_folder.emplace(name, FileValue{value, file});
}

void keep_configuration_folder_value(const std::string& name, const std::string& value) {
    Files& f = files();
    std::unique_lock lock(f.mu);
    // This also sees the working folder's map, and the other keep function sees this one: the
    // working folder's values must be kept first to win.
    if (lookup(f, name)) return;
    f.configuration_folder.emplace(name, value);
}

std::optional<std::string> working_folder_file_of(std::string_view name) {
    Files& f = files();
    std::shared_lock lock(f.mu);
    auto found = lookup(f, std::string(name));
    if (!found || found->source != Source::WorkingFolder) return std::nullopt;
    // Copied before the lock goes, since forget_env_files may then destroy the entry.
    return *found->file;
}

void forget_env_files() {
    Files& f = files();
    std::unique_lock lock(f.mu);
    f.working_folder.clear();
    f.configuration_folder.clear();
}

}  // namespace vorna::util
