#include "remote/key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "remote/text.hpp"
#include "util/base64.hpp"
#include "util/fd.hpp"
#include "util/file_read.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/settings.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

// More than any private key file holds: a longer file is read no further.
constexpr std::size_t kKeyFileLimit = 1 << 20;
// How long ssh-keygen, `ssh -G` or the agent has to answer.
constexpr std::chrono::seconds kToolWait{10};

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The line of ssh's error output that tells of a fault of the local key at
// `path`, and what it says: that ssh could not load the key (a format it does not
// read, a passphrase that did not open it, a file it cannot read or will not use
// for its mode), that the key does not match the public half offered for it, or
// that ssh could not ask for the passphrase.
struct SshKeyWords {
    std::string line;
    enum class Kind { Load, Mismatch, Passphrase } kind;
};

// What the reason of a 'Load key "{path}": REASON' line tells: that the file
// cannot be read (the system's words for a file that is not there or not to be
// read, or ssh's for its mode), that the passphrase did not open it, or, for any
// other reason ("error in libcrypto", "invalid format", "unknown or unsupported
// key type", ...), that its content holds no key ssh can load.
enum class LoadFault { Access, Passphrase, Content };

LoadFault load_fault(std::string_view line) {
    // ssh's words for a system error are the C library's, in English: ssh sets no
    // locale for messages.
    constexpr std::array<std::string_view, 8> kAccess = {
        "Permission denied", "No such file or directory", "bad permissions", "Is a directory", "Not a directory",
        "Too many levels of symbolic links", "Operation not permitted", "File name too long"};
    if (!line.starts_with("Load key \"")) return LoadFault::Access;
    const auto colon = line.rfind("\": ");
    if (colon == std::string_view::npos) return LoadFault::Access;
    const std::string_view reason = line.substr(colon + 3);
    if (std::ranges::find(kAccess, reason) != kAccess.end()) return LoadFault::Access;
    if (reason.starts_with("incorrect passphrase")) return LoadFault::Passphrase;
    return LoadFault::Content;
}

std::optional<SshKeyWords> ssh_key_words(std::string_view path, std::string_view ssh_err) {
    using Kind = SshKeyWords::Kind;
    for (const auto& raw : split_lines(ssh_err)) {
        const std::string_view line = util::trim_unicode_space(raw);
        const auto has = [line](std::string_view part) { return line.find(part) != std::string_view::npos; };
        // The terminal ssh would ask on is not there: no key of this run opened.
        if (line.starts_with("read_passphrase: ")) return SshKeyWords{std::string(line), Kind::Passphrase};
        if (!has(path)) continue;
        if (line.starts_with("Load key \"") || (line.starts_with("Warning: Identity file ") && has(" not accessible")) ||
            (line.starts_with("Permissions ") && has(" are too open"))) {
            return SshKeyWords{std::string(line), Kind::Load};
        }
        if (has("contents do not match public")) return SshKeyWords{std::string(line), Kind::Mismatch};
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

// What each key type this reader knows carries after its name, in the OpenSSH
// wire form: length-prefixed fields, every one of them whole, nothing after the
// last. A field rule is exact text, an exact size, or (neither) any size.
struct FieldRule {
    std::string_view text;
    std::size_t size = 0;
};
constexpr FieldRule kAnySize{};
constexpr FieldRule sized(std::size_t size) { return {{}, size}; }
constexpr FieldRule named(std::string_view text) { return {text, 0}; }

struct KeyShape {
    std::string_view type;
    std::array<FieldRule, 4> fields;
    std::size_t count;
};

constexpr std::array<KeyShape, 8> kKeyShapes{{
    {"ssh-ed25519", {sized(32)}, 1},
    {"ssh-rsa", {kAnySize, kAnySize}, 2},  // e, n
    {"ssh-dss", {kAnySize, kAnySize, kAnySize, kAnySize}, 4},  // p, q, g, y
    // The curve's name, then its point, uncompressed.
    {"ecdsa-sha2-nistp256", {named("nistp256"), sized(65)}, 2},
    {"ecdsa-sha2-nistp384", {named("nistp384"), sized(97)}, 2},
    {"ecdsa-sha2-nistp521", {named("nistp521"), sized(133)}, 2},
    // Security keys add the application they were made for.
    {"sk-ssh-ed25519@openssh.com", {sized(32), kAnySize}, 2},
    {"sk-ecdsa-sha2-nistp256@openssh.com", {named("nistp256"), sized(65), kAnySize}, 3},
}};

// Whether the decoded `blob` is a whole public key of the type `type` names: it
// starts with that name, and for a type this reader knows, every field that type
// carries follows, whole, and nothing after. A type it does not know (a
// certificate, a type of a later OpenSSH) passes with its name and more after it.
bool whole_key(std::string_view type, std::string_view blob) {
    if (take_field(blob) != std::optional(type)) return false;
    const auto shape = std::ranges::find(kKeyShapes, type, &KeyShape::type);
    if (shape == kKeyShapes.end()) return !blob.empty();
    for (std::size_t i = 0; i < shape->count; ++i) {
        const FieldRule& rule = shape->fields[i];
        const auto field = take_field(blob);
        if (!field) return false;
        const bool fits = !rule.text.empty() ? *field == rule.text : rule.size == 0 || field->size() == rule.size;
        if (!fits) return false;
    }
    return blob.empty();
}

// The second word of a public key line ("type base64 comment"): the key's
// base64 text, when it decodes (canonical, as ssh reads it) to a whole key of the
// type the first word names; empty when the line holds no such key.
std::string blob_of_line(std::string_view text) {
    const std::string_view line = util::trim_ascii_space(text);
    const auto first_blank = line.find_first_of(" \t");
    if (first_blank == std::string_view::npos) return {};
    const std::string_view type = line.substr(0, first_blank);
    std::string_view rest = util::trim_ascii_space(line.substr(first_blank));
    const std::string_view blob = rest.substr(0, rest.find_first_of(" \t\r\n"));
    const auto decoded = util::base64_decode(blob);
    if (!decoded || !whole_key(type, *decoded)) return {};
    return std::string(blob);
}

// The first bytes of the file at `path`, no further than any key goes, when it
// is a regular file that can be read.
std::optional<std::string> regular_file_text(const std::string& path) {
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = read_head(fd.get());
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The ".pub" file beside the private key, when it is a regular file that can be
// read.
std::optional<std::string> text_beside(const std::string& path) { return regular_file_text(path + ".pub"); }

// The base64 text of the public key in the ".pub" file beside the private key;
// empty when there is none.
std::string public_blob_beside(const std::string& path) {
    const auto text = text_beside(path);
    return text ? blob_of_line(*text) : std::string();
}

// A short run of one of OpenSSH's tools: no input, no terminal to ask on, its
// standard output kept, its error output dropped, and a limit on its time.
util::ChildSpec tool_run(Argv argv) {
    util::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.out = util::ChildStream::Pipe;
    spec.err = util::ChildStream::Null;
    spec.timeout = kToolWait;
    return spec;
}

// `ssh-keygen -y` on the private key file, given an empty passphrase so that it
// never asks: the key's public line on standard output when ssh can load it, else
// why not on its error output ('Load key "{path}": ...').
std::expected<util::ChildOutcome, std::error_code> keygen_public(const std::string& path) {
    util::ChildSpec spec = tool_run({"ssh-keygen", "-y", "-P", "", "-f", path});
    spec.err = util::ChildStream::Pipe;
    return util::run_child(spec);
}

// The public half of the private key in `text`, as base64: an OpenSSH key
// carries it in the clear, passphrase or not; a PEM key without a passphrase
// yields it to `ssh-keygen -y` (given an empty passphrase, so that it never
// asks). Empty when it cannot be learned without the passphrase.
std::string private_key_blob(const std::string& path, std::string_view text, const KeyText& key) {
    if (!key.public_blob.empty()) return key.public_blob;
    if (key.encrypted || text.find("-----BEGIN ") == std::string_view::npos ||
        text.find(" PRIVATE KEY-----") == std::string_view::npos) {
        return {};
    }
    auto ran = keygen_public(path);
    if (!ran || ran->timed_out || ran->exit_code() != 0) return {};
    return blob_of_line(ran->out);
}

// The public half of the key file at `path` as ssh finds it: the ".pub" beside
// it, else the private key file (an OpenSSH key's clear header, a PEM key without
// a passphrase); empty when neither tells it.
std::string public_half(const std::string& path) {
    if (std::string beside = public_blob_beside(path); !beside.empty()) return beside;
    const auto text = regular_file_text(path);
    return text ? private_key_blob(path, *text, key_text(*text)) : std::string();
}

// The same, from the key file's text and the ".pub"'s (when there is one) as
// they were read already.
std::string public_half(const std::string& path, std::string_view text, const std::optional<std::string>& pub) {
    if (std::string beside = pub ? blob_of_line(*pub) : std::string(); !beside.empty()) return beside;
    return private_key_blob(path, text, key_text(text));
}

// `ssh -G` run on the command line: what ssh does with agents and identity files
// there; nothing when ssh does not tell.
std::optional<SshIdentities> ssh_identities(const Argv& ssh_argv) {
    if (ssh_argv.empty()) return std::nullopt;
    util::ChildSpec spec = tool_run(ssh_argv);
    spec.argv.insert(spec.argv.begin() + 1, "-G");
    auto ran = util::run_child(spec);
    if (!ran || ran->timed_out || ran->exit_code() != 0) return std::nullopt;
    return read_ssh_identities(ran->out);
}

// The public keys the agent at `socket` holds, as base64 text: none for an agent
// that cannot be reached or holds no key; nothing when it cannot be asked.
std::optional<std::vector<std::string>> agent_keys(const std::string& socket) {
    util::ChildSpec spec = tool_run({"ssh-add", "-L"});
    spec.env = {{"SSH_AUTH_SOCK", socket}};
    auto ran = util::run_child(spec);
    if (!ran || ran->timed_out) return std::nullopt;
    const auto code = ran->exit_code();
    // ssh-add: 1 for an agent without keys, 2 for one that cannot be reached.
    if (code == 1 || code == 2) return std::vector<std::string>();
    if (code != 0) return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& line : split_lines(ran->out)) {
        if (std::string blob = blob_of_line(line); !blob.empty()) keys.push_back(std::move(blob));
    }
    return keys;
}

// Whether the agent ssh asks on `ssh_argv` signs for the key whose public half is
// `own` (base64; empty when unknown), or for one of the public key lines
// `accepted` that ssh offers: false for no agent, one that cannot be reached or
// one without keys; nothing when that cannot be learned.
std::optional<bool> agent_answers(std::string_view own, const Argv& ssh_argv,
                                  const std::vector<std::string>& accepted) {
    const auto ssh = ssh_identities(ssh_argv);
    if (!ssh) return std::nullopt;
    if (!ssh->agent) return false;
    const auto keys = agent_keys(*ssh->agent);
    if (!keys) return std::nullopt;
    if (keys->empty()) return false;
    const auto held = [&keys](std::string_view blob) { return std::ranges::find(*keys, blob) != keys->end(); };
    if (!own.empty() && held(own)) return true;
    std::optional<std::vector<std::string>> identities;  // the identity files' public halves, read once
    bool maybe_offered = false;
    for (const auto& line : accepted) {
        const std::string blob = blob_of_line(line);
        if (blob.empty() || !held(blob)) continue;
        if (!ssh->identities_only) return true;
        if (!identities) {
            identities.emplace();
            for (const auto& file : ssh->identity_files) identities->push_back(public_half(file));
        }
        if (std::ranges::find(*identities, blob) != identities->end()) return true;
        // An identity file whose path is not known here may be this very key.
        if (!ssh->unresolved_identity_files.empty()) maybe_offered = true;
    }
    // An agent with keys may hold this one: without its public half, no telling.
    if (maybe_offered || own.empty()) return std::nullopt;
    return false;
}

KeyProblem locked_problem(const std::string& path) {
    KeyProblem problem{fmt::format("ssh cannot use the key {}: it is protected by a passphrase, no agent holds it, "
                                   "and ssh never asks for a passphrase here",
                                   util::shown_path(path))};
    problem.encrypted = true;
    return problem;
}

// A key that needs a passphrase, which no agent holds for ssh. `text` and `pub`
// are the key file's and the ".pub"'s texts, as read already.
std::optional<KeyProblem> locked_key(const std::string& path, std::string_view text,
                                     const std::optional<std::string>& pub, const Argv& ssh_argv) {
    if (!key_text(text).encrypted) return std::nullopt;
    if (agent_answers(public_half(path, text, pub), ssh_argv, {}) != false) return std::nullopt;
    return locked_problem(path);
}

// The problem of a key that ssh could not load, as the line `words` of ssh (or
// ssh-keygen) says: `verb` is how the reason puts it ("could", "cannot").
KeyProblem load_problem(const std::string& path, std::string_view verb, const std::string& words) {
    KeyProblem problem{fmt::format("ssh {} load the key {} ({})", verb, util::shown_path(path), words)};
    switch (load_fault(words)) {
    case LoadFault::Access: break;
    case LoadFault::Passphrase: problem.encrypted = true; break;
    case LoadFault::Content: problem.broken = true; break;
    }
    return problem;
}

}  // namespace

namespace {

// The key file's text, or the problem the file alone tells of.
std::expected<std::string, KeyProblem> key_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(
            KeyProblem{fmt::format("ssh cannot read the key {}: {}", util::shown_path(path), errno_text(errno))});
    }
    // A standard stream the caller closed: ssh, which finds it closed, cannot read it.
    if (const auto closed = util::closed_stream_at(path)) {
        return std::unexpected(
            KeyProblem{fmt::format("ssh cannot read the key {}: {}", util::shown_path(path), *closed)});
    }
    // A FIFO or a device would hold ssh (and this reader) for as long as no one writes.
    if (!S_ISREG(st.st_mode)) {
        KeyProblem problem{
            fmt::format("ssh cannot read the key {}: it is not a regular file", util::shown_path(path))};
        problem.holds_ssh = true;
        return std::unexpected(std::move(problem));
    }
    if (static_cast<std::uint64_t>(st.st_size) > kKeyFileLimit) {
        KeyProblem problem{
            fmt::format("ssh cannot use the key {}: at {} bytes it is far larger than any key",
                        util::shown_path(path), st.st_size)};
        problem.holds_ssh = true;
        return std::unexpected(std::move(problem));
    }
    // ssh's own rule: a key of the user's that others may read is not used.
    if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
        KeyProblem problem{fmt::format("ssh ignores the key {} because others can read it (mode {:04o})",
                                       util::shown_path(path), st.st_mode & 07777)};
        problem.too_open = true;
        return std::unexpected(std::move(problem));
    }
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        return std::unexpected(
            KeyProblem{fmt::format("ssh cannot read the key {}: {}", util::shown_path(path), errno_text(errno))});
    }
    auto text = read_head(fd.get());
    if (!text) {
        return std::unexpected(
            KeyProblem{fmt::format("ssh cannot read the key {}: {}", util::shown_path(path),
                                   errno_text(text.error()))});
    }
    return std::move(*text);
}

KeyProblem other_public_half(const std::string& path) {
    KeyProblem problem{fmt::format("ssh cannot use the key {}: {}.pub beside it is the public half of another key",
                                   util::shown_path(path), util::shown_path(path))};
    problem.other_public = true;
    return problem;
}

// The problem the key file and the ".pub" beside it tell of: a ".pub" whose key
// is not the private key's own makes ssh offer one key and sign with another.
// `text` gets the key file's text and `pub` the ".pub"'s (text_beside), each
// once it was read.
std::optional<KeyProblem> files_problem(const std::string& path, std::string& text, std::optional<std::string>& pub) {
    auto read = key_file(path);
    if (!read) return std::move(read.error());
    text = std::move(*read);
    pub = text_beside(path);
    const std::string beside = pub ? blob_of_line(*pub) : std::string();
    if (beside.empty()) return std::nullopt;
    const std::string own = private_key_blob(path, text, key_text(text));
    if (!own.empty() && own != beside) return other_public_half(path);
    return std::nullopt;
}

}  // namespace

namespace {

// An "identityfile" value of `ssh -G` as ssh opens it: "~" (alone or before "/")
// and the tokens %d, %u, %h, %r, %p and %% expanded, the host, the remote user
// and the port taken from `values` (the keyword and value of each line ssh
// printed); nothing for a value that holds another token or "~user", whose file
// is not known here.
std::optional<std::string> identity_path(std::string_view value, const util::UserEntry& user,
                                         const std::vector<std::pair<std::string, std::string>>& values) {
    const auto setting = [&values](std::string_view keyword) -> std::string {
        const auto found = std::ranges::find(values, keyword, &std::pair<std::string, std::string>::first);
        return found == values.end() ? std::string() : found->second;
    };
    std::string out;
    if (value == "~" || value.starts_with("~/")) {
        out = user.home;
        value.remove_prefix(1);
    } else if (value.starts_with("~")) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case '%': out += '%'; break;
        case 'd': out += user.home; break;
        case 'u': out += user.name; break;
        case 'h': out += setting("hostname"); break;
        case 'r': out += setting("user"); break;
        case 'p': out += setting("port"); break;
        default: return std::nullopt;
        }
    }
    return out;
}

// The value of an environment variable as ssh gets it: nothing when it is unset,
// empty, or held from the children of this process.
std::optional<std::string> variable_for_ssh(std::string_view name) {
    if (name.empty() || settings::held_from_children(name)) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

SshIdentities read_ssh_identities(std::string_view printed) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& line : split_lines(printed)) {
        const std::string_view text = util::trim_ascii_space(line);
        const auto blank = text.find(' ');
        if (blank == std::string_view::npos) continue;
        values.emplace_back(text.substr(0, blank), text.substr(blank + 1));
    }
    SshIdentities ssh;
    std::optional<std::string> agent_setting;
    const util::UserEntry user = util::user_database_entry();
    for (const auto& [keyword, value] : values) {
        if (keyword == "identityagent") {
            agent_setting = value;
        } else if (keyword == "identitiesonly") {
            ssh.identities_only = value == "yes";
        } else if (keyword == "identityfile") {
            if (auto path = identity_path(value, user, values)) {
                ssh.identity_files.push_back(std::move(*path));
            } else {
                ssh.unresolved_identity_files.push_back(value);
            }
        }
    }
    if (!agent_setting || *agent_setting == "SSH_AUTH_SOCK") {
        ssh.agent = variable_for_ssh("SSH_AUTH_SOCK");
    } else if (agent_setting->starts_with('$')) {
        ssh.agent = variable_for_ssh(std::string_view(*agent_setting).substr(1));
    } else if (*agent_setting != "none" && !agent_setting->empty()) {
        ssh.agent = std::move(agent_setting);
    }
    return ssh;
}

std::expected<std::string, std::string_view> public_key_line(std::string_view text) {
    const std::string_view trimmed = util::trim_unicode_space(text);
    if (trimmed.empty()) return std::unexpected("is empty");
    const auto line_end = trimmed.find_first_of("\r\n");
    if (blob_of_line(trimmed.substr(0, line_end)).empty()) return std::unexpected("holds no valid public key");
    if (line_end != std::string_view::npos) return std::unexpected("holds more than one line");
    return std::string(trimmed);
}

std::optional<KeyProblem> key_file_problem(std::string_view path_text) {
    const std::string path(path_text);
    std::string text;
    std::optional<std::string> beside;
    if (auto problem = files_problem(path, text, beside)) return problem;
    // ssh itself passes over a ".pub" that holds no key, but the bastion would be
    // armed with its text. A missing or unreadable one is for the arming to name.
    if (!beside) return std::nullopt;
    const auto line = public_key_line(*beside);
    if (line) return std::nullopt;
    KeyProblem problem{fmt::format("the bastion cannot be armed with the key {}: {}.pub beside it {}",
                                   util::shown_path(path), util::shown_path(path), line.error())};
    problem.bad_public = true;
    return problem;
}

std::optional<KeyProblem> key_problem(std::string_view path_text, const Argv& ssh_argv, std::string_view ssh_err) {
    const std::string path(path_text);
    std::string text;
    std::optional<std::string> pub;
    if (auto problem = files_problem(path, text, pub)) return problem;
    if (auto words = ssh_key_words(path, ssh_err)) {
        switch (words->kind) {
        case SshKeyWords::Kind::Load: return load_problem(path, "could not", words->line);
        case SshKeyWords::Kind::Mismatch: {
            KeyProblem problem = other_public_half(path);
            problem.reason += fmt::format(" ({})", words->line);
            return problem;
        }
        case SshKeyWords::Kind::Passphrase: {
            KeyProblem problem{fmt::format("ssh could not ask for the passphrase of the key {} ({})",
                                           util::shown_path(path), words->line)};
            problem.encrypted = true;
            return problem;
        }
        }
    }
    return locked_key(path, text, pub, ssh_argv);
}

std::optional<KeyProblem> unloadable_key(std::string_view path_text) {
    const std::string path(path_text);
    auto ran = keygen_public(path);
    if (!ran || ran->timed_out || !ran->exit_code() || *ran->exit_code() == 0) return std::nullopt;
    const auto words = ssh_key_words(path, ran->err);
    if (!words || words->kind != SshKeyWords::Kind::Load) return std::nullopt;
    if (load_fault(words->line) == LoadFault::Passphrase) return locked_problem(path);
    return load_problem(path, "cannot", words->line);
}

bool agent_signs_for(std::string_view path_text, const Argv& ssh_argv, const std::vector<std::string>& accepted) {
    return agent_answers(public_half(std::string(path_text)), ssh_argv, accepted) != false;
}

}  // namespace vorna::remote
