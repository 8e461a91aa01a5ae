// The configuration folder's caches as a later run finds them: the platform
// session ("vornavdi.json", read for the platform https://vornavdi.example), the confirmed guest credentials ("desktop-creds.json")
// and the route cache ("routes.json"). The file is written with the input, read
// back by its loader, and what the loader accepts is saved and loaded again to
// the same value (an expiry to the microsecond, as it is written). Everything
// happens in a private folder made for the run.
//
// Input: the file's name on the first line, its bytes after it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "creds_cache/creds_cache.hpp"
#include "fuzz.hpp"
#include "remote/route.hpp"
#include "types/types.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorna;

constexpr std::string_view kBaseUrl = "https://vornavdi.example";

void check_session() {
    auto loaded = creds_cache::load_session(kBaseUrl);
    if (!loaded) return;
    // A session is handed out for the user it names, and for no other platform.
    FUZZ_CHECK(creds_cache::load_session(kBaseUrl, loaded->username).has_value());
    FUZZ_CHECK(!creds_cache::load_session("https://other.example").has_value());
    FUZZ_CHECK(creds_cache::save_session(*loaded, kBaseUrl).has_value());
    auto again = creds_cache::load_session(kBaseUrl);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->token == loaded->token && again->username == loaded->username &&
               types::format_datetime(again->expires_at) == types::format_datetime(loaded->expires_at));
}

void check_confirmed() {
    const auto ids = creds_cache::load_confirmed();
    if (ids.empty()) return;
    FUZZ_CHECK(creds_cache::save_confirmed(ids).has_value());
    FUZZ_CHECK(creds_cache::load_confirmed() == ids);
    FUZZ_CHECK(creds_cache::is_confirmed(*ids.begin()));
}

void check_routes() {
    const Json routes = remote::load_routes();
    FUZZ_CHECK(routes.is_object());
    for (const auto& [key, value] : routes.items()) {
        auto route = remote::load_route(key);
        if (!route) continue;
        // A route the cache hands out is one that can be stored and found again.
        FUZZ_CHECK(remote::store_route(*route).has_value());
        auto again = remote::load_route(route->name);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->to_json() == route->to_json());
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("XDG_CONFIG_HOME", fuzz::private_home("caches").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string_view name = in.line();
    const fs::path dir = config::config_dir();
    FUZZ_CHECK(dir.string().starts_with(fuzz::private_home("caches").string()));
    std::error_code ec;
    fs::remove_all(dir, ec);

    void (*check)() = nullptr;
    if (name == "vornavdi.json") check = check_session;
    else if (name == "desktop-creds.json") check = check_confirmed;
    else if (name == "routes.json") check = check_routes;
    else return 0;
    FUZZ_CHECK(config::write_private_file(dir / std::string(name), in.rest()).has_value());
    check();
    return 0;
}
