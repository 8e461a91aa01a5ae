/*
 * Turns ssh's error text about a changed host key into a HostKeyChange, then turns that into the
 * removal command shown to the user. The scan goes line by line, and the details it finds count
 * only if some line also says the key changed.
 */
#include "remote/host_key.hpp"

#include <fmt/format.h>

#include "remote/quote.hpp"
#include "remote/text.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

constexpr std::string_view kBanner = "REMOTE HOST IDENTIFICATION HAS CHANGED";
// Lower case because it is searched for in a lowered copy of the line; a capital here would never
// match.
constexpr std::string_view kHostKeyFor = "host key for ";
constexpr std::string_view kStrict = " has changed and you have requested strict checking.";
constexpr std::string_view kOffending = "Offending ";
constexpr std::string_view kKeyIn = " key in ";

}  // namespace

std::optional<HostKeyChange> host_key_change(std::string_view ssh_err, std::string_view host, std::uint16_t port) {
    bool changed = false;
    HostKeyChange change;
    for (const auto& raw : split_lines(ssh_err)) {
        const std::string_view line = util::trim_unicode_space(raw);
        if (line.find(kBanner) != std::string_view::npos) changed = true;
        // "Host key for {host} has changed ..." (older ssh: "{TYPE} host key for ...").
        if (line.ends_with(kStrict)) {
            // Lowering ASCII keeps every byte's position, so the offset found also holds in the
            // original line, whose host keeps its case.
            const auto at = util::ascii_lower(line).find(kHostKeyFor);
            if (at != std::string::npos) {
                changed = true;
                const auto from = at + kHostKeyFor.size();
                change.host = std::string(line.substr(from, line.size() - kStrict.size() - from));
            }
        }
        // "Offending {TYPE} key in {file}:{line}".
        if (line.starts_with(kOffending)) {
            const auto in = line.find(kKeyIn);
            // The last colon is the one before the line number, so "C:/k/known_hosts:12" yields
            // "C:/k/known_hosts".
            const auto colon = line.rfind(':');
            if (in != std::string_view::npos && colon != std::string_view::npos && colon > in + kKeyIn.size()) {
                change.known_hosts = std::string(line.substr(in + kKeyIn.size(), colon - in - kKeyIn.size()));
            }
        }
    }
    if (!changed) return std::nullopt;
    // Reached when only the banner was seen: host "b" gives "b" on port 22 and "[b]:2222" on port
    // 2222.
    if (change.host.empty()) change.host = port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port);
    return change;
}

std::string host_key_advice(const HostKeyChange& change) {
    std::string remove = fmt::format("ssh-keygen -R {}", sh_quote(change.host));
    // Without -f, ssh-keygen edits the user's default known-hosts file, which may not hold the old
    // key.
    if (!change.known_hosts.empty()) remove += fmt::format(" -f {}", sh_quote(change.known_hosts));
    return fmt::format(
        "This may be an attack: someone between this machine and the bastion may be posing as it. Nothing was sent.\n"
        "Once you know the change is expected (the bastion's key was replaced), remove the old key and try again:\n"
        "  {}",
        remove);
}

}  // namespace vorna::remote
