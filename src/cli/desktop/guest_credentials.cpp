// Guest credentials: the user name and password the bastion logs into a guest with,
// read from the desktop's definition, confirmed by the user once per desktop, and
// written (which needs the desktop stopped, then started again).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/desktop/desktop.hpp"
#include "cli/desktop/start_wait.hpp"
#include "creds_cache/creds_cache.hpp"

namespace vorna::cli::desktop {

namespace {

// The definition's "guest_properties" when it is a non-empty object; else the
// properties a new desktop gets.
Json guest_properties_of(const Json& info) {
    // An empty object is treated like a missing one: {"guest_properties": {}} gives the defaults.
    // The result is a copy, which guest_credentials_edit may change without touching the caller's
    // JSON.
    if (info.is_object()) {
        auto it = info.find("guest_properties");
        if (it != info.end() && it->is_object() && !it->empty()) return *it;
    }
    return vornavdi::default_guest_properties();
}

// Gives the fallback when the object isn't one, the member is missing, it isn't text, or the text
// is empty, so malformed data in a definition never raises an error here.
std::string nonempty_text(const Json& object, const char* name, std::string fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(name);
    // The type test has to stand before get_ref, which throws when the value isn't a string.
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
    return it->get<std::string>();
}

// Without a "credentials" member both fields take their fallbacks, the user name being "user". The
// shared empty object is static so that the reference has something lasting to bind to.
GuestCredentials credentials_of(const Json& properties) {
    static const Json none = Json::object();
    auto it = properties.find("credentials");
    const Json& creds = it == properties.end() ? none : *it;
    return {nonempty_text(creds, "username", "user"), nonempty_text(creds, "password", "")};
}

}  // namespace

// The whole set of guest properties goes into the edit, not just the changed part, so the other
// settings are sent back with it. The "credentials" object itself is built anew, and any member it
// had besides these two is dropped.
Json guest_credentials_edit(const Json& info, std::string_view username, std::string_view password) {
    Json properties = guest_properties_of(info);
    Json credentials = Json::object();
    credentials["username"] = std::string(username);
    credentials["password"] = std::string(password);
    properties["credentials"] = std::move(credentials);  // replaced in place when present
    Json body = Json::object();
    body["guest_properties"] = std::move(properties);
    return body;
}

// Asks the platform on each call and keeps nothing, so the answer reflects the definition at that
// moment.
Result<GuestCredentials> read_guest_credentials(session::CliSession& s, const Desktop& desktop) {
    auto info = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_domain_info(desktop.id); });
    if (!info) return fail(std::move(info.error()));
    return credentials_of(guest_properties_of(*info));
}

Result<std::optional<GuestCredentials>> confirm_guest_credentials(session::CliSession& s, const Desktop& desktop,
                                                                  const std::optional<std::string>& user,
                                                                  const std::optional<std::string>& password) {
    using Decision = std::optional<GuestCredentials>;
    // A password on the command line settles the matter without a question or a look at the
    // confirmation cache. If no user came with it, the stored user name is read to complete the
    // pair.
    if (password) {
        if (user) return Decision(GuestCredentials{*user, *password});
        auto current = read_guest_credentials(s, desktop);
        if (!current) return fail(std::move(current.error()));
        return Decision(GuestCredentials{current->username, *password});
    }
    // A desktop already confirmed costs no request and no question. The mark is only read here;
    // agreeing below doesn't set it.
    if (creds_cache::is_confirmed(desktop.id)) return Decision();

    auto current = read_guest_credentials(s, desktop);
    if (!current) return fail(std::move(current.error()));
    ui::print_line(fmt::format("Guest credentials for '{}':", ui::one_line(desktop.name)));
    ui::print_line(fmt::format("  user:     {}", ui::one_line(current->username)));
    ui::print_line(fmt::format("  password: {}", creds_cache::mask_secret(current->password)));
    // An empty decision means that the stored pair stays, so there is nothing to write and no
    // reason to stop the desktop.
    if (ui::confirm("Use these credentials?", true)) return Decision();

    // A user given on the command line takes the place of the stored name in the prompt.
    auto username = ui::prompt_text("New username", user ? *user : current->username);
    if (!username) return fail(std::move(username.error()));
    auto new_password = ui::prompt_password("New password: ");
    if (!new_password) return fail(std::move(new_password.error()));
    return Decision(GuestCredentials{std::move(*username), std::move(*new_password)});
}

// The steps run as stop, write, start, and the first failure ends the function without undoing the
// earlier ones: if the write fails after a stop, the desktop stays stopped. The limit applies to
// each wait, so a timeout of 120 allows up to 240 seconds of waiting in all.
Status set_guest_credentials(session::CliSession& s, const Desktop& desktop, std::string_view username,
                             std::string_view password, double timeout_seconds) {
    const std::string& name = desktop.name;
    // Judged by the state in the record passed in, which isn't fetched again. A desktop that isn't
    // running goes straight to the write.
    if (is_running(desktop.state)) {
        ui::Spinner spinner(fmt::format("Stopping {} to update guest credentials...", name));
        auto stopped =
            s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.stop_desktop(desktop.id, false); });
        if (!stopped) {
            ui::fail(spinner, fmt::format("Failed to stop {}", name));
            return fail(std::move(stopped.error()));
        }
        ui::succeed(spinner, fmt::format("Stop request sent for {}", name));
        // The successful call above means only that the stop was requested. The write has to wait
        // until the desktop really is Stopped.
        auto waited = wait_for_state(s, desktop.id, name, "Stopped", timeout_seconds);
        if (!waited) return fail(std::move(waited.error()));
    }

    {
        // The block ends this spinner's life before the one for the start is created.
        ui::Spinner spinner(fmt::format("Updating guest credentials for {}...", name));
        // Read again just before the write, so the edit is built on the current guest properties
        // and not on an earlier copy.
        auto info = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.get_domain_info(desktop.id); });
        if (!info) {
            ui::fail(spinner, "Failed to fetch domain info");
            return fail(std::move(info.error()));
        }
        const Json body = guest_credentials_edit(*info, username, password);
        auto written =
            s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.update_desktop_config(desktop.id, body); });
        if (!written) {
            ui::fail(spinner, "Failed to update credentials");
            const Error& e = written.error();
            // The extra line explains a refusal for lack of rights; the original error is still
            // returned to the caller.
            if (e.is(Error::Kind::Http) && e.status() == 403) {
                ui::eprint_line("Access denied: your VornaVDI role can't edit this desktop.");
            }
            return fail(std::move(written.error()));
        }
        ui::succeed(spinner, fmt::format("Guest credentials updated for {}", name));
    }

    ui::Spinner spinner(fmt::format("Starting {}...", name));
    auto started = s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.start_desktop(desktop.id); });
    if (!started) {
        // Gets its own wording because a repeated start would not help without a booking. The new
        // credentials are already written at this point.
        if (started.error().is(Error::Kind::BookingRequired)) {
            ui::fail(spinner, fmt::format("Cannot start {}: booking required", name));
            return fail(Error::other(fmt::format("Cannot start {}: a booking is required.", ui::one_line(name))));
        }
        ui::fail(spinner, fmt::format("Failed to start {}", name));
        return fail(std::move(started.error()));
    }
    ui::succeed(spinner, fmt::format("Start request sent for {}", name));
    // Success is reported only once the desktop has reached Started, not when the start request is
    // accepted.
    auto waited = wait_for_state(s, desktop.id, name, "Started", timeout_seconds);
    if (!waited) return fail(std::move(waited.error()));
    return {};
}

}  // namespace vorna::cli::desktop
