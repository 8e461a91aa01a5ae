// Building API paths. Every id that goes into a path goes through `segment`, so
// that an id can never name another endpoint ("/", "?", "#", "%" and dot
// segments are escaped).
#pragma once

#include <string>
#include <string_view>

namespace vorna::vornavdi {

inline constexpr std::string_view API_PREFIX = "/api/v4";

// One path segment: RFC 3986 unreserved characters kept, every other byte as
// %XX (upper-case hex); an id of exactly "." or ".." has its dots escaped too.
std::string segment(std::string_view id);

}  // namespace vorna::vornavdi
