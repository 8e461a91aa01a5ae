// A bastion whose host key is not the one ssh recorded for it: ssh refuses to
// connect, and nothing on the platform's side mends that; it is for the user to
// judge (it may be an attack) and, once the change is known to be expected, to
// remove the old key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::remote {

struct HostKeyChange {
    std::string host;         // as the known-hosts file names it: "[host]:port", or the bare host for port 22
    std::string known_hosts;  // the file that holds the old key, when ssh named it
};

// Whether ssh's error output says that it refused the host because the host's
// key differs from the one recorded ("REMOTE HOST IDENTIFICATION HAS CHANGED",
// "Host key for {host} has changed and you have requested strict checking.").
// An unknown host refused under strict checking ("No ... host key is known for
// ...") is no change. The host named is the one of ssh's words, else the one
// `host` and `port` give.
std::optional<HostKeyChange> host_key_change(std::string_view ssh_err, std::string_view host, std::uint16_t port);

// What the user is told after the headline: that this may be an attack, and the
// command that removes the old key, its words quoted for a POSIX shell:
// "ssh-keygen -R {host}" (and "-f {file}" when the file is known).
std::string host_key_advice(const HostKeyChange& change);

}  // namespace vorna::remote
