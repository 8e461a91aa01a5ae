// session.json: the identity-provider sign-in record of the last `vorna login`.
#include "auth/idp_session.hpp"
#include "creds_cache/creds_cache.hpp"
#include "util/settings.hpp"

#include <nlohmann/json.hpp>

namespace vorna::creds_cache {

Result<fs::path> save_idp_session(const auth::IdpSession& session, std::string_view base_url) {
    Json value = session.to_json();
    value["base_url"] = settings::without_trailing_slashes(base_url);
    value["idp_origin"] = settings::idp_origin();
    return config::write_private_file(config::config_dir() / "session.json", config::to_pretty_json(value));
}

}  // namespace vorna::creds_cache
