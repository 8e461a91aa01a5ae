// `vorna seed cidata` and `vorna seed oemdrv`: pack local seed texts into a seed
// image. Offline: no session, nothing sent.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/seed/args.hpp"
#include "cli/command_result.hpp"
#include "seed/seed.hpp"

namespace vorna::cli::seed {

CommandResult cidata(const SeedCidataArgs& args);
CommandResult oemdrv(const SeedOemdrvArgs& args);

// The whole file; "read {label} file {path}: {system text}" on failure.
Result<std::string> read_input_file(std::string_view label, const std::filesystem::path& path);

// Writes the image, then prints the first of `lines` with "{}" filled by the output
// path as typed and the rest as they stand; nothing is printed before the image is written.
CommandResult write_and_report(const vorna::seed::SeedSpec& spec, const std::filesystem::path& output,
                               std::initializer_list<std::string_view> lines);

}  // namespace vorna::cli::seed
