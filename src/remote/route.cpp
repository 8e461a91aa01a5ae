/*
 * Turns routes into JSON and back, and keeps them in a cache file that is read afresh for each
 * lookup or change. Storing and forgetting both load the whole object, change one entry in memory
 * and write everything back. The text is parsed once for its values and scanned again for member
 * names given twice; a lookup returns a route only when that scan, the field checks and the check
 * of the ssh names have all passed.
 */
#include "remote/route.hpp"

#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/json.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::remote {

namespace {

constexpr const char* kRoutesFile = "routes.json";
// The position in this list is the field's number: set_field's targets and its port case (index 4)
// follow it, and an array route is read in this order. "os" stays last because from_json's search
// for missing fields stops one short of the end.
constexpr std::string_view kFields[] = {"name", "desktop_id", "target_id", "host", "port", "key", "os"};

std::filesystem::path routes_path() { return config::config_dir() / kRoutesFile; }

Error missing(std::string_view field) { return Error::other(fmt::format("missing field `{}`", field)); }
Error invalid(std::string_view field, std::string_view expected) {
    return Error::other(fmt::format("invalid type for `{}`: expected {}", field, expected));
}

Result<std::string> text_field(const Json& value, std::string_view field) {
    if (!value.is_string()) return fail(invalid(field, "a string"));
    return value.get<std::string>();
}

// Takes whole numbers only: 443.0 is a float to the parser and is refused. The unsigned case comes
// first because is_number_integer is true for unsigned values too, and a huge one would not fit
// int64_t. 65535 passes; 65536 and -1 reach the error.
Result<std::uint16_t> port_field(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= 65535) return static_cast<std::uint16_t>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    }
    return fail(invalid("port", "an integer from 0 to 65535"));
}

// Fills one field of the route from its JSON value.
Status set_field(Route& r, std::size_t index, const Json& value) {
    if (index == 4) {
        auto port = port_field(value);
        if (!port) return fail(port.error());
        r.port = *port;
        return {};
    }
    auto text = text_field(value, kFields[index]);
    if (!text) return fail(text.error());
    // The null entry keeps the numbering in step with kFields; the port has returned above, so it
    // is never dereferenced.
    std::string* targets[] = {&r.name, &r.desktop_id, &r.target_id, &r.host, nullptr, &r.key, &r.os};
    *targets[index] = std::move(*text);
    return {};
}

// The cache keys of the file whose route objects name a member twice (a JSON
// object read into memory keeps only one of them, so this is read from the text).
class DuplicateScan : public nlohmann::json_sax<Json> {
public:
    std::set<std::string> flagged;

    bool start_object(std::size_t) override {
        // One set of names per open container, so the stack's size is the depth: 1 inside the
        // file's object, 2 inside a route object.
        seen_.emplace_back();
        return seen_.size() <= kMaxDepth;
    }
    bool end_object() override {
        seen_.pop_back();
        return true;
    }
    bool key(string_t& k) override {
        if (seen_.size() == 1) entry_ = k;
        // Only names repeated directly in a route object are flagged, under the cache key last
        // seen at depth 1. For {"a": {"os": "", "os": ""}}, "a" becomes entry_, the second "os"
        // fails to insert at depth 2, and "a" is flagged.
        if (!seen_.back().insert(k).second && seen_.size() == 2) flagged.insert(entry_);
        return true;
    }
    bool start_array(std::size_t) override {
        // Arrays push a set that stays empty; without it, an object inside an array would be
        // counted one level too high and taken for a route object.
        seen_.emplace_back();
        return seen_.size() <= kMaxDepth;
    }
    bool end_array() override {
        seen_.pop_back();
        return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr std::size_t kMaxDepth = 256;
    std::vector<std::set<std::string>> seen_;
    std::string entry_;
};

struct LoadedRoutes {
    Json routes = Json::object();
    std::set<std::string> duplicated;  // keys whose route object names a member twice
};

LoadedRoutes load_with_duplicates() {
    LoadedRoutes loaded;
    auto text = config::read_private_file(routes_path());  // a cache only the user wrote
    if (!text) return loaded;
    auto value = util::parse_json(*text);
    // The scan below takes depth 1 to be the cache object itself, so anything but an object leaves
    // here, with an empty cache.
    if (!value || !value->is_object()) return loaded;
    loaded.routes = std::move(*value);
    DuplicateScan scan;
    Json::sax_parse(*text, &scan);
    loaded.duplicated = std::move(scan.flagged);
    return loaded;
}

}  // namespace

Json Route::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["desktop_id"] = desktop_id;
    j["target_id"] = target_id;
    j["host"] = host;
    j["port"] = port;
    j["key"] = key;
    j["os"] = os;
    return j;
}

Result<Route> Route::from_json(const Json& value) {
    Route r;
    if (value.is_array()) {
        if (value.size() < 6 || value.size() > 7) {
            return fail(Error::other(fmt::format("invalid length {}, expected 6 or 7 fields", value.size())));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto ok = set_field(r, i, value[i]); !ok) return fail(ok.error());
        }
        return r;
    }
    if (!value.is_object()) return fail(Error::other("invalid type: expected a route object"));
    for (const auto& [k, v] : value.items()) {
        std::size_t index = std::size(kFields);
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            if (k == kFields[i]) index = i;
        }
        if (index == std::size(kFields)) return fail(Error::other(fmt::format("unknown field `{}`", k)));
        if (auto ok = set_field(r, index, v); !ok) return fail(ok.error());
    }
    // Runs over the first six fields, so a route without "os" is read with it empty, which
    // is_windows takes as not yet probed.
    for (std::size_t i = 0; i + 1 < std::size(kFields); ++i) {
        if (!value.contains(kFields[i])) return fail(missing(kFields[i]));
    }
    return r;
}

std::string route_key(std::string_view name) { return vornavdi::lower_key(name); }

Json load_routes() { return load_with_duplicates().routes; }

Status save_routes(const Json& routes) {
    auto written = config::write_private_file(routes_path(), config::to_pretty_json(routes));
    if (!written) return fail(std::move(written.error()));
    return {};
}

std::optional<Route> load_route(std::string_view name) {
    const auto loaded = load_with_duplicates();
    const std::string key = route_key(name);
    const auto it = loaded.routes.find(key);
    // The array form that from_json accepts is refused here: a cache entry must be an object. An
    // entry with a repeated name is refused too, since the parsed tree shows just one of its
    // values.
    if (it == loaded.routes.end() || !it->is_object() || loaded.duplicated.contains(key)) return std::nullopt;
    auto route = Route::from_json(*it);
    if (!route) return std::nullopt;
    // The login user and the host end up in ssh's argument list.
    if (!vornavdi::plain_ssh_name(route->target_id) || !vornavdi::plain_ssh_name(route->host)) return std::nullopt;
    return std::move(*route);
}

Status store_route(const Route& route) {
    Json routes = load_routes();
    routes[route_key(route.name)] = route.to_json();  // in place when present, else appended
    return save_routes(routes);
}

Status forget_route(std::string_view name) {
    Json routes = load_routes();
    const std::string key = route_key(name);
    auto it = routes.find(key);
    if (it == routes.end()) return {};
    // The last entry moves into the removed one's place.
    Json reordered = Json::object();
    const std::string last = std::prev(routes.end()).key();
    // Removing "b" from a, b, c, d gives a, d, c: "d" is written when "b" is reached and skipped
    // at its own turn. When the removed entry is itself the last, nothing moves.
    for (auto e = routes.begin(); e != routes.end(); ++e) {
        if (e.key() == last && last != key) continue;
        if (e.key() == key) {
            if (last != key) reordered[last] = routes[last];
            continue;
        }
        reordered[e.key()] = e.value();
    }
    return save_routes(reordered);
}

}  // namespace vorna::remote
