// Whether ssh would offer the user's key: what this machine tells of the key file,
// and what ssh said of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "env_override.hpp"
#include "remote/key.hpp"
#include "standin.hpp"
#include "util/base64.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace remote = vorna::remote;
namespace fs = std::filesystem;

namespace {

// The command line ssh would run with the key: no configuration file but the
// empty one, so that only the environment names an agent.
remote::Argv ssh_line(const std::string& key) { return {"ssh", "-F", "/dev/null", "-i", key, "u@127.0.0.1"}; }

TEST(KeyProblem, TheKeyFileAndSshsOwnWordsTellALocalCause) {
    vorna::test::TempDir dir;
    const std::string key = dir.path() + "/id_ed25519";
    const std::string folder = dir.path() + "/folder";
    fs::create_directory(folder);
    std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const auto load = [&key](const char* reason) {
        return "Load key \"" + key + "\": " + reason + "\nbt: Permission denied (publickey).\r\n";
    };
    const auto could_not_load = [&key](const char* reason) {
        return "ssh could not load the key " + key + " (Load key \"" + key + "\": " + reason + ")";
    };
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
        std::string ssh_err;
        std::optional<std::string> reason;  // none: no local cause
        bool too_open;
        bool broken = false;     // its content holds no key ssh loads
        bool encrypted = false;  // it needs a passphrase
    } cases[] = {
        {"private", key, 0600, "bt: Permission denied (publickey).", std::nullopt, false},
        {"read-only", key, 0400, "", std::nullopt, false},
        {"readable by all", key, 0644,  "", "ssh ignores the key " + key + " because others can read it (mode 0644)",
         true},
        {"readable by the group", key, 0640, "", "ssh ignores the key " + key + " because others can read it (mode 0640)",
         true},
        {"writable by others only", key, 0602, "", "ssh ignores the key " + key + " because others can read it (mode 0602)",
         true},
        {"missing", key + ".gone", 0600, "", "ssh cannot read the key " + key + ".gone: No such file or directory",
         false},
        {"a folder", folder, 0700, "", "ssh cannot read the key " + folder + ": it is not a regular file", false},
        // What ssh says of the key's content, of the file, of its passphrase.
        {"ssh found no key in it", key, 0600, load("invalid format"), could_not_load("invalid format"), false, true},
        {"ssh found it cut short or with CR LF", key, 0600, load("error in libcrypto"),
         could_not_load("error in libcrypto"), false, true},
        {"ssh knows no such key type", key, 0600, load("unknown or unsupported key type"),
         could_not_load("unknown or unsupported key type"), false, true},
        {"ssh may not read it", key, 0600, load("Permission denied"), could_not_load("Permission denied"), false},
        {"ssh found it gone", key, 0600, load("No such file or directory"),
         could_not_load("No such file or directory"), false},
        {"ssh found its mode bad", key, 0600, load("bad permissions"), could_not_load("bad permissions"), false},
        {"ssh could not open it without its passphrase", key, 0600,
         load("incorrect passphrase supplied to decrypt private key"),
         could_not_load("incorrect passphrase supplied to decrypt private key"), false, false, true},
        {"ssh found it missing", key, 0600, "Warning: Identity file " + key + " not accessible: No such file.\n",
         "ssh could not load the key " + key + " (Warning: Identity file " + key + " not accessible: No such file.)",
         false},
        {"ssh could not load another key", key, 0600, "Load key \"/elsewhere/id_rsa\": invalid format\n", std::nullopt,
         false},
        {"ssh found its mode too open", key, 0600,
         "Permissions 0644 for '" + key + "' are too open.\r\nThis private key will be ignored.\n",
         "ssh could not load the key " + key + " (Permissions 0644 for '" + key + "' are too open.)", false},
        {"ssh found another key's mode too open", key, 0600, "Permissions 0644 for '/elsewhere/id_rsa' are too open.\n",
         std::nullopt, false},
        {"ssh signed with a key the public half offered is not", key, 0600,
         "identity_sign: private key " + key + " contents do not match public\nbt: Permission denied (publickey).\n",
         "ssh cannot use the key " + key + ": " + key + ".pub beside it is the public half of another key "
         "(identity_sign: private key " + key + " contents do not match public)",
         false},
        {"ssh could not ask for a passphrase", key, 0600,
         "read_passphrase: can't open /dev/tty: No such device or address\nbt: Permission denied (publickey).\n",
         "ssh could not ask for the passphrase of the key " + key +
             " (read_passphrase: can't open /dev/tty: No such device or address)",
         false, false, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        const auto problem = remote::key_problem(c.path, ssh_line(c.path), c.ssh_err);
        ASSERT_EQ(problem.has_value(), c.reason.has_value()) << c.what << ": " << (problem ? problem->reason : "");
        if (!problem) continue;
        EXPECT_EQ(problem->reason, *c.reason) << c.what;
        EXPECT_EQ(problem->too_open, c.too_open) << c.what;
        EXPECT_EQ(problem->broken, c.broken) << c.what;
        EXPECT_EQ(problem->encrypted, c.encrypted) << c.what;
    }
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key made by ssh-keygen: its type, its format ("" for OpenSSH's own), its
// passphrase.
std::string make_key(const std::string& path, const char* type, const char* format, const char* passphrase) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "t", "-f", path};
    if (*format != '\0') argv.insert(argv.end(), {"-m", format});
    EXPECT_EQ(vorna::testing::run_program(argv).code, 0) << path;
    return path;
}

TEST(KeyProblem, AKeyThatNeedsAPassphraseNoAgentHoldsIsALocalCause) {
    vorna::test::EnvOverride no_agent("SSH_AUTH_SOCK", nullptr);
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string without_pub = make_key(d + "openssh_alone", "ed25519", "", "pass phrase");
    fs::remove(without_pub + ".pub");
    const std::string garbage = d + "garbage";
    std::ofstream(garbage) << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5v\n"
                              "-----END OPENSSH PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n";
    ::chmod(garbage.c_str(), 0600);
    struct Case {
        const char* what;
        std::string path;
        bool encrypted;
    } cases[] = {
        {"OpenSSH, cipher none", make_key(d + "openssh", "ed25519", "", ""), false},
        {"OpenSSH, aes256-ctr", make_key(d + "openssh_enc", "ed25519", "", "pass phrase"), true},
        {"OpenSSH, aes256-ctr, no .pub beside it", without_pub, true},
        {"PEM marked Proc-Type: 4,ENCRYPTED", make_key(d + "pem_enc", "ecdsa", "PEM", "pass phrase"), true},
        {"PKCS#8 ENCRYPTED PRIVATE KEY", make_key(d + "pkcs8_enc", "ecdsa", "PKCS8", "pass phrase"), true},
        {"plain PEM", make_key(d + "pem", "ecdsa", "PEM", ""), false},
        {"plain PKCS#8", make_key(d + "pkcs8", "ecdsa", "PKCS8", ""), false},
        {"garbage that names no cipher", garbage, false},
    };
    for (const auto& c : cases) {
        const auto problem = remote::key_problem(c.path, ssh_line(c.path), "bt: Permission denied (publickey).");
        ASSERT_EQ(problem.has_value(), c.encrypted) << c.what << ": " << (problem ? problem->reason : "");
        if (!problem) continue;
        EXPECT_EQ(problem->reason, "ssh cannot use the key " + c.path +
                                       ": it is protected by a passphrase, no agent holds it, and ssh never asks for "
                                       "a passphrase here")
            << c.what;
        EXPECT_TRUE(problem->encrypted) << c.what;
        EXPECT_FALSE(problem->too_open) << c.what;
    }
}

TEST(KeyProblem, TheKeyFileAndThePublicHalfBesideItAreCheckedBeforeSshRuns) {
    vorna::test::EnvOverride no_agent("SSH_AUTH_SOCK", nullptr);
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string other = make_key(d + "other", "ed25519", "", "");
    // Keys whose ".pub" is then replaced by another key's.
    struct Keyed {
        const char* what;
        std::string path;
        bool comparable;  // the private key file yields its public half without the passphrase
    } keys[] = {
        {"OpenSSH", make_key(d + "openssh", "ed25519", "", ""), true},
        {"OpenSSH behind a passphrase", make_key(d + "openssh_enc", "ed25519", "", "pass phrase"), true},
        {"plain PEM", make_key(d + "pem", "ecdsa", "PEM", ""), true},
        {"PEM behind a passphrase", make_key(d + "pem_enc", "ecdsa", "PEM", "pass phrase"), false},
    };
    for (const auto& k : keys) {
        EXPECT_FALSE(remote::key_file_problem(k.path).has_value()) << k.what << ": its own public half beside it";
        fs::copy_file(other + ".pub", k.path + ".pub", fs::copy_options::overwrite_existing);
        const auto problem = remote::key_file_problem(k.path);
        ASSERT_EQ(problem.has_value(), k.comparable) << k.what;
        if (!problem) continue;
        EXPECT_EQ(problem->reason,
                  "ssh cannot use the key " + k.path + ": " + k.path + ".pub beside it is the public half of another key")
            << k.what;
        EXPECT_TRUE(problem->other_public) << k.what;
        EXPECT_FALSE(problem->holds_ssh) << k.what;
        // What ssh would have tried comes second: the file's own fault is named first.
        EXPECT_EQ(remote::key_problem(k.path, ssh_line(k.path), "bt: Permission denied (publickey).")->reason,
                  problem->reason)
            << k.what;
    }
    // A ".pub" that holds no key is not compared: it is named for what it holds, for
    // the bastion would be armed with it. ssh passes over it, so it is no cause of a
    // failed login; nor is a ".pub" that is missing, left to the arming to name.
    const std::string& openssh = keys[0].path;
    struct Beside {
        const char* what;
        std::optional<std::string> text;  // none: no ".pub"
        std::optional<std::string> fault;
    } besides[] = {
        {"empty", "", "is empty"},
        {"junk", "not a key\n", "holds no valid public key"},
        {"cut short", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI\n", "holds no valid public key"},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& b : besides) {
        fs::remove(openssh + ".pub");
        if (b.text) std::ofstream(openssh + ".pub") << *b.text;
        const auto problem = remote::key_file_problem(openssh);
        ASSERT_EQ(problem.has_value(), b.fault.has_value()) << b.what;
        EXPECT_FALSE(remote::key_problem(openssh, ssh_line(openssh), "bt: Permission denied (publickey).").has_value())
            << b.what;
        if (!problem) continue;
        EXPECT_EQ(problem->reason,
                  "the bastion cannot be armed with the key " + openssh + ": " + openssh + ".pub beside it " + *b.fault)
            << b.what;
        EXPECT_TRUE(problem->bad_public) << b.what;
        EXPECT_FALSE(problem->other_public || problem->holds_ssh || problem->too_open) << b.what;
    }

    // Files that would hold ssh: one that no one writes to, one far larger than any key.
    const std::string fifo = d + "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = d + "huge";
    std::ofstream(huge).close();
    fs::resize_file(huge, std::uintmax_t{300} << 20);  // sparse: no disk is spent
    ::chmod(huge.c_str(), 0600);
    struct Held {
        std::string path;
        std::string reason;
    } held[] = {
        {fifo, "ssh cannot read the key " + fifo + ": it is not a regular file"},
        {huge, "ssh cannot use the key " + huge + ": at 314572800 bytes it is far larger than any key"},
    };
    for (const auto& h : held) {
        const auto problem = remote::key_file_problem(h.path);
        ASSERT_TRUE(problem.has_value()) << h.path;
        EXPECT_EQ(problem->reason, h.reason);
        EXPECT_TRUE(problem->holds_ssh) << h.path;
    }
}

TEST(UnloadableKey, SshKeygenTellsAKeyThatNeedsAPassphraseFromOneWhoseContentIsBroken) {
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string openssh = make_key(d + "openssh", "ed25519", "", "");
    const std::string text = read_all(openssh);
    const auto write = [&d](const char* name, const std::string& content) {
        const std::string path = d + name;
        std::ofstream(path) << content;
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const auto crlf = [](const std::string& lf) {
        std::string out;
        for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const std::string pem = make_key(d + "pem", "rsa", "PEM", "");
    struct Case {
        const char* what;
        std::string path;
        bool loads;
        bool encrypted;
        bool broken;
    } cases[] = {
        {"OpenSSH", openssh, true, false, false},
        {"PEM", pem, true, false, false},
        {"PEM with CR LF: ssh reads it", write("pem_crlf", crlf(read_all(pem))), true, false, false},
        {"OpenSSH behind a passphrase", make_key(d + "locked", "ed25519", "", "pass phrase"), false, true, false},
        {"PEM behind a passphrase", make_key(d + "pem_locked", "ecdsa", "PEM", "pass phrase"), false, true, false},
        {"OpenSSH with CR LF", write("crlf", crlf(text)), false, false, true},
        {"OpenSSH cut short", write("cut", text.substr(0, text.size() / 2)), false, false, true},
        {"not a key", write("junk", "not a key\n"), false, false, true},
        {"empty", write("empty", ""), false, false, true},
    };
    for (const auto& c : cases) {
        const auto problem = remote::unloadable_key(c.path);
        ASSERT_EQ(!problem.has_value(), c.loads) << c.what << ": " << (problem ? problem->reason : "");
        if (!problem) continue;
        EXPECT_EQ(problem->encrypted, c.encrypted) << c.what;
        EXPECT_EQ(problem->broken, c.broken) << c.what;
        if (c.encrypted) {
            EXPECT_EQ(problem->reason, "ssh cannot use the key " + c.path +
                                           ": it is protected by a passphrase, no agent holds it, and ssh never asks "
                                           "for a passphrase here")
                << c.what;
        } else {
            // In ssh-keygen's words, which name the key as ssh's own do.
            EXPECT_TRUE(problem->reason.starts_with("ssh cannot load the key " + c.path + " (Load key \"" + c.path +
                                                    "\": "))
                << c.what << ": " << problem->reason;
        }
    }
}

TEST(ReadSshIdentities, TheAgentTheIdentityFilesAndWhetherOnlyTheyAreOffered) {
    using vorna::test::EnvOverride;
    EnvOverride socket("SSH_AUTH_SOCK", "/run/user/1/environment-agent");
    EnvOverride named("VORNA_T_AGENT", "/run/user/1/named-agent");
    EnvOverride empty("VORNA_T_EMPTY", "");
    EnvOverride unset("VORNA_T_UNSET", nullptr);
    EnvOverride secret("NORDEL_PASSWORD", "secret-password");
    const std::string home = vorna::util::user_database_entry().home;
    const std::string user = vorna::util::user_database_entry().name;
    ASSERT_FALSE(home.empty());
    // What `ssh -G` prints around the lines read here.
    const std::string around = "user bt-7\nhostname bastion.example\nport 443\nbatchmode yes\n";
    struct Case {
        const char* what;
        std::string printed;
        std::optional<std::string> agent;
        bool identities_only;
        std::vector<std::string> files;
        std::vector<std::string> unresolved = {};  // as printed
    } cases[] = {
        {"no identityagent: the environment's", "identitiesonly no\n", "/run/user/1/environment-agent", false, {}},
        {"none", "identityagent none\nidentitiesonly yes\n", std::nullopt, true, {}},
        {"SSH_AUTH_SOCK", "identityagent SSH_AUTH_SOCK\n", "/run/user/1/environment-agent", false, {}},
        {"$VAR", "identityagent $VORNA_T_AGENT\n", "/run/user/1/named-agent", false, {}},
        {"$VAR empty", "identityagent $VORNA_T_EMPTY\n", std::nullopt, false, {}},
        {"$VAR unset", "identityagent $VORNA_T_UNSET\n", std::nullopt, false, {}},
        {"$VAR held from ssh", "identityagent $NORDEL_PASSWORD\n", std::nullopt, false, {}},
        {"a path, with a blank", "identityagent /run/user/1/my agent.sock\n", "/run/user/1/my agent.sock", false, {}},
        {"identity files, ~ and tokens expanded",
         "identitiesonly yes\nidentityfile ~/.ssh/id_ed25519\nidentityfile /keys/%r@%h:%p\n"
         "identityfile %d/k%%1\nidentityfile /k/%u\nidentityfile ~\n",
         "/run/user/1/environment-agent", true,
         {home + "/.ssh/id_ed25519", "/keys/bt-7@bastion.example:443", home + "/k%1", "/k/" + user, home}},
        // Files ssh opens too, which may be any key: marked, never guessed at.
        {"identity files this reader cannot name are marked unresolved",
         "identitiesonly yes\nidentityfile ~other/.ssh/id\nidentityfile /k/%C\nidentityfile /k/end%\n"
         "identityfile /k/plain\nidentityfile ~/.ssh/n-%n.key\nidentityfile /k/%i-%l-%L-%k-%j\n"
         "identityfile %d/%u.key\n",
         "/run/user/1/environment-agent", true, {"/k/plain", home + "/" + user + ".key"},
         {"~other/.ssh/id", "/k/%C", "/k/end%", "~/.ssh/n-%n.key", "/k/%i-%l-%L-%k-%j"}},
    };
    for (const auto& c : cases) {
        const auto read = remote::read_ssh_identities(around + c.printed);
        EXPECT_EQ(read.agent, c.agent) << c.what;
        EXPECT_EQ(read.identities_only, c.identities_only) << c.what;
        EXPECT_EQ(read.identity_files, c.files) << c.what;
        EXPECT_EQ(read.unresolved_identity_files, c.unresolved) << c.what;
    }
    EnvOverride no_socket("SSH_AUTH_SOCK", nullptr);
    EXPECT_EQ(remote::read_ssh_identities(around).agent, std::nullopt);
}

// Whether `ssh-keygen -l` reads `text` as a public key: the reference for what ssh
// takes as one.
bool ssh_keygen_reads(const std::string& text) {
    return vorna::testing::run_program({"ssh-keygen", "-l", "-f", "-"}, text).code == 0;
}

// One field of the OpenSSH wire form: a big-endian 32-bit length, then the bytes.
std::string wire(const std::string& bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           bytes;
}

TEST(PublicKeyLine, EveryCommonKeyPassesInTheFormsItIsWrittenIn) {
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    std::vector<std::string> lines;
    for (const auto& [name, bits] : std::vector<std::pair<const char*, const char*>>{
             {"ed25519", ""}, {"rsa", "2048"}, {"ecdsa", "256"}, {"ecdsa", "384"}, {"ecdsa", "521"}}) {
        const std::string path = d + name + bits;
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", name, "-N", "", "-C", "me@host", "-f", path};
        if (*bits != '\0') argv.insert(argv.end(), {"-b", bits});
        ASSERT_EQ(vorna::testing::run_program(argv).code, 0) << path;
        lines.push_back(std::string(vorna::util::trim_ascii_space(read_all(path + ".pub"))));
    }
    // A security key's line, made by hand (no token is at hand here), and a
    // certificate of the ed25519 key: a type this reader does not know in full.
    const std::string pk(32, '\x07');
    lines.push_back("sk-ssh-ed25519@openssh.com " +
                    vorna::util::base64_encode(wire("sk-ssh-ed25519@openssh.com") + wire(pk) + wire("ssh:")) + " me");
    const std::vector<std::string> sign = {"ssh-keygen", "-q", "-s", d + "rsa2048", "-I", "id", "-n", "me",
                                           d + "ed25519.pub"};
    ASSERT_EQ(vorna::testing::run_program(sign).code, 0);
    lines.push_back(std::string(vorna::util::trim_ascii_space(read_all(d + "ed25519-cert.pub"))));

    for (const auto& line : lines) {
        const std::string no_comment = line.substr(0, line.find(' ', line.find(' ') + 1));
        for (const std::string& text : {line + "\n", line, line + "\r\n", line + "\n\n\n", "\n" + line + "\r\n\r\n",
                                        no_comment + "\n", line + " with more words\n"}) {
            ASSERT_TRUE(ssh_keygen_reads(text)) << text;
            const auto read = remote::public_key_line(text);
            ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
            // What the bastion gets: the line, without the white space around it.
            EXPECT_EQ(*read, vorna::util::trim_ascii_space(text)) << text;
        }
    }
}

TEST(PublicKeyLine, AnythingButOneWholeKeyIsRefusedAsSshRefusesIt) {
    vorna::test::TempDir dir;
    const std::string d = dir.path() + "/";
    struct Made {
        const char* type;
        const char* bits;
    } made[] = {{"ed25519", ""}, {"rsa", "2048"}, {"ecdsa", "256"}, {"ecdsa", "521"}};
    std::vector<std::pair<std::string, std::string>> texts;  // (what, text) ssh does not read as a key
    for (const auto& m : made) {
        const std::string path = d + m.type + m.bits;
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", m.type, "-N", "", "-C", "c", "-f", path};
        if (*m.bits != '\0') argv.insert(argv.end(), {"-b", m.bits});
        ASSERT_EQ(vorna::testing::run_program(argv).code, 0) << path;
        const std::string line(vorna::util::trim_ascii_space(read_all(path + ".pub")));
        const std::string type = line.substr(0, line.find(' '));
        const std::string blob = line.substr(type.size() + 1, line.find(' ', type.size() + 1) - type.size() - 1);
        // Cut short where a failed or interrupted write would leave it.
        for (const std::size_t keep : {std::size_t{1}, blob.size() / 2, blob.size() / 4 * 4 - 4, blob.size() - 1}) {
            texts.emplace_back(type + " cut to " + std::to_string(keep), type + " " + blob.substr(0, keep) + "\n");
        }
        texts.emplace_back(type + " alone", type + "\n");
        // The blob of this key under another type's name.
        texts.emplace_back(type + " named otherwise", std::string(type == "ssh-rsa" ? "ssh-ed25519 " : "ssh-rsa ") +
                                                          blob + " c\n");
        // Whole fields, and one more after them.
        const std::string more = *vorna::util::base64_decode(blob) + wire("x");
        texts.emplace_back(type + " with a field too many", type + " " + vorna::util::base64_encode(more) + "\n");
    }
    // The fields of a key type, each whole, but of the wrong size or name.
    texts.emplace_back("ed25519 of 31 bytes",
                       "ssh-ed25519 " + vorna::util::base64_encode(wire("ssh-ed25519") + wire(std::string(31, 'k'))));
    const std::string other_curve = wire("ecdsa-sha2-nistp256") + wire("nistp384") + wire(std::string(65, 4));
    texts.emplace_back("ecdsa on another curve", "ecdsa-sha2-nistp256 " + vorna::util::base64_encode(other_curve));
    texts.emplace_back("nothing", "");
    texts.emplace_back("blanks", " \t\r\n\n");
    texts.emplace_back("junk", "not a public key\n");
    texts.emplace_back("a private key", read_all(d + "ed25519"));
    texts.emplace_back("an error message", "Load key \"/home/me/.ssh/id_ed25519\": incorrect passphrase supplied\n");
    for (const auto& [what, text] : texts) {
        EXPECT_FALSE(ssh_keygen_reads(text)) << what << ": " << text;
        EXPECT_FALSE(remote::public_key_line(text).has_value()) << what << ": " << text;
    }

    // Why, in the words that follow the file's name. Two lines are one too many,
    // even when ssh would take the key of one of them.
    const std::string line(vorna::util::trim_ascii_space(read_all(d + "ed25519.pub")));
    struct Why {
        std::string text;
        std::string_view fault;
    } whys[] = {
        {"", "is empty"},
        {"\r\n \n", "is empty"},
        {"junk\n", "holds no valid public key"},
        {line.substr(0, 40), "holds no valid public key"},
        {line + "\n" + line + "\n", "holds more than one line"},
        {line + "\njunk\n", "holds more than one line"},
        {"junk\n" + line + "\n", "holds no valid public key"},
    };
    for (const auto& w : whys) {
        const auto read = remote::public_key_line(w.text);
        ASSERT_FALSE(read.has_value()) << w.text;
        EXPECT_EQ(read.error(), w.fault) << w.text;
    }
}

}  // namespace
