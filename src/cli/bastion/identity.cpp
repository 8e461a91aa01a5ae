// Choosing the local SSH key, making one when the user has none, and reading the
// public key beside it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/ui/ui.hpp"
#include "config/config.hpp"
#include "remote/key.hpp"
#include "remote/quote.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::bastion {

namespace fs = std::filesystem;

namespace {

// Without a known home directory this is "./.ssh", relative to the working directory.
fs::path ssh_folder() {
    const std::string home = util::home_dir();
    fs::path folder = home.empty() ? fs::path(".") : fs::path(home);
    folder /= ".ssh";
    return folder;
}

// Any kind of entry counts, a directory too. Any failure of stat counts as absent, so a dangling
// link or a path that may not be searched looks like a missing file.
bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;  // symbolic links followed
}

// USER when set, text and not empty; else USERNAME alike; else "user".
std::string comment_user() {
    // An unusable value falls through to the next name: USER="" with USERNAME="ann" gives "ann".
    for (const char* name : {"USER", "USERNAME"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0' && util::valid_utf8(v)) return v;
    }
    return "user";
}

// Runs only when resolve_identity was given no path and found neither default key, and writes to
// the first name looked for there, so the next run finds this key.
std::expected<fs::path, CommandResult> generate_key() {
    const fs::path folder = ssh_folder();
    const fs::path key = folder / "id_ed25519";
    ui::print_line(fmt::format("No SSH key found \u2014 generating {}...", key.string()));
    if (auto made = util::make_private_folders(folder); !made) return std::unexpected(errno_error(made.error()));
    // The mode is set on a folder that already existed too. A call interrupted by a signal is
    // repeated; any other failure ends the command before ssh-keygen runs.
    while (::chmod(folder.c_str(), 0700) != 0) {
        if (errno != EINTR) return std::unexpected(errno_error(errno));
    }
    util::ChildSpec spec;
    // The empty argument after -N means no passphrase, so ssh-keygen does not ask for one. The
    // arguments are separate words, so the path needs no shell quoting here.
    spec.argv = {"ssh-keygen", "-t", "ed25519", "-f", key.string(), "-N", "", "-C",
                 fmt::format("{}@vorna", comment_user())};
    spec.in = util::ChildStream::Inherit;
    spec.out = util::ChildStream::Stderr;  // standard output stays free of it
    spec.err = util::ChildStream::Inherit;
    auto ran = util::run_child(spec);
    // A child that could not be run and one that exited with another status than 0 end alike.
    if (!ran || ran->exit_code() != 0) {
        ui::eprint_line("ssh-keygen failed");
        return std::unexpected(Exit{1});
    }
    ui::print_line(fmt::format("Generated SSH key: {}", key.string()));
    return key;
}

// The command that writes the key's own public half beside it: what a ".pub" that
// is not the key's own needs.
std::string write_public_half(std::string_view key) {
    // Both paths are quoted because the user pastes this into a shell, where a space in a path
    // would otherwise split it.
    return fmt::format("write the key's own public half beside it, ssh-keygen -y -f {} > {}", remote::sh_quote(key),
                       remote::sh_quote(std::string(key) + ".pub"));
}

}  // namespace

// A given path is final: when it is missing, the command ends instead of falling back to a default
// key. Only existence is tested here; refuse_unusable_key looks at the key itself.
std::expected<fs::path, CommandResult> resolve_identity(const std::optional<fs::path>& given) {
    if (given) {
        const fs::path key = util::expand_home(given->string());
        if (entry_exists(key)) return key;
        ui::eprint_line(fmt::format("SSH key not found: {}", key.string()));
        return std::unexpected(Exit{1});
    }
    const fs::path folder = ssh_folder();
    // The order decides when both files exist: id_ed25519 wins.
    for (const char* name : {"id_ed25519", "id_rsa"}) {
        if (entry_exists(folder / name)) return folder / name;
    }
    return generate_key();
}

CommandResult refuse_key(const remote::KeyProblem& problem, std::string_view key, std::string_view desktop_name) {
    ui::fail(fmt::format("{}: {}", desktop_name, problem.reason));
    ui::eprint_line(key_fix(problem, key, arm_another_key(desktop_name)));
    return Exit{1};
}

std::optional<CommandResult> refuse_unusable_key(std::string_view key, std::string_view desktop_name,
                                                 KeyCheck check) {
    auto problem = remote::key_file_problem(key);
    // With Holding, a problem that does not have holds_ssh set passes as if there were none.
    if (!problem || (check == KeyCheck::Holding && !problem->holds_ssh)) return std::nullopt;
    return refuse_key(*problem, key, desktop_name);
}

std::expected<fs::path, CommandResult> usable_identity(const std::optional<fs::path>& given,
                                                       std::string_view desktop_name, KeyCheck check) {
    auto key = resolve_identity(given);
    // resolve_identity has already printed its message where it needed one, so the result is
    // passed on without another.
    if (!key) return key;
    if (auto refused = refuse_unusable_key(key->native(), desktop_name, check)) return std::unexpected(*refused);
    return key;
}

std::string arm_another_key(std::string_view desktop_name) {
    // The "<key>" stays literal, for the user to fill in; only the desktop's name is quoted.
    return fmt::format("vorna up {} -i <key>", remote::sh_quote(desktop_name));
}

// The first flag that is set decides, so the order of the tests matters: a key both too open and
// encrypted gets only the chmod advice. The text in `another` is used in every answer but that
// one.
std::string key_fix(const remote::KeyProblem& problem, std::string_view key, std::string_view another) {
    if (problem.too_open) return fmt::format("To mend it: chmod 600 {}", remote::sh_quote(key));
    if (problem.encrypted) {
        return fmt::format("To mend it: add the key to your agent, ssh-add {} (start one first when none runs: eval "
                           "\"$(ssh-agent)\"), or arm a key without a passphrase: {}",
                           remote::sh_quote(key), another);
    }
    if (problem.broken) {
        return fmt::format("To mend it: replace it with a whole copy of the key, with Unix line ends (ssh-keygen -y -f "
                           "{} reads it then), or arm another one: {}",
                           remote::sh_quote(key), another);
    }
    if (problem.other_public || problem.bad_public) {
        return fmt::format("To mend it: {}, or arm another key: {}", write_public_half(key), another);
    }
    // Reached when none of the flags above is set.
    return fmt::format("To mend it: make the key readable, or arm another one: {}", another);
}

fs::path public_key_path(const fs::path& key) {
    fs::path pub = key;
    // Appended, not swapped for an extension: "id.work" becomes "id.work.pub", where
    // replace_extension would give "id.pub".
    pub += ".pub";
    return pub;
}

Result<std::string> read_public_key(const fs::path& key) {
    const fs::path pub = public_key_path(key);
    if (!entry_exists(pub)) return fail(Error::other(fmt::format("SSH public key not found: {}", pub.string())));
    auto text = config::read_regular_file(pub);
    if (!text) return fail(Error::from_io_error(fmt::format("cannot read {}", pub.string())));
    // Tested before parsing, so public_key_line only gets valid UTF-8.
    if (!util::valid_utf8(*text)) return fail(Error::from_io_error("stream did not contain valid UTF-8"));
    auto line = remote::public_key_line(*text);
    if (!line) {
        // The error text continues the sentence after the path, so it has to read as a predicate
        // without a final full stop.
        return fail(Error::other(fmt::format("SSH public key {} {}. To mend it: {}", pub.string(), line.error(),
                                             write_public_half(key.native()))));
    }
    return std::move(*line);
}

}  // namespace vorna::cli::bastion
