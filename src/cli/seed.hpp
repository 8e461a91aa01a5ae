// `vorna seed cidata` and `vorna seed oemdrv`: pack local seed texts into a seed
// image. Offline: no session, nothing sent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "cli/command_result.hpp"

namespace vorna::cli::seed {

CommandResult cidata(const SeedCidataArgs& args);
CommandResult oemdrv(const SeedOemdrvArgs& args);

// The whole file; "read {label} file {path}: {system text}" on failure.
Result<std::string> read_input_file(std::string_view label, const std::filesystem::path& path);

}  // namespace vorna::cli::seed
