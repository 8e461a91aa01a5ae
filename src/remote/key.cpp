#include "remote/key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "remote/text.hpp"
#include "util/base64.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

// More than any private key file holds: a longer file is read no further.
constexpr std::size_t kKeyFileLimit = 1 << 20;
// How long the agent has to list its keys.
constexpr std::chrono::seconds kAgentWait{10};

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The line of ssh's error output that says it could not load the key at `path`.
std::optional<std::string> load_failure_line(std::string_view path, std::string_view ssh_err) {
    for (const auto& raw : split_lines(ssh_err)) {
        const std::string_view line = util::trim_unicode_space(raw);
        if (line.find(path) == std::string_view::npos) continue;
        const bool load = line.starts_with("Load key \"");
        const bool missing =
            line.starts_with("Warning: Identity file ") && line.find(" not accessible") != std::string_view::npos;
        if (load || missing) return std::string(line);
    }
    return std::nullopt;
}

// The file's first bytes, up to kKeyFileLimit; an error number when it cannot be read.
std::expected<std::string, int> read_head(int fd) {
    std::string text;
    char buf[8192];
    while (text.size() < kKeyFileLimit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// One length-prefixed field of the OpenSSH key format (a big-endian 32-bit
// length, then the bytes), taken off the front of `blob`.
std::optional<std::string_view> take_field(std::string_view& blob) {
    if (blob.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[i]);
    blob.remove_prefix(4);
    if (n > blob.size()) return std::nullopt;
    const std::string_view field = blob.substr(0, n);
    blob.remove_prefix(n);
    return field;
}

// What a private key file says without its passphrase.
struct KeyText {
    bool encrypted = false;
    std::string public_blob;  // the public key's base64 text, when the file holds it in the clear
};

// An OpenSSH key: the decoded body starts "openssh-key-v1\0", then the cipher's
// name, the key derivation's name and options, the number of keys, and the
// first public key, all in the clear.
std::optional<KeyText> openssh_key(std::string_view text) {
    const auto begin = text.find(kOpensshBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto body_at = begin + kOpensshBegin.size();
    const auto end = text.find(kOpensshEnd, body_at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string body;
    for (char c : text.substr(body_at, end - body_at)) {
        if (util::kAsciiSpace.find(c) == std::string_view::npos) body += c;
    }
    const auto decoded = util::base64_decode_loose(body);
    if (!decoded || !decoded->starts_with(kOpensshMagic)) return std::nullopt;
    std::string_view blob = std::string_view(*decoded).substr(kOpensshMagic.size());
    const auto cipher = take_field(blob);
    if (!cipher) return std::nullopt;
    KeyText key{*cipher != "none", {}};
    const auto kdf = take_field(blob);
    const auto kdf_options = kdf ? take_field(blob) : std::nullopt;
    if (kdf_options && blob.size() >= 4) {
        blob.remove_prefix(4);  // the number of keys
        if (auto public_key = take_field(blob); public_key && !public_key->empty()) {
            key.public_blob = util::base64_encode(*public_key);
        }
    }
    return key;
}

// A PEM key marked encrypted: PKCS#8's own label, or the older form's header
// line "Proc-Type: 4,ENCRYPTED" before the body.
bool pem_encrypted(std::string_view text) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
    const auto begin = text.find("-----BEGIN ");
    if (begin == std::string_view::npos) return false;
    const auto label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) return false;
    const std::string_view label = text.substr(begin + 11, label_end - begin - 11);
    if (!label.ends_with(" PRIVATE KEY")) return false;
    // The header lines come first; a blank line or the body's first line ends them.
    for (const auto& line : split_lines(text.substr(label_end + 5))) {
        const std::string_view trimmed = util::trim_ascii_space(line);
        if (trimmed.empty()) continue;
        if (trimmed.find(':') == std::string_view::npos) break;
        if (trimmed.starts_with("Proc-Type:") && trimmed.find("ENCRYPTED") != std::string_view::npos) return true;
    }
    return false;
}

KeyText key_text(std::string_view text) {
    if (auto key = openssh_key(text)) return std::move(*key);
    return KeyText{pem_encrypted(text), {}};
}

// The base64 text of the public key in the ".pub" file beside the private key
// (its second word); empty when there is none.
std::string public_blob_beside(const std::string& path) {
    const util::UniqueFd fd(::open((path + ".pub").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    auto text = read_head(fd.get());
    if (!text) return {};
    const std::string_view line = util::trim_ascii_space(*text);
    const auto first_blank = line.find_first_of(" \t");
    if (first_blank == std::string_view::npos) return {};
    std::string_view rest = util::trim_ascii_space(line.substr(first_blank));
    return std::string(rest.substr(0, rest.find_first_of(" \t\r\n")));
}

// Whether the agent that SSH_AUTH_SOCK names holds the public key (false for
// one that cannot be reached or holds no keys); nothing when that cannot be
// learned.
std::optional<bool> agent_holds(std::string_view public_blob) {
    util::ChildSpec spec;
    spec.argv = {"ssh-add", "-L"};
    spec.out = util::ChildStream::Pipe;
    spec.err = util::ChildStream::Null;
    spec.timeout = kAgentWait;
    auto ran = util::run_child(spec);
    if (!ran || ran->timed_out) return std::nullopt;
    const auto code = ran->exit_code();
    // ssh-add: 1 for an agent without keys, 2 for one that cannot be reached.
    if (code == 1 || code == 2) return false;
    if (code != 0) return std::nullopt;
    for (const auto& line : split_lines(ran->out)) {
        std::string_view rest = util::trim_ascii_space(line);
        const auto first_blank = rest.find(' ');
        if (first_blank == std::string_view::npos) continue;
        rest = rest.substr(first_blank + 1);
        if (rest.substr(0, rest.find(' ')) == public_blob) return true;
    }
    return false;
}

// A key that needs a passphrase, which no agent holds for ssh.
std::optional<KeyProblem> locked_key(const std::string& path, std::string_view text) {
    KeyText key = key_text(text);
    if (!key.encrypted) return std::nullopt;
    const char* socket = std::getenv("SSH_AUTH_SOCK");
    if (socket != nullptr && *socket != '\0') {
        std::string blob = public_blob_beside(path);
        if (blob.empty()) blob = std::move(key.public_blob);
        // Without the public half the agent cannot be asked about this key.
        if (blob.empty() || agent_holds(blob) != false) return std::nullopt;
    }
    return KeyProblem{fmt::format("ssh cannot use the key {}: it is protected by a passphrase, no agent holds it, and "
                                  "ssh never asks for a passphrase here",
                                  path),
                      false, true};
}

}  // namespace

std::optional<KeyProblem> key_problem(std::string_view path_text, std::string_view ssh_err) {
    const std::string path(path_text);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return KeyProblem{fmt::format("ssh cannot read the key {}: {}", path, errno_text(errno))};
    }
    if (!S_ISREG(st.st_mode)) {
        return KeyProblem{fmt::format("ssh cannot read the key {}: it is not a regular file", path)};
    }
    // ssh's own rule: a key of the user's that others may read is not used.
    if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
        return KeyProblem{fmt::format("ssh ignores the key {} because others can read it (mode {:04o})", path,
                                      st.st_mode & 07777),
                          true};
    }
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return KeyProblem{fmt::format("ssh cannot read the key {}: {}", path, errno_text(errno))};
    auto text = read_head(fd.get());
    if (!text) return KeyProblem{fmt::format("ssh cannot read the key {}: {}", path, errno_text(text.error()))};
    if (auto line = load_failure_line(path, ssh_err)) {
        return KeyProblem{fmt::format("ssh could not load the key {} ({})", path, *line)};
    }
    return locked_key(path, *text);
}

}  // namespace vorna::remote
