#include "util/settings.hpp"

#include <charconv>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/fork.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace vorna::settings {

namespace {

struct Values {
    std::string base_url, idp_origin, email_domain, claims_prefix, guest_password, carrier_base, guest_setup_url,
        ubuntu_mirror, fedora_index, wireguard_url, package_manager_url;
    std::optional<std::string> ca_bundle;
    std::chrono::milliseconds signin_pause{VORNA_DEFAULT_SIGNIN_PAUSE_MS};
};

std::string pick(const char* name, const char* fallback) { return util::env_text(name).value_or(fallback); }

// A whole number of milliseconds from 0 to kMaxSigninPauseMs, digits only.
std::optional<std::chrono::milliseconds> milliseconds_from(std::string_view text) {
    long long ms = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || ms > kMaxSigninPauseMs) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

Values read_all() {
    Values v;
    v.base_url = pick("VORNA_BASE_URL", VORNA_DEFAULT_BASE_URL);
    v.idp_origin = std::string(without_trailing_slashes(pick("VORNA_IDP_ORIGIN", VORNA_DEFAULT_IDP_ORIGIN)));
    v.email_domain = pick("VORNA_EMAIL_DOMAIN", VORNA_DEFAULT_EMAIL_DOMAIN);
    v.claims_prefix = pick("VORNA_CLAIMS_PREFIX", VORNA_DEFAULT_CLAIMS_PREFIX);
    v.guest_password = pick("VORNA_GUEST_PASSWORD", VORNA_DEFAULT_GUEST_PASSWORD);
    // Set even to nothing, the variable is what the user chose; its check belongs
    // to the command that uses it, which refuses anything but an https URL.
    if (auto c = util::own_variable("VORNA_CARRIER_BASE")) {
        v.carrier_base = std::move(*c);
    } else {
        v.carrier_base = "https://" + util::url_host(v.base_url) + "/seed/import/";
    }
    v.guest_setup_url =
        std::string(without_trailing_slashes(pick("VORNA_GUEST_SETUP_URL", VORNA_DEFAULT_GUEST_SETUP_URL)));
    v.ubuntu_mirror = pick("VORNA_UBUNTU_MIRROR", VORNA_DEFAULT_UBUNTU_MIRROR);
    v.fedora_index = pick("VORNA_FEDORA_INDEX", VORNA_DEFAULT_FEDORA_INDEX);
    v.wireguard_url = pick("VORNA_WIREGUARD_URL", VORNA_DEFAULT_WIREGUARD_URL);
    v.package_manager_url = pick("VORNA_PACKAGE_MANAGER_URL", VORNA_DEFAULT_PACKAGE_MANAGER_URL);
    v.ca_bundle = util::env_text("VORNA_CA_BUNDLE");
    if (auto pause = util::env_text("VORNA_SIGNIN_PAUSE_MS")) {
        if (auto ms = milliseconds_from(*pause)) {
            v.signin_pause = *ms;
        } else {
            log::warn("vorna.settings",
                      "VORNA_SIGNIN_PAUSE_MS is not a whole number of milliseconds from 0 to {}; the pause before "
                      "each sign-in request stays {} ms",
                      kMaxSigninPauseMs, v.signin_pause.count());
        }
    }
    return v;
}

struct Cache {
    std::mutex mu;
    // The values as read last; a caller keeps the snapshot it got for as long as it
    // reads from it, so a reading afresh (reload) never changes a value under its feet.
    std::shared_ptr<const Values> values;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: a daemon thread may read a setting while the process ends
    return *c;
}

// Read under the lock: a fork waits until no thread is reading them.
const bool g_fork_hooks = (util::on_fork(util::ForkStep::Settings, {[] { cache().mu.lock(); },
                                                                    [] { cache().mu.unlock(); },
                                                                    [] { new (&cache().mu) std::mutex; }}),
                           true);

std::shared_ptr<const Values> values() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (!c.values) c.values = std::make_shared<const Values>(read_all());
    return c.values;
}

}  // namespace

std::string base_url() { return values()->base_url; }
std::string idp_origin() { return values()->idp_origin; }
std::string email_domain() { return values()->email_domain; }
std::string claims_prefix() { return values()->claims_prefix; }
std::string guest_password() { return values()->guest_password; }
std::string carrier_base() { return values()->carrier_base; }
std::string guest_setup_url() { return values()->guest_setup_url; }
std::string ubuntu_mirror() { return values()->ubuntu_mirror; }
std::string fedora_index() { return values()->fedora_index; }
std::string wireguard_download_url() { return values()->wireguard_url; }
std::string package_manager_url() { return values()->package_manager_url; }
std::optional<std::string> ca_bundle() { return values()->ca_bundle; }
std::chrono::milliseconds signin_pause() { return values()->signin_pause; }

bool only_from_trusted_sources(std::string_view variable) {
    static constexpr std::string_view kNames[] = {
        // Settings that name a server, or the roots trusted for one.
        "VORNA_BASE_URL", "VORNA_IDP_ORIGIN", "VORNA_CA_BUNDLE", "VORNA_EMAIL_DOMAIN", "VORNA_CARRIER_BASE",
        "VORNA_GUEST_SETUP_URL", "VORNA_UBUNTU_MIRROR", "VORNA_FEDORA_INDEX", "VORNA_WIREGUARD_URL",
        "VORNA_PACKAGE_MANAGER_URL",
        // How fast a sign-in goes at the identity provider: a file that came with a
        // cloned repository must not make it hammer the sign-in pages.
        "VORNA_SIGNIN_PAUSE_MS",
    };
    for (std::string_view name : kNames) {
        if (variable == name) return true;
    }
    return false;
}

bool held_from_children(std::string_view variable) {
    return variable == "VORNA_API_KEY" || variable == "NORDEL_PASSWORD" || variable == "VORNA_GUEST_PASSWORD";
}

std::string_view without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    return !util::url_host(url).empty();
}

std::optional<std::string> https_problem(std::string_view what, std::string_view url) {
    if (is_https_url(url)) return std::nullopt;
    return fmt::format("{} must be an https:// URL (got '{}')", what, util::shown_text(log::redact_url(url)));
}

std::optional<std::string> server_url_problem() {
    if (auto problem = https_problem("VORNA_BASE_URL", base_url())) return problem;
    return https_problem("VORNA_IDP_ORIGIN", idp_origin());
}

void reload() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    c.values.reset();
}

}  // namespace vorna::settings
