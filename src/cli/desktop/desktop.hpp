// The desktop commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command_result.hpp"
#include "cli/desktop/args.hpp"
#include "cli/session.hpp"
#include "cli/ui/ui.hpp"
#include "types/types.hpp"

namespace vorna::cli::desktop {

// `vorna list`: the user's desktops as an aligned table on standard output.
CommandResult list(const ListArgs& args);

struct Table {
    ui::Row header;
    std::vector<ui::Row> rows;
};
Table list_table(const std::vector<Desktop>& desktops, bool hardware);
ui::Row list_row(const Desktop& desktop, bool hardware);

// `vorna start`, `vorna stop`, `vorna delete`.
CommandResult start(const StartArgs& args);
CommandResult stop(const StopArgs& args);
CommandResult delete_(const DeleteArgs& args);

// ---- create ---------------------------------------------------------------------------
// `vorna create`.
CommandResult create(const CreateArgs& args);
// The lines explaining a failed desktop creation: the failure, then a hint chosen by
// the HTTP status when there is one.
std::vector<std::string> create_error_hint(const Error& e);
// Those lines on standard error.
void report_create_error(const Error& e);
// Drops the disabled templates, order kept.
void keep_enabled_templates(std::vector<Template>& templates);
// Whether the template's lower-cased name contains the (already lower-cased) filter.
bool template_name_matches(std::string_view lower_filter, const Template& t);

// ---- hardware --------------------------------------------------------------------------
// `vorna hardware`.
CommandResult hardware(const HardwareArgs& args);
// A vGPU profile the account may use: its id and display name.
using VgpuProfile = std::pair<std::string, std::string>;
// The profile of one element of the allowed-hardware list; nothing for an element
// without a text id.
std::optional<VgpuProfile> vgpu_profile_entry(const Json& value);
// The profile id the request names ("2Q", "a16-2q", the full id; any case), or
// nothing for "none" (take the vGPU off).
Result<std::optional<std::string>> match_vgpu_profile(const std::vector<VgpuProfile>& profiles,
                                                      std::string_view requested);
// Fetches the account's allowed profiles and matches the request against them.
Result<std::optional<std::string>> allowed_vgpu_profiles(session::CliSession& s, std::string_view requested);
// {"hardware": {"vcpus": n, "memory": m}} with the members given.
Json hardware_update_body(std::optional<std::int64_t> vcpus, std::optional<double> memory_gb);
// The "hardware" object of a desktop's information, or an empty object.
Json hardware_section(const Json& info);
// "  {label:8} {vcpus} vCPU, {memory} GB".
std::string hardware_summary(const Json& hardware, std::string_view label);
// "  {label:8} vGPU {profile or none}".
std::string current_vgpu(const Json& info, std::string_view label);
// A JSON value as the summaries show it: text bare, True/False, None, else compact JSON.
std::string json_display(const Json* value);

// ---- view -------------------------------------------------------------------------------
// `vorna view`.
CommandResult view(const ViewArgs& args);
// The desktop's SPICE connection file, on a client of the session (not retried).
Result<std::string> fetch_spice_file(const session::CliSession& s, const std::string& desktop_id);

// ---- guest credentials ------------------------------------------------------------------
// The user name and password the bastion logs into a desktop's guest with.
struct GuestCredentials {
    std::string username;
    std::string password;
};
// Which credentials the guest should have: nothing to keep the desktop's own, or new
// ones to write. Shows the stored ones for confirmation once per desktop.
Result<std::optional<GuestCredentials>> confirm_guest_credentials(session::CliSession& s, const Desktop& desktop,
                                                                  const std::optional<std::string>& user,
                                                                  const std::optional<std::string>& password);
// The edit {"guest_properties": ...} that records the credentials: the definition's
// guest properties (a new desktop's defaults when it has none) with "credentials"
// set to {"username", "password"}; other members keep their place.
Json guest_credentials_edit(const Json& info, std::string_view username, std::string_view password);
// The credentials stored in the desktop's definition (defaults where it has none).
Result<GuestCredentials> read_guest_credentials(session::CliSession& s, const Desktop& desktop);
// Writes new credentials; a running desktop is stopped first, and the desktop is
// started afterwards. Each wait is limited by `timeout_seconds`.
Status set_guest_credentials(session::CliSession& s, const Desktop& desktop, std::string_view username,
                             std::string_view password, double timeout_seconds);

// ---- ssh ------------------------------------------------------------------------------
// `vorna ssh`.
CommandResult ssh(const SshArgs& args);
// The system ssh's command line through the bastion (`argv`, program first), and
// the bastion's host and port.
struct SshInvocation {
    std::vector<std::string> argv;
    std::string host;
    std::uint16_t port = 443;
};
// "ssh", the host-key options, "{target id}@{bastion host}", "-p", "443", "-i" and
// the key, then the connect timeout of every ssh run through a bastion; with a
// guest command, batch mode without connection sharing and the command's words
// after the destination.
Result<SshInvocation> ssh_invocation(const session::CliSession& s, const BastionTarget& target,
                                     const std::filesystem::path& key, const std::vector<std::string>& command);
// How to give a guest an SSH server and the account the bastion logs in as
// (several lines; the password shown as "<password>").
std::string guest_ssh_setup_hint(const Desktop& desktop);

}  // namespace vorna::cli::desktop
