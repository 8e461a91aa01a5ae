// Build profiles: the YAML file that says which installer a template is built
// from, what the template is called and how big it is, which guest account to
// create and how to configure the guest afterwards. Reading one checks every key
// strictly, fills in the defaults, and fails with one message that names the file
// and the offending key. Nothing is sent anywhere and nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/yaml.hpp"
#include "types/types.hpp"

namespace vorna::profile {

// The supported distributions.
class Distro {
public:
    enum Value : std::uint8_t { Ubuntu, Fedora };

    constexpr Distro(Value v) : value_(v) {}  // NOLINT: a Distro is its value
    constexpr operator Value() const { return value_; }

    // The text trimmed and lower-cased: "ubuntu" or "fedora"; anything else is refused.
    static Result<Distro> from_str(std::string_view text);
    // "ubuntu" or "fedora".
    std::string_view name() const { return value_ == Ubuntu ? "ubuntu" : "fedora"; }

private:
    Value value_;
};

struct BuildProfile {
    Distro distro = Distro::Ubuntu;
    std::string variant = "server";
    std::string release;                  // "lts" for Ubuntu, "latest" for Fedora when not given
    std::string template_name;
    std::optional<std::string> description;
    std::int64_t vcpus = 4;
    std::int64_t memory_mb = 8192;
    std::int64_t disk_gb = 100;
    std::string user_name;
    std::string password;                 // never print or log it
    std::string ssh_key;                  // one OpenSSH public key line
    std::string hostname;
    std::string timezone = "Europe/Madrid";
    std::string locale = "en_US.UTF-8";
    std::string keyboard = "us";
    std::vector<std::string> packages;
    std::vector<std::string> run;         // shell command lines, run as written
    std::vector<std::pair<std::string, std::string>> files;  // absolute guest path, content; profile order
    std::string source;                   // the profile file's path
};

// Supplies a text on demand (the hidden password prompt, the build identity's
// public key); an empty function means none is available.
using TextSource = std::function<Result<std::string>()>;

// Reads, parses and validates the profile at `path` ("~" expanded).
Result<BuildProfile> load(const std::string& path, const TextSource& password = {}, const TextSource& key = {});

// The single document of the profile's text; an empty stream is one null document.
Result<Yaml> parse_yaml(std::string_view content, const std::string& path);

// The profile the document describes. Messages are bare; `load` prefixes the path.
Result<BuildProfile> validate(const Yaml& document, const std::string& path, const TextSource& password,
                              const TextSource& key);

// Refuses keys of the mapping that are not among `allowed`, naming the section.
Status check_keys(const Yaml& mapping, std::string_view section, std::span<const std::string_view> allowed);

// The SSH public key of `user.ssh_key` (null when absent): the key itself, or a
// key file ("~" expanded, relative to `profile_dir`); else the key source's key.
Result<std::string> resolve_ssh_key(const Yaml* value, const std::string& profile_dir, const TextSource& key);

// The host name derived from a template name: lower-cased, every character that is
// not a letter or digit turned into "-", "-" trimmed at both ends, at most 63
// characters, "vorna" when nothing is left.
std::string default_hostname(std::string_view template_name);

}  // namespace vorna::profile
