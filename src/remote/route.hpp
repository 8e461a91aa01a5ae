// How to reach one desktop's guest through the platform's SSH bastion, and the
// cache of those routes, "routes.json" in the configuration folder: one JSON
// object from the lower-cased desktop name to the route. Every operation reads
// the file afresh and writes it whole (mode 0600, through a temporary file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/types.hpp"

namespace vorna::remote {

struct Route {
    std::string name;        // the desktop's name; the cache key is its lower case
    std::string desktop_id;
    std::string target_id;   // the bastion target id: the login user on the bastion
    std::string host;        // the bastion host
    std::uint16_t port = 443;
    std::string key;         // local private key, given to ssh with -i
    std::string os;          // "windows", "posix", or empty until probed

    // {"name", "desktop_id", "target_id", "host", "port", "key", "os"} in this order.
    Json to_json() const;
    // An object with those keys (no other key, none twice; "os" may be missing), or
    // an array of the fields in that order (the os may be left out). The texts must
    // be strings and the port an integer from 0 to 65535.
    static Result<Route> from_json(const Json& value);
};

// The cache key of a desktop name: its Unicode lower case.
std::string route_key(std::string_view name);

// The whole cache; a missing, unreadable or damaged file gives an empty object.
Json load_routes();
Status save_routes(const Json& routes);
// The cached route of a desktop name (any capitalisation). Nothing when there is
// none, when it does not read as a route, or when its login user or host is not a
// plain name (it could otherwise be read by ssh as an option).
std::optional<Route> load_route(std::string_view name);
// Writes the route under its key: an existing entry keeps its place, a new one is
// appended.
Status store_route(const Route& route);
// Removes the name's entry (the last entry takes its place); a name without an
// entry changes nothing and writes nothing.
Status forget_route(std::string_view name);

}  // namespace vorna::remote
