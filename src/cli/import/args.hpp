// The argument record of `import`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/record.hpp"

namespace vorna::cli {

struct ImportArgs {
    std::string name;                      // NAME
    std::string image;                     // --image URL (required)
    std::int64_t disk_gb = 40;             // --disk-gb
    std::int64_t memory_gb = 4;            // --memory-gb
    std::int64_t vcpus = 2;                // --vcpus
    std::string bus = "virtio";            // --bus: "virtio" or "sata"
    std::optional<std::string> user;       // --user (requires --password)
    std::optional<std::string> password;   // --password (requires --user)
    std::optional<std::string> template_;  // --template NAME
    double timeout = 3600;                 // --timeout, seconds
    bool keep_media = false;               // --keep-media
    VORNA_CLI_COMMAND(ImportArgs, "import");
};

}  // namespace vorna::cli
