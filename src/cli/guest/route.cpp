// The route to a desktop's guest: taken from the route cache, or made afresh by
// arming the desktop's bastion with the user's key.
#include <cmath>

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/grammar/options.hpp"
#include "cli/guest/guest.hpp"
#include "cli/resolve/resolve.hpp"
#include "remote/quote.hpp"
#include "util/unicode.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::cli::guest {

std::expected<remote::Route, CommandResult> route_for(std::string_view name,
                                                      const std::optional<std::filesystem::path>& identity,
                                                      bool fresh) {
    if (!fresh) {
        if (auto cached = remote::load_route(name)) {
            // A key file that would hold ssh never reaches it; what else ssh makes of
            // the key, the command reads from ssh's own words afterwards.
            if (auto refused = bastion::refuse_unusable_key(cached->key, name, bastion::KeyCheck::Holding)) {
                return std::unexpected(*refused);
            }
            return std::move(*cached);
        }
    }
    auto s = session::bootstrap();
    if (!s) return std::unexpected(s.error());
    auto desktop = resolve::desktop_with_spinner(*s, name);
    if (!desktop) return std::unexpected(desktop.error());
    auto key = bastion::usable_identity(identity, name);
    if (!key) return std::unexpected(std::move(key.error()));
    auto route = fresh_route(*s, *desktop, *key, name);
    if (!route) return std::unexpected(route.error());
    return std::move(*route);
}

Result<std::string> route_key(const std::filesystem::path& key) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(key, ec);
    if (ec) return fail(Error::from_io_error(ec));
    if (!util::valid_utf8(absolute.native())) {
        return fail(Error::other(fmt::format(
            "The path of the SSH key {} is not UTF-8 text, which the route cache cannot keep; use a key at a path "
            "that is (-i <key>).",
            util::shown_path(absolute.native()))));
    }
    return absolute.native();
}

Result<remote::Route> route_through(session::CliSession& s, const Desktop& desktop, const BastionTarget& target,
                                    std::string key) {
    auto client = s.client();
    if (!client) return fail(std::move(client.error()));
    std::string host = vornavdi::bastion_host(**client);
    // The login user and the host become arguments of ssh: only plain names pass.
    if (auto ok = vornavdi::check_ssh_destination(target.id, host, desktop.id); !ok) return fail(ok.error());
    return remote::Route{desktop.name, desktop.id, target.id, std::move(host), kBastionPort, std::move(key), {}};
}

Result<remote::Route> fresh_route(session::CliSession& s, const Desktop& desktop, const std::filesystem::path& key,
                                  std::string_view typed_name) {
    // Checked before the bastion is armed: a key that no route can keep changes nothing.
    auto kept_key = route_key(key);
    if (!kept_key) return fail(kept_key.error());
    auto target = bastion::arm(s, desktop, key);
    if (!target) return fail(std::move(target.error()));
    auto made = route_through(s, desktop, *target, std::move(*kept_key));
    if (!made) return fail(std::move(made.error()));
    remote::Route route = std::move(*made);
    if (auto cached = remote::load_route(desktop.name); cached && cached->desktop_id == desktop.id) {
        route.os = cached->os;
    }
    if (auto stored = remote::store_route(route); !stored) return fail(stored.error());
    if (vornavdi::lower_key(typed_name) != vornavdi::lower_key(desktop.name)) {
        remote::Route copy = route;
        copy.name = std::string(typed_name);
        if (auto stored = remote::store_route(copy); !stored) return fail(stored.error());
    }
    return route;
}

remote::RemoteSession session_for(remote::Route route) { return remote::RemoteSession::system(std::move(route)); }

std::string seconds_text(double seconds) {
    if (std::trunc(seconds) == seconds && std::fabs(seconds) < 1e16) {
        return fmt::format("{}", static_cast<long long>(seconds));
    }
    return grammar::real_text(seconds);
}

}  // namespace vorna::cli::guest
