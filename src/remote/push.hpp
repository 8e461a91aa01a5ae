// What a push reports, and the names it never sends by default.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorna::remote {

struct PushReport {
    std::string root;  // the guest folder that mirrors the local one, or the guest file
    // The files sent after a comparison, in path order; absent when nothing was
    // compared (a full push, no guest copy, a single file).
    std::optional<std::vector<std::string>> sent;
    std::vector<std::string> removed;  // guest files deleted because they are gone locally
    bool identical = false;            // the comparison found nothing to send or delete
    // Guest files whose names the listing could not give back, which a mirror can
    // neither compare nor delete; 0 without a mirror, where they play no part.
    std::size_t uncompared = 0;
};

// The 14 exclusion patterns of the push command and of the Python Remote.push,
// matched against single entry names: ".git", ".venv", "venv", "target",
// "node_modules", "__pycache__", "*.pyc", "dist", "build", ".pytest_cache",
// ".ruff_cache", ".uv-cache", "*.egg-info", ".DS_Store".
const std::vector<std::string>& default_push_excludes();

}  // namespace vorna::remote
