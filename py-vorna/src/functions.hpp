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
    std::optional<std::string> user_file;  // the working folder's `.env` that named the user
};
// Arguments first, then NORDEL_USERNAME / NORDEL_PASSWORD (the .env files loaded
// first). Missing: the credentials AuthError is raised and nothing is returned.
std::optional<ResolvedCredentials> resolve_credentials(const ModuleState& st, const std::optional<std::string>& username,
                                                       const std::optional<std::string>& password);
void load_env_files();
// The platform sign-in with the interpreter lock released, `signals` asked wherever
// it waits (`interruptible`); the caller raises `signals`' exception when it has one.
Result<vornavdi::ApiClient> login_blocking(const std::string& username, const std::string& password,
                                           const std::string& base_url, SignalCheck& signals);
// login_blocking, its session then cached where the command line finds it (a failure
// to cache is ignored); one line on standard error (sys.stderr) says so when that
// takes the cache from another account's session. The interpreter lock is held. A
// sign-in that `signals` stopped is not cached.
Result<vornavdi::ApiClient> sign_in_and_cache(const ResolvedCredentials& creds, const std::string& base_url,
                                              SignalCheck& signals);

}  // namespace vorna::py
