// A desktop's entry on the platform's SSH bastion, the ssh command line through
// it, and the two files other programs consume: the SPICE connection file and the
// WireGuard configuration.
#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/settings.hpp"
#include "util/unicode.hpp"
#include "util/json.hpp"
#include "util/url.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/paths.hpp"

namespace vorna::vornavdi {

namespace {

// The "ca=" is part of the marker, so a certificate under another key of the file does not open a
// block in fold_ca_certificate.
constexpr std::string_view CA_BEGIN = "ca=-----BEGIN CERTIFICATE-----";
constexpr std::string_view CA_END = "-----END CERTIFICATE-----";
constexpr std::string_view BASTION_PORT = "443";

// Only the id goes through segment; tail is appended as it stands and must bring its own leading
// slash, as "/authorized-keys" does.
std::string bastion_path(std::string_view desktop_id, std::string_view tail = {}) {
    return fmt::format("{}/item/desktop/{}/bastion{}", API_PREFIX, segment(desktop_id), tail);
}

// Scans left to right and drops each match from the view, so replaced text is not searched again.
// The pattern must not be empty: find would then match at 0 forever without advancing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
        out.append(s.substr(0, at)).append(to);
        s.remove_prefix(at + from.size());
    }
    return out.append(s);
}

bool has_scheme(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto scheme = url.substr(0, colon);
    const auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // front() is valid here because a separator at position 0 was turned away above.
    return letter(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), [&](unsigned char c) {
               return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

}  // namespace

bool plain_ssh_name(std::string_view s) {
    if (s.empty() || s.front() == '-') return false;
    // The ranges are spelled out instead of using isalnum so that the result does not depend on
    // the locale.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Status check_ssh_destination(std::string_view user, std::string_view host, std::string_view desktop_id) {
    if (plain_ssh_name(user) && plain_ssh_name(host)) return {};
    // The id goes into the message as a JSON string, so quotes and control characters in it come
    // out escaped.
    const std::string desktop = desktop_id.empty() ? std::string("(unknown)") : std::string(desktop_id);
    return fail(Error::other(fmt::format("Refusing to run ssh for desktop {}: the bastion user or host is not a plain name",
                                         util::dump_compact(Json(desktop)))));
}

Result<BastionTarget> ApiClient::get_bastion(std::string_view desktop_id) const {
    auto answer = request("GET", bastion_path(desktop_id));
    if (!answer) return fail(std::move(answer.error()));
    if (!answer->is_object()) return fail(Error::http(500, "Unexpected response type from bastion endpoint"));
    return BastionTarget::from_json(*answer);
}

Result<BastionTarget> ApiClient::set_bastion(std::string_view desktop_id, bool ssh_enabled, std::int64_t ssh_port,
                                             std::optional<std::vector<std::string>> authorized_keys,
                                             bool http_enabled) const {
    // The PUT carries the whole bastion entry, so the present values are read first to fill in
    // what the caller does not set. If that read fails, nothing is written.
    auto current = get_bastion(desktop_id);
    if (!current) return fail(std::move(current.error()));
    const Json body = {
        {"ssh",
         {{"enabled", ssh_enabled},
          {"port", ssh_port},
          {"authorized_keys", authorized_keys ? std::move(*authorized_keys) : current->ssh.authorized_keys}}},
        {"http",
         {{"enabled", http_enabled},
          {"http_port", current->http.http_port},
          {"https_port", current->http.https_port},
          {"proxy_protocol", current->http.proxy_protocol}}},
        {"domains", current->domains},
    };
    auto answer = request("PUT", bastion_path(desktop_id), &body);
    if (!answer) return fail(std::move(answer.error()));
    // The PUT's own answer is not used; a second read returns the entry as the platform now
    // reports it.
    return get_bastion(desktop_id);
}

Result<BastionTarget> ApiClient::add_ssh_key(std::string_view desktop_id, std::string_view public_key) const {
    auto current = get_bastion(desktop_id);
    if (!current) return fail(std::move(current.error()));
    // Trimming comes before the comparison, so a key pasted with a trailing newline still matches
    // its stored copy. The match is on the whole text: the same key with a different trailing
    // comment counts as a new one.
    const std::string key(util::trim_unicode_space(public_key));
    std::vector<std::string> keys = current->ssh.authorized_keys;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return current;
    keys.push_back(key);
    // This endpoint is sent the full list, the existing keys followed by the new one, not just the
    // addition.
    const Json body = {{"authorized_keys", std::move(keys)}};
    auto answer = request("PUT", bastion_path(desktop_id, "/authorized-keys"), &body);
    if (!answer) return fail(std::move(answer.error()));
    return get_bastion(desktop_id);
}

std::string bastion_host(const ApiClient& client) {
    const std::string& base = client.base_url();
    // Without a scheme the text is returned whole, port included if there is one; ssh_command then
    // refuses it if it holds anything a plain name may not, such as a colon.
    if (!has_scheme(base)) return base;
    std::string host = util::url_host(base);
    return host.empty() ? base : host;
}

Result<std::vector<std::string>> ApiClient::ssh_command(const BastionTarget& target) const {
    const std::string host = bastion_host(*this);
    // The target's id serves as the ssh login name. Both halves of "user@host" are checked before
    // the vector is built, since ssh would read a leading "-" as an option.
    if (auto ok = check_ssh_destination(target.id, host, target.desktop_id); !ok) return fail(ok.error());
    // accept-new records an unknown host key and refuses a changed one.
    return std::vector<std::string>{"ssh",     "-o", "StrictHostKeyChecking=accept-new",
                                    fmt::format("{}@{}", target.id, host), "-p", std::string(BASTION_PORT)};
}

Result<std::string> ApiClient::get_spice_file(std::string_view desktop_id) const {
    const std::string path =
        fmt::format("{}/item/desktop/{}/get-viewer/file-spice", API_PREFIX, segment(desktop_id));
    auto answer = request("GET", path);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->is_object()) {
        auto content = answer->find("content");
        if (content != answer->end() && content->is_string()) {
            // The content can hold line breaks as the two characters backslash and "n". Turning
            // them into real ones also splits the certificate over several lines, which is why the
            // folding follows.
            const std::string unescaped =
                replace_all(replace_all(content->get_ref<const std::string&>(), "\\n", "\n"), "\\\\", "\\");
            return fold_ca_certificate(unescaped);
        }
    }
    // An answer that is itself a JSON string is returned as parsed, without the unescaping and
    // folding applied to "content".
    if (answer->is_string()) return answer->get<std::string>();
    return fail(Error::other(fmt::format("{} returned no viewer content: {}", path, util::dump_compact(*answer))));
}

// Walks the text line by line with one flag, inside, set between the "ca=" line and the end
// marker. Lines outside a block pass through untouched; a closed block becomes one entry of out.
// The entries are views into text or into folded, so both must outlive the final join.
std::string fold_ca_certificate(std::string_view text) {
    std::vector<std::string_view> out;
    std::vector<std::string_view> pending;    // trimmed lines of the open block
    std::vector<std::string_view> originals;  // the same pieces as they stood
    std::deque<std::string> folded;           // storage of joined blocks; views into it stay valid
    bool inside = false;

    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view piece = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        const std::string_view trimmed = util::trim_unicode_space(piece);
        if (trimmed.starts_with(CA_BEGIN)) {
            pending = {trimmed};
            originals = {piece};
            inside = true;
        } else if (inside && trimmed == CA_END) {
            pending.push_back(trimmed);
            std::string joined;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                // This is an escaped backslash, so two characters are added and no line break:
                // "ca=BEGIN", "AAAA" and "END" on three lines become the single line
                // ca=BEGIN\nAAAA\nEND.
                if (i > 0) joined += "\\n";
                joined += pending[i];
            }
            folded.push_back(std::move(joined));
            // The view must be taken from the string stored in folded, because joined is gone
            // after this branch.
            out.push_back(folded.back());
            inside = false;
        } else if (inside) {
            pending.push_back(trimmed);
            originals.push_back(piece);
        } else {
            out.push_back(piece);
        }
        // Testing after the piece is handled keeps a last line that has no newline. Text ending in
        // a newline yields one more, empty piece, so "a\n" splits into "a" and "" and the join
        // gives "a\n" back.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // A block that never ends is kept as it stood rather than dropped.
    if (inside) out.insert(out.end(), originals.begin(), originals.end());

    std::string result;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) result += '\n';
        result += out[i];
    }
    return result;
}

Result<VpnConfig> ApiClient::get_vpn_config() const {
    auto answer = request("GET", fmt::format("{}/item/user/vpn/config", API_PREFIX));
    if (!answer) return fail(std::move(answer.error()));
    if (answer->is_object()) {
        auto content = answer->find("content");
        // The check on "content" comes first so that an answer without the configuration text
        // becomes an error here and does not reach from_json.
        if (content != answer->end() && content->is_string()) return VpnConfig::from_json(*answer);
    }
    return fail(Error::http(500, "Unexpected response type from VPN config endpoint"));
}

}  // namespace vorna::vornavdi
