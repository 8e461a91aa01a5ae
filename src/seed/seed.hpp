// Seed images: small ISO 9660 images that an installer finds by their volume label.
// A cidata seed ("CIDATA") carries cloud-init's `user-data` and `meta-data`; an
// oemdrv seed ("OEMDRV") carries the kickstart `ks.cfg`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/types.hpp"

namespace vorna::seed {

enum class SeedKind { Cidata, Oemdrv };

std::string_view display(SeedKind kind);    // "cidata", "oemdrv"
std::string_view volume_id(SeedKind kind);  // "CIDATA", "OEMDRV"

struct SeedSpec {
    SeedKind kind = SeedKind::Cidata;
    std::vector<std::pair<std::string, std::string>> files;  // (name, content bytes), in insertion order

    // A name already present takes the new content and keeps its place.
    SeedSpec& add_file(std::string_view name, std::string content);
};

// The required files, simple non-hidden names, and no two names sharing an
// identifier, either ours or the 8.3 one the image writer gives in the primary tree.
Status validate(const SeedSpec& spec);

// "/STEM.EXT;1": upper-cased letters, digits and "_" of the stem (at most 8, "FILE"
// when none) and of the extension (at most 3).
std::string iso_identifier(std::string_view name);

// The 8.3 identifier with ";1" that the image writer puts in the primary tree.
std::string primary_identifier(std::string_view name);

// Writes the image: the files in the root, in byte order of their names, with Rock
// Ridge and Joliet names, no boot record. Missing parent folders are created (and
// those made go again when the image cannot be written). The output is opened as
// `util::LocalOutput` opens it: a descriptor of the process, named by any path, is
// written through as it stands; a device or a pipe is written into, and its write
// errors are the result; a regular file, or a new one, is written whole beside it
// (beside what a link of the user's leads to) under a temporary name and renamed
// over it once complete, so a failure never harms a previous file there; a link,
// file or FIFO that another user made in a folder others can write is refused as
// LocalOutput says. Returns the path as given.
Result<std::filesystem::path> write_seed_iso(const SeedSpec& spec, const std::filesystem::path& output);

}  // namespace vorna::seed
