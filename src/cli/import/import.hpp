// `vorna import`: the seed URL of an image, the carrier ISO, and the command body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/import/args.hpp"
#include "cli/command_result.hpp"
#include "types/types.hpp"

namespace vorna::cli::import_ {

// The seed URL of the image: the base, the URL-safe unpadded base64 of the image
// URL, and ".iso"; or why the image URL is refused (not https, over 2048 bytes, or
// not percent-encoded).
std::expected<std::string, std::string> check_image_url(std::string_view base, std::string_view image_url);

// A downloaded Ubuntu live-server installer of 24.04 or later in the library
// ("ubuntu-{version}-live-server-amd64.iso"), and its release ("24.4" for 24.04).
struct Carrier {
    Media media;
    std::string release;
};
// The newest carrier; of equal versions the last in the list.
std::optional<Carrier> pick_carrier_iso(const std::vector<Media>& media);

// The seed service base: VORNA_CARRIER_BASE as set, else the built-in one; it must
// be an https URL.
Result<std::string> seed_service_base();

CommandResult run(const ImportArgs& args);

}  // namespace vorna::cli::import_
