// The user's SSH key and the arming of a desktop's bastion with it: before the
// system can reach a guest, the local key must be known (given, found, or made)
// and its public key listed on the desktop's bastion, with SSH on there.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "cli/ui/ui.hpp"
#include "remote/host_key.hpp"
#include "remote/key.hpp"
#include "types/types.hpp"

namespace vorna::cli::bastion {

// The private key to use: the given path ("~" expanded; it must exist, else "SSH
// key not found: {}" on standard error and exit 1), else ~/.ssh/id_ed25519, else
// ~/.ssh/id_rsa, else a new ed25519 key made with ssh-keygen at
// ~/.ssh/id_ed25519 ("ssh-keygen failed" and exit 1 when that fails).
std::expected<std::filesystem::path, CommandResult> resolve_identity(const std::optional<std::filesystem::path>& given);

// Which of the problems of a key `refuse_unusable_key` refuses.
enum class KeyCheck {
    Holding,  // only a key file that would hold ssh (no regular file, or far larger than any key)
    Files,    // what the key file and the ".pub" beside it tell (`remote::key_file_problem`)
};

// The key `resolve_identity` chooses, unless this machine already tells that ssh
// cannot use it or that its ".pub" holds no key to arm (`check`): then "✗
// {desktop}: {why}" and what mends it (`key_fix`, for the desktop as typed) on
// standard error, and exit 1, before anything reaches the platform.
std::expected<std::filesystem::path, CommandResult> usable_identity(const std::optional<std::filesystem::path>& given,
                                                                    std::string_view desktop_name,
                                                                    KeyCheck check = KeyCheck::Files);
// The same check of a key already chosen: the exit status 1 after the message,
// or nothing when the key passes.
std::optional<CommandResult> refuse_unusable_key(std::string_view key, std::string_view desktop_name,
                                                 KeyCheck check = KeyCheck::Files);

// Says why ssh cannot use the key ("✗ {desktop}: {why}") and what mends it
// (`key_fix`, for the desktop as typed) on standard error; the exit status 1.
CommandResult refuse_key(const remote::KeyProblem& problem, std::string_view key, std::string_view desktop_name);

// What mends a key that ssh does not use: "To mend it: chmod 600 {key}" when
// only its mode is at fault; an agent that holds it, or another key, when it
// needs a passphrase; a whole copy of the key with Unix line ends, or another
// key, when ssh cannot load its content; the key's own public half written beside
// it when the ".pub" there is another key's or holds no key; else arming another
// key with the command `another` (for a desktop: `arm_another_key`).
std::string key_fix(const remote::KeyProblem& problem, std::string_view key, std::string_view another);
// "vorna up {desktop} -i <key>", the desktop shell-quoted.
std::string arm_another_key(std::string_view desktop_name);

// The public key beside a private key: the same name with ".pub" appended.
std::filesystem::path public_key_path(const std::filesystem::path& key);
// The public key's text, trimmed. A missing file is "SSH public key not found: {}";
// a file that holds no public key line (`remote::public_key_line`) is named with
// what is wrong and the command that writes the key's own public half there, so
// that nothing but a public key is ever armed.
Result<std::string> read_public_key(const std::filesystem::path& key);

// Lists the key's public key on the desktop's bastion (a key already listed is not
// written again) and switches its SSH on when it is off (port and keys kept, HTTP
// off), under a spinner that ends with "✓ Bastion armed". Returns the bastion entry.
Result<BastionTarget> arm(session::CliSession& s, const Desktop& desktop, const std::filesystem::path& key);

// Nothing when the system `ssh` is on PATH; else the error "{what} needs the
// system `ssh` on PATH — the embedded client only opens interactive shells", for
// a command to end with before anything of it reaches the platform.
Status need_system_ssh(std::string_view what);

// Says that ssh refused the bastion because its host key changed: "✗ {desktop}:
// the host key of the bastion {host} has changed; ssh refused to connect" (the
// spinner's end when one is given), then that this may be an attack and how to
// remove the old key once the change is known to be expected.
void report_host_key_change(ui::Spinner* spinner, std::string_view desktop_name,
                            const remote::HostKeyChange& change);

}  // namespace vorna::cli::bastion
