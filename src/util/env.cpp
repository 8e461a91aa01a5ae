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

struct Files {
    std::shared_mutex mu;
    std::map<std::string, std::string, std::less<>> working_folder;  // never in the environment
    std::map<std::string, std::string, std::less<>> set_by_config;   // what the configuration file put there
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

std::optional<std::string> in_environment(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> lookup(Files& f, const std::string& name) {
    auto env = in_environment(name);
    const auto ours = f.set_by_config.find(name);
    const bool from_config = env && ours != f.set_by_config.end() && ours->second == *env;
    if (env && !from_config) return env;  // the user's own
    if (auto w = f.working_folder.find(name); w != f.working_folder.end()) return w->second;
    return env;
}

}  // namespace

std::optional<std::string> own_variable(std::string_view name) {
    Files& f = files();
    std::shared_lock lock(f.mu);
    return lookup(f, std::string(name));
}

std::optional<std::string> env_text(std::string_view name) {
    auto v = own_variable(name);
    if (!v || v->empty() || !valid_utf8(*v)) return std::nullopt;
    return v;
}

void keep_working_folder_value(const std::string& name, const std::string& value) {
    Files& f = files();
    std::unique_lock lock(f.mu);
    if (lookup(f, name)) return;
    f.working_folder.emplace(name, value);
}

void set_from_configuration_file(const std::string& name, const std::string& value) {
    Files& f = files();
    std::unique_lock lock(f.mu);
    if (in_environment(name)) return;
    ::setenv(name.c_str(), value.c_str(), 0);
    f.set_by_config.insert_or_assign(name, value);
}

void forget_env_files() {
    Files& f = files();
    std::unique_lock lock(f.mu);
    f.working_folder.clear();
    f.set_by_config.clear();
}

}  // namespace vorna::util
