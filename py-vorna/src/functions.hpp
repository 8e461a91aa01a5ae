// The module functions, and the sign-in helpers the Client's re-login shares.
#pragma once

#include <optional>
#include <string>

#include "py.hpp"
#include "state.hpp"
#include "types/types.hpp"
#include "vornavdi/client.hpp"

namespace vorna::py {

extern PyMethodDef module_functions[];

struct ResolvedCredentials {
    std::string username;  // normalised
    std::string password;
};
// Arguments first, then NORDEL_USERNAME / NORDEL_PASSWORD (the .env files loaded
// first). Missing: the credentials AuthError is raised and nothing is returned.
std::optional<ResolvedCredentials> resolve_credentials(const ModuleState& st, const std::optional<std::string>& username,
                                                       const std::optional<std::string>& password);
void load_env_files();
// The platform sign-in with the interpreter lock released.
Result<vornavdi::ApiClient> login_blocking(const std::string& username, const std::string& password,
                                           const std::string& base_url);

}  // namespace vorna::py
