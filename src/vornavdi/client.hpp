// The platform's REST API client: one blocking JSON request per call, over a
// replaceable transport, with the platform's refusals turned into `Error`s.
// Endpoint operations are members of `ApiClient`, one source file per family
// (desktops.cpp, ...); they build a path with the helpers of paths.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/transport.hpp"
#include "types/types.hpp"
#include "util/stop.hpp"

namespace vorna::vornavdi {

class WaitClock;  // waits.hpp
struct FromMediaRequest;

// The media library as its sources gave it. A source the deployment does not have
// (it answers 404) takes nothing away; one that failed otherwise, a passing server
// error or a refusal, leaves the list without what it holds, and `missing` says why.
// Such a list may be shown as it is, but it is no answer to whether a media exists.
struct MediaLibrary {
    std::vector<Media> media;
    std::optional<Error> missing;
};

// The library for a decision on what is not in it: its media when no source is
// missing, else the missing source's error (as for a failed fetch).
Result<std::vector<Media>> whole_media(Result<MediaLibrary> library);

// The platform's default base URL (a setting: VORNA_BASE_URL or the built-in one).
std::string DEFAULT_BASE_URL();

// The transport is the http layer's; the platform client names it as its own.
using http::TransportResponse;
using http::Header;
using http::HttpTransport;
using http::BlockingTransport;

class ApiClient {
public:
    // The libcurl transport around session and base URL (which must be https).
    static Result<ApiClient> make(Session session, std::string_view base_url);
    static ApiClient from_parts(Session session, std::string_view base_url, std::unique_ptr<HttpTransport> transport);
    // The session alone; the rest of the client is released.
    static Session into_session(ApiClient client) { return std::move(client.session_); }

    ApiClient(ApiClient&&) noexcept = default;
    ApiClient& operator=(ApiClient&&) noexcept = default;

    const Session& session() const { return session_; }
    const std::string& base_url() const { return base_url_; }
    // Replaces the session (a re-login), keeping base URL and transport.
    void set_session(Session session) { session_ = std::move(session); }

    // One JSON request to base_url + path. JSON null for 204 and blank bodies.
    Result<Json> request(std::string_view method, std::string_view path, const Json* body = nullptr) const;

    // ---- desktops -------------------------------------------------------------
    Result<std::vector<Desktop>> get_desktops(const std::optional<std::string>& name = std::nullopt) const;
    Result<std::string> start_desktop(std::string_view desktop_id) const;
    Result<std::string> stop_desktop(std::string_view desktop_id, bool force) const;
    Status delete_desktop(std::string_view desktop_id) const;
    Status delete_desktop_permanent(std::string_view desktop_id) const;
    Result<Json> get_domain_info(std::string_view desktop_id) const;
    Result<Json> get_template_details(std::string_view template_id) const;
    // Fills vcpus and memory_mb from the desktops' templates; never fails.
    void get_template_hardware(std::vector<Desktop>& desktops) const;

    // ---- templates (templates.cpp) ---------------------------------------------
    // Sorted by lower-cased name; with a non-empty category only that category's.
    Result<std::vector<Template>> get_templates(const std::optional<std::string>& category_id = std::nullopt) const;
    // The new template's id.
    Result<std::string> promote_to_template(std::string_view desktop_id, std::string_view name,
                                            const std::optional<std::string>& description, bool enabled) const;
    Status delete_template(std::string_view template_id) const;

    // ---- media (media.cpp) -----------------------------------------------------
    // The user's own media and those shared with them, each id once (own first),
    // sorted by lower-cased name; a source that failed leaves its mark (MediaLibrary).
    Result<MediaLibrary> get_media() const;
    // Searches the whole library: a source that is missing from it fails the search.
    Result<std::optional<Media>> find_media_by_name(std::string_view name) const;
    // Asks the platform to download an ISO; returns once the request is accepted.
    Status add_media_from_url(std::string_view name, std::string_view url,
                              const std::optional<std::string>& description) const;
    Status delete_media(std::string_view media_id) const;
    Result<std::vector<InstallProfile>> get_media_installs() const;
    Result<std::vector<ReadyStorage>> get_ready_storage() const;

    // ---- waits (waits.cpp) -------------------------------------------------------
    // Timeouts and poll intervals are seconds; a timeout of 0 polls once.
    using StateObserver = std::function<void(const std::string&)>;
    using MediaObserver = std::function<void(const Media&)>;
    // The state reached ("WaitingIP" counts as "Started"). A stop check is asked
    // between polls (at least every util::kStopCheckInterval); when it says stop,
    // the wait ends with `wait_stopped()`.
    Result<std::string> wait_desktop(std::string_view desktop_id, std::string_view state, double timeout, double poll,
                                     const StateObserver& observer = {}, const util::StopCheck& stop = {}) const;
    Result<Media> wait_for_media_downloaded(std::string_view media_id, const MediaObserver& observer, double timeout,
                                            double poll, const util::StopCheck& stop = {}) const;
    // The clock and sleeps of the waits (the steady clock unless replaced).
    void set_wait_clock(std::shared_ptr<WaitClock> clock) { clock_ = std::move(clock); }
    WaitClock& wait_clock() const;

    // ---- desktops from media (from_media.cpp) -----------------------------------------
    // With a seed image, also waits for the new desktop to stop and mounts both images.
    Result<Desktop> create_desktop_from_media(const FromMediaRequest& request) const;
    // With a seed image the creation is several requests: the creating POST, then
    // a wait, a media lookup and an edit. `created` holds the desktop once the POST
    // has succeeded; run again with the same slot (after a sign-in, say), the
    // operation goes on after the POST instead of creating a second desktop.
    Result<Desktop> create_desktop_from_media(const FromMediaRequest& request, std::optional<Desktop>& created) const;

    // ---- desktop definition editing (definition.cpp) --------------------------
    // Reads the current definition, reduces it to the edit body, merges `partial`
    // over it one level deep and sends the whole body.
    Status update_desktop_config(std::string_view desktop_id, const Json& partial) const;
    // Boot from the disk with no ISO or floppy attached.
    Status detach_media_from_desktop(std::string_view desktop_id) const;
    // The desktop's vGPU profile ids; none sends "vgpus": null.
    Status update_desktop_reservables(std::string_view desktop_id,
                                      const std::optional<std::vector<std::string>>& vgpus) const;

    // ---- desktop creation (create.cpp) ----------------------------------------
    // A desktop from a template, with the template's guest properties when it has
    // any and the fixed starting hardware.
    Result<Desktop> create_desktop(std::string_view template_id, std::string_view name,
                                   const std::optional<std::string>& description) const;

    // ---- bastion, viewer and VPN (bastion.cpp) --------------------------------
    Result<BastionTarget> get_bastion(std::string_view desktop_id) const;
    // Writes the SSH part and the HTTP switch; keys, when not given, and every
    // other value are resent as the platform reported them.
    Result<BastionTarget> set_bastion(std::string_view desktop_id, bool ssh_enabled, std::int64_t ssh_port,
                                      std::optional<std::vector<std::string>> authorized_keys,
                                      bool http_enabled) const;
    // Appends the trimmed key unless the bastion already holds it.
    Result<BastionTarget> add_ssh_key(std::string_view desktop_id, std::string_view public_key) const;
    // The system ssh's argument vector into the target's guest through the
    // bastion. The host key is recorded on first use and checked afterwards; a
    // target id or host that is not a plain name is refused (it would become an
    // ssh argument).
    Result<std::vector<std::string>> ssh_command(const BastionTarget& target) const;
    // The SPICE connection file, escapes undone and the CA put back on one line.
    Result<std::string> get_spice_file(std::string_view desktop_id) const;
    Result<VpnConfig> get_vpn_config() const;

    // ---- bookings and API keys (account.cpp) ----------------------------------
    // Books the desktop from now for `length`; the booking id, possibly empty.
    Result<std::string> book_desktop_now(std::string_view desktop_id, std::chrono::seconds length) const;
    // The same with "now" given by the caller.
    Result<std::string> book_desktop_at(std::string_view desktop_id, std::chrono::seconds length,
                                        DateTime now) const;
    Result<std::string> generate_api_key(std::uint32_t minutes) const;
    Result<ApiKeyStatus> get_api_key_status() const;
    Status expire_api_key() const;
    // What the account may put on a desktop, GPU profiles included, as the platform says it.
    Result<Json> get_allowed_hardware() const;

private:
    ApiClient(Session session, std::string base_url, std::unique_ptr<HttpTransport> transport)
        : session_(std::move(session)), base_url_(std::move(base_url)), transport_(std::move(transport)) {}
    std::optional<std::string> probe_api_version() const;

    Session session_;
    std::string base_url_;
    std::unique_ptr<HttpTransport> transport_;
    std::shared_ptr<WaitClock> clock_;
};

// ---- desktop definition editing and creation (definition.cpp, create.cpp) -------
// The "set" rule of optional members: absent, null, false, zero, "", [] and {}
// are not set.
bool is_set(const Json* value);
// The hardware members the edit endpoint takes, with interfaces reduced to ids
// and ISOs and floppies to {"id", "name"}.
Json hardware_patch(const Json& hardware);
// The guest properties of a desktop that has none; a new object on every call.
// Holds the default guest password: never log or print it.
Json default_guest_properties();
// The created desktop from the several answer shapes of the platform.
Result<Desktop> parse_desktop_answer(const Json& answer, std::string_view name,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& template_id, std::string_view path);

// ---- bastion and viewer (bastion.cpp) ---------------------------------------------
// The host of the client's base URL (the bastion is the platform host itself),
// or the base URL text when it has none.
std::string bastion_host(const ApiClient& client);
// A name that ssh can only read as a name: not empty, no "-" first, nothing but
// ASCII letters, digits, ".", "_" and "-" (no option, no second destination, no
// configuration token or shell-special character).
bool plain_ssh_name(std::string_view s);
// Refuses a bastion login user or host that is not a plain name, naming the desktop.
Status check_ssh_destination(std::string_view user, std::string_view host, std::string_view desktop_id);
// Puts a PEM certificate spread over several lines back on the file's single
// "ca=" line, its lines joined by the two characters backslash and "n".
std::string fold_ca_certificate(std::string_view text);

// ---- bookings (account.cpp) ---------------------------------------------------------
// The booking request body for [now, now + length]; Error::Other when the end
// lies outside the four-digit years.
Result<Json> booking_body(std::string_view desktop_id, std::chrono::seconds length, DateTime now);

// The sign-in's failure when the page that should carry the SAML response has none.
Error saml_response_missing();

// ---- answer readers shared by the endpoint families ----------------------------
// The list inside a list answer: the answer itself, or its member `label`,
// "rows" or "items" that is an array; otherwise empty.
std::vector<Json> list_from_answer(const Json& answer, std::string_view label);
// "status" when a string, else "state" when a string, else empty.
std::string status_field(const Json& answer);
struct VcpusMemory {
    std::optional<std::int64_t> vcpus;
    std::optional<std::int64_t> memory_mb;
};
// vCPUs ("vcpu", only when absent "vcpus") and memory ("memory", GiB) as MiB.
VcpusMemory read_vcpus_memory(const Json& value);

// ---- templates and media -----------------------------------------------------------
// The sharing object of everything this system creates on the platform: nobody named.
Json private_allowed();
// {"id": media_id, "name": the medium's name, or the id when it is not in `media`}.
Json media_ref(const std::vector<Media>& media, std::string_view media_id);

// ---- desktops from media ---------------------------------------------------------------
// A desktop with a blank disk booting an installer ISO from the media library.
struct FromMediaRequest {
    std::string name;
    std::string media_id;
    std::optional<std::string> seed_media_id;  // a second ISO beside the first; empty means none
    std::optional<std::string> description;
    std::optional<std::string> xml_id;  // install profile id, sent as the OS template
    std::int64_t vcpus = 0;
    std::int64_t memory_mb = 0;
    std::int64_t disk_gb = 0;
    std::string disk_bus;
};
// The creation body of the request.
Json from_media_body(const FromMediaRequest& request);

}  // namespace vorna::vornavdi
