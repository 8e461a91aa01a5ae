// session.json: the identity-provider sign-in record of the last `vorna login`.
#include "auth/idp_session.hpp"
#include "creds_cache/creds_cache.hpp"

#include <nlohmann/json.hpp>

namespace vorna::creds_cache {

Result<fs::path> save_idp_session(const auth::IdpSession& session) {
    return write_private_file(config_dir() / "session.json", to_pretty_json(session.to_json()));
}

}  // namespace vorna::creds_cache
