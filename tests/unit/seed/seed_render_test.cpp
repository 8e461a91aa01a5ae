// SHA-512-crypt against the published vectors and `openssl passwd -6`, the two seed
// texts line for line, the refusal of values that would break a line, and the checks
// of the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "child_process.hpp"
#include "seed/render.hpp"

using namespace vorna::seed_render;
using vorna::testing::run_program;

namespace {

// The 64 characters of crypt's own base64, which starts with "./" and differs in order from the
// usual one. The random salts are checked against it.
constexpr std::string_view ALPHABET = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Holds no quote or backslash, so it appears unescaped in the expected texts. Being at namespace
// scope, it can be used by the setter lambdas below without a capture, which would keep them from
// converting to function pointers.
const std::string KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMz8 ana@laptop";

// The newline that ends the text adds no empty last line, so a text of 45 terminated lines gives
// 45 entries. The tests index the result from 0, and a line added to a template shifts the numbers
// after it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Success gives an empty string, so one comparison covers both outcomes: equal to "" means
// accepted, and equal to a text means refused with just that text.
std::string message(const vorna::Status& s) { return s ? "" : s.error().fmt(); }
template <class T>
std::string message(const vorna::Result<T>& r) { return r ? "" : r.error().fmt(); }

// Hashes the same input with the openssl program as an independent reference. The password goes in
// as one line on standard input, so it must not hold a newline itself.
std::string openssl_crypt(const std::string& password, const std::string& salt, unsigned rounds) {
    // The rounds travel inside the salt argument: 1000 rounds with salt "ab" become
    // "rounds=1000$ab". At 5000, the scheme's default, the field is left out, as sha512_crypt
    // leaves it out, and so the two strings can be compared whole.
    const std::string salt_arg = rounds == 5000 ? salt : fmt::format("rounds={}${}", rounds, salt);
    auto out = run_program({"openssl", "passwd", "-6", "-stdin", "-salt", salt_arg}, password + "\n");
    // A failed run is recorded, but the helper still returns what it got. ASSERT_EQ cannot stand
    // here because it returns without a value, which a function returning a string does not allow.
    EXPECT_EQ(out.code, 0);
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
}

}  // namespace

// Besides the digests these cases fix the shape of the string. Salts are cut to 16 characters, so
// "toolongsaltstring" (17) shows as "toolongsaltstrin", and the rounds field appears for 10000 but
// not for 5000.
TEST(Sha512Crypt, PublishedVectors) {
    struct Case { const char* password; const char* salt; unsigned rounds; const char* expected; };
    const Case cases[] = {
        {"Hello world!", "saltstring", 5000,
         "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
        {"Hello world!", "saltstringsaltstring", 10000,
         "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/"
         "YTBmSK6H9qs/y3RnOaw5v."},
        {"This is just a test", "toolongsaltstring", 5000,
         "$6$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1yxdYcz/e1JSbq3y6JMxxl8audkUEm0"},
        {"a very much longer text to encrypt.  This one even stretches over morethan one line.",
         "anotherlongsaltstring", 1400,
         "$6$rounds=1400$anotherlongsalts$POfYwTEok97VWcjxIiSOjiykti.o/pQs.wPvMxQ6Fm7I6IoYN3CmLs66x9t0oSwbtEW7o7UmJEiDwGqd8p4ur1"},
        {"we have a short salt string but not a short password", "short", 77777,
         "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcGZelFl5CxtgfiAc0"},
        {"a short string", "asaltof16chars..", 123456,
         "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu.Ec6ycULevoBK25fs2xXgMNrCzIMVcgEJAstJeonj1"},
    };
    for (const auto& c : cases) {
        auto out = sha512_crypt(c.password, std::string_view(c.salt), c.rounds);
        // Must come before the dereference below: ASSERT_TRUE leaves the test on failure, and a
        // failed result has no value to read.
        ASSERT_TRUE(out) << message(out);
        EXPECT_EQ(*out, c.expected);
    }
}

TEST(Sha512Crypt, AgreesWithOpensslOnRandomInputs) {
    // The fixed seed gives the same generator output on each run, so a failure can be repeated.
    // The distributions may map it to other values under another standard library.
    std::mt19937 rng(20240607);
    // Salt characters that the hashing accepts; the password may hold any printable ASCII
    // and UTF-8 text (`openssl passwd -stdin` reads one line).
    std::string salt_chars;
    // Runs from '!' to '~', 94 characters, of which the six in the list below are left out. The
    // bound excludes 0x7F, the largest value of a signed char, so the counter cannot overflow.
    for (char c = 0x21; c < 0x7F; ++c) {
        if (std::string_view("$:!*;\\").find(c) == std::string_view::npos) salt_chars.push_back(c);
    }
    for (int i = 0; i < 12; ++i) {
        std::string password;
        // A length of 0 is possible, so the empty password can come up too, except in the rounds
        // where the UTF-8 suffix is added.
        const int plen = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int k = 0; k < plen; ++k) password.push_back(static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7E)(rng)));
        // Rounds 0, 3, 6 and 9 end in three characters of seven bytes, which shows that the hash
        // works on the UTF-8 bytes as they are.
        if (i % 3 == 0) password += "ñü€";
        std::string salt;
        const int slen = std::uniform_int_distribution<int>(1, 16)(rng);
        // Both bounds of the distribution are inclusive, hence the size less one.
        for (int k = 0; k < slen; ++k) salt.push_back(salt_chars[std::uniform_int_distribution<std::size_t>(0, salt_chars.size() - 1)(rng)]);
        // Rounds 0, 4 and 8 are pinned to 5000, so the form without a rounds field is sure to be
        // compared; a draw from 1000 to 12000 would seldom hit it.
        const unsigned rounds = i % 4 == 0 ? 5000 : std::uniform_int_distribution<unsigned>(1000, 12000)(rng);
        auto ours = sha512_crypt(password, std::string_view(salt), rounds);
        ASSERT_TRUE(ours) << message(ours);
        EXPECT_EQ(*ours, openssl_crypt(password, salt, rounds)) << "salt " << salt << " rounds " << rounds;
    }
}

TEST(Sha512Crypt, RandomSaltsAreSixteenAlphabetCharactersAndVerify) {
    // No salt given means a random one is made. That differs from an empty salt, which is used as
    // it is.
    auto a = sha512_crypt("correct horse", std::nullopt, 5000);
    auto b = sha512_crypt("correct horse", std::nullopt, 5000);
    ASSERT_TRUE(a && b);
    // Position 3 is just past "$6$". This holds only for 5000 rounds, since any other count puts a
    // rounds field before the salt.
    const std::string salt_a = a->substr(3, 16), salt_b = b->substr(3, 16);
    // Sixteen characters out of 64 give 2^96 salts, so two equal ones point to a broken generator
    // and not to chance.
    EXPECT_NE(salt_a, salt_b);
    for (const auto& s : {salt_a, salt_b}) {
        EXPECT_TRUE(std::ranges::all_of(s, [](char c) { return ALPHABET.find(c) != std::string_view::npos; }));
    }
    EXPECT_EQ((*a)[19], '$');
    // Prefix, salt, separator and digest, 106 in all. The digest has 64 bytes, or 512 bits; at 6
    // bits a character that takes 86.
    EXPECT_EQ(a->size(), 3 + 16 + 1 + 86);
    // The salt is read back out of the result and given to openssl, which proves that the salt
    // shown is the one that was hashed.
    EXPECT_EQ(*a, openssl_crypt("correct horse", salt_a, 5000));
}

TEST(Sha512Crypt, RoundsFieldAndRange) {
    auto five = sha512_crypt("pw", std::string_view("abc"), 5000);
    // One more than the default is enough to bring the rounds field in; leaving it out would make
    // a verifier use 5000 rounds and reject the right password.
    auto other = sha512_crypt("pw", std::string_view("abc"), 5001);
    auto low = sha512_crypt("pw", std::string_view("abc"), 1000);
    ASSERT_TRUE(five && other && low);
    EXPECT_TRUE(five->starts_with("$6$abc$"));
    EXPECT_TRUE(other->starts_with("$6$rounds=5001$abc$"));
    EXPECT_TRUE(low->starts_with("$6$rounds=1000$abc$"));
    // The values just outside both ends of the range, then zero and the largest 32-bit number.
    // They are refused, not moved to the nearest limit.
    for (unsigned bad : {0u, 999u, 1'000'000'000u, 4'294'967'295u}) {
        // The range is checked before the salt: the bad salt here is never looked at.
        EXPECT_EQ(message(sha512_crypt("pw", std::string_view("a:b"), bad)),
                  "sha512_crypt rounds must be between 1000 and 999999999");
    }
}

TEST(Sha512Crypt, GivenSalts) {
    // The middle field has two uses: the salt expected in the output when ok is true, else the
    // exact error text.
    struct Case { std::string salt; std::string shown_or_error; bool ok; };
    // A '$' would end the salt early, and ':' or a newline would break the colon-separated,
    // line-based files in which such hashes are kept. This check wins over the next one: "\n" is a
    // control character too but gets this message, while "\r" gets the other.
    const std::string bad_sep = "sha512_crypt salt must not contain '$', ':' or newlines";
    const std::string bad_char = "sha512_crypt salt must not contain blanks, control characters, '!', '*', ';' or '\\'";
    const Case cases[] = {
        {"abcdefghijklmnopqrst", "abcdefghijklmnop", true},  // cut to 16
        {"abcdefghijklmnop$x", "abcdefghijklmnop", true},    // the check runs on the cut salt
        {"", "", true},                                      // empty is used as it is
        {"abcdefghijklmnopé", "abcdefghijklmnop", true},     // non-ASCII beyond the cut is never used
        {"ab:c", bad_sep, false},
        {"ab$c", bad_sep, false},
        {"ab\nc", bad_sep, false},
        {"abcdéf", "sha512_crypt salt must be ASCII", false},
        {"é", "sha512_crypt salt must be ASCII", false},
        {"ab\rc", bad_char, false},
        {"ab c", bad_char, false},
        {"ab!c", bad_char, false},
        {std::string("ab\0c", 4), bad_char, false},
    };
    for (const auto& c : cases) {
        auto out = sha512_crypt("password", std::string_view(c.salt), 5000);
        if (c.ok) {
            ASSERT_TRUE(out) << c.salt << ": " << message(out);
            // The closing "$" belongs to the comparison. Without it a salt cut too late, such as
            // 17 characters, would still match the 16 expected.
            EXPECT_TRUE(out->starts_with("$6$" + c.shown_or_error + "$")) << *out;
        } else {
            EXPECT_EQ(message(out), c.shown_or_error) << c.salt;
        }
    }
    // With an empty salt the two separators stand side by side. The whole string is compared here,
    // so the digest is fixed and not only the prefix.
    auto empty = sha512_crypt("pw", std::string_view(""), 5000);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty,
              "$6$$Z7WSO9A8tKGD2oGB9t2ViKdYTIHgnjMZIbdOJElGnO.QoZE5zDsfnF1WHM.IL2KPxhNG4/v/zU9LBcGhxg5Uy.");
    // The length 9 is given because the constructor would otherwise stop at the NUL and pass only
    // "pass", which is a valid password.
    EXPECT_EQ(message(sha512_crypt(std::string("pass\0word", 9), std::string_view("abc"), 5000)),
              "sha512_crypt password must not contain NUL characters");
}

// ---- kickstart ---------------------------------------------------------------------

TEST(RenderKickstart, WholeTextWithKey) {
    // The key comes with blanks and a newline around it, and the expected line shows it trimmed.
    // The ready-made digest is written as given, and the plain password of the spec appears
    // nowhere in the text.
    KickstartSpec spec("web01", "ana", "secret-pass", "  " + KEY + "\n");
    auto text = render_kickstart(spec, "$6$abc$DIGEST");
    ASSERT_TRUE(text) << message(text);
    const std::string expected =
        "# Fedora server template — Anaconda kickstart\n"
        "# Rendered by the vorna seed builder. Hand-edit before re-using.\n"
        "\n"
        "# --- Locale & keyboard -------------------------------------------------------\n"
        "lang en_US.UTF-8\n"
        "keyboard us\n"
        "timezone Europe/Madrid --utc\n"
        "\n"
        "# --- Network -----------------------------------------------------------------\n"
        "network --bootproto=dhcp --device=link --activate\n"
        "network --hostname=web01\n"
        "\n"
        "# --- Auth: root disabled, sudo-enabled `ana` user ---------------------\n"
        "rootpw --lock\n"
        "user --name=ana --groups=wheel --password=$6$abc$DIGEST --iscrypted\n"
        "sshkey --username=ana \"" + KEY + "\"\n"
        "\n"
        "# --- Storage: full-disk autopart with LVM -----------------------------------\n"
        "clearpart --all --initlabel\n"
        "autopart --type=lvm\n"
        "bootloader --location=mbr\n"
        "\n"
        "# --- Finish -----------------------------------------------------------------\n"
        "reboot --eject\n"
        "\n"
        "# --- Packages: the product environment plus what remote access needs --------\n"
        "%packages\n"
        "@^server-product-environment\n"
        "openssh-server\n"
        "qemu-guest-agent\n"
        "%end\n"
        "\n"
        "# --- Post-install: passwordless sudo, sshd, guest agent ---------------------\n"
        "%post --erroronfail --log=/root/ks-post.log\n"
        "set -eu\n"
        "\n"
        "install -m 0440 /dev/stdin /etc/sudoers.d/90-ana-template <<'EOF'\n"
        "ana ALL=(ALL) NOPASSWD:ALL\n"
        "EOF\n"
        "\n"
        "# Workstation ships sshd installed but disabled, and the VornaVDI bastion has\n"
        "# no other way in — so enable it explicitly rather than relying on the default.\n"
        "systemctl enable sshd\n"
        "systemctl enable qemu-guest-agent\n"
        "%end\n";
    EXPECT_EQ(*text, expected);
    const auto lines = lines_of(*text);
    ASSERT_EQ(lines.size(), 45u);
    // The section headings are padded with dashes to a fixed width, 79 characters for the first
    // two and 78 for the later ones.
    for (int i : {3, 8}) EXPECT_EQ(lines[i].size(), 79u) << i;
    for (int i : {17, 22, 25, 32}) EXPECT_EQ(lines[i].size(), 78u) << i;
    // This heading contains the username and its dashes do not make up for it, so its length is 69
    // plus the name: 72 for "ana".
    EXPECT_EQ(lines[12].size(), 69u + 3u);
}

TEST(RenderKickstart, ChosenLines) {
    // The variant is matched without regard to case, and only "workstation" and "desktop" as whole
    // words choose the workstation environment. Anything else falls back to the server one without
    // an error, "workstation-x" and "ws" included.
    struct Case { std::string key; std::string variant; bool poweroff; std::string key_line; std::string env; };
    // Takes the place of the sshkey line when the key is empty or blank, so the text keeps its 45
    // lines and the indexes below hold with and without a key.
    const std::string no_key = "# (no SSH key: the bastion authenticates with the guest credentials)";
    const Case cases[] = {
        {" \n\t\r\n ", "server", false, no_key, "@^server-product-environment"},
        {"", "Workstation", true, no_key, "@^workstation-product-environment"},
        {KEY, "DESKTOP", false, "sshkey --username=ana \"" + KEY + "\"", "@^workstation-product-environment"},
        {"", "workstation-x", false, no_key, "@^server-product-environment"},
        {"", "ws", false, no_key, "@^server-product-environment"},
        {"", "everything", false, no_key, "@^server-product-environment"},
        {"", "WORKSTATİON", false, no_key, "@^server-product-environment"},  // İ lower-cases to two characters
    };
    for (const auto& c : cases) {
        KickstartSpec spec("web01", "ana", "secret-pass", c.key);
        spec.variant = c.variant;
        spec.poweroff = c.poweroff;
        auto text = render_kickstart(spec, "$6$abc$D");
        ASSERT_TRUE(text) << message(text);
        const auto lines = lines_of(*text);
        // Stops the test before the indexing below, which would read past the end of a shorter
        // vector.
        ASSERT_EQ(lines.size(), 45u);
        // The title keeps the variant as it was typed, "DESKTOP" for instance; case is ignored
        // only when the environment is chosen.
        EXPECT_EQ(lines[0], "# Fedora " + c.variant + " template — Anaconda kickstart");
        EXPECT_EQ(lines[15], c.key_line);
        EXPECT_EQ(lines[23], c.poweroff ? "poweroff" : "reboot --eject");
        EXPECT_EQ(lines[27], c.env) << c.variant;
    }
}

// ---- cloud-init --------------------------------------------------------------------

TEST(RenderCloudInit, WholeTextsWithAndWithoutKey) {
    CloudInitSpec spec("web01", "ana", "secret-pass", "\t" + KEY + " \n");
    spec.poweroff = true;
    auto texts = render_cloud_init(spec, "$6$abc$DIGEST");
    ASSERT_TRUE(texts) << message(texts);
    const std::string expected =
        "#cloud-config\n"
        "# Ubuntu Server — unattended install via subiquity autoinstall.\n"
        "# Rendered by the vorna seed builder.\n"
        "\n"
        "autoinstall:\n"
        "  version: 1\n"
        "\n"
        "  locale: en_US.UTF-8\n"
        "  keyboard:\n"
        "    layout: us\n"
        "\n"
        "  identity:\n"
        "    hostname: web01\n"
        "    realname: \"ana (autoinstall)\"\n"
        "    username: ana\n"
        "    password: \"$6$abc$DIGEST\"\n"
        "\n"
        "  ssh:\n"
        "    install-server: true\n"
        "    # Password auth stays on: the VornaVDI bastion authenticates to the guest\n"
        "    # with the username/password in `guest_properties.credentials`, not with\n"
        "    # the key it forwarded. Turning it off locks the bastion out of every\n"
        "    # desktop made from this template.\n"
        "    allow-pw: true\n"
        "    authorized-keys:\n"
        "      - \"" + KEY + "\"\n"
        "\n"
        "  storage:\n"
        "    layout:\n"
        "      name: lvm\n"
        "\n"
        "  network:\n"
        "    version: 2\n"
        "    ethernets:\n"
        "      anyeth:\n"
        "        match:\n"
        "          name: \"en*\"\n"
        "        dhcp4: true\n"
        "\n"
        "  packages:\n"
        "    - qemu-guest-agent\n"
        "\n"
        "  late-commands:\n"
        "    - \"curtin in-target --target=/target -- systemctl enable qemu-guest-agent\"\n"
        "    - \"echo 'ana ALL=(ALL) NOPASSWD:ALL' > /target/etc/sudoers.d/90-ana-template\"\n"
        "    - \"chmod 0440 /target/etc/sudoers.d/90-ana-template\"\n"
        "\n"
        "  interactive-sections: []\n"
        "  shutdown: poweroff\n";
    EXPECT_EQ(texts->user_data, expected);
    // The meta-data is a second, separate text. Both of its lines come from the hostname, the
    // first with "-seed" added.
    EXPECT_EQ(texts->meta_data, "instance-id: web01-seed\nlocal-hostname: web01\n");

    // The same spec is changed and rendered again. A blank key removes the "authorized-keys:" line
    // and its one item, so 49 lines become 47 and "storage:" moves up from index 27 to 25. The
    // kickstart differs here: it puts a comment in the key's place.
    spec.ssh_key = " \r\n ";
    spec.poweroff = false;
    auto plain = render_cloud_init(spec, "$6$abc$DIGEST");
    ASSERT_TRUE(plain);
    const auto lines = lines_of(plain->user_data);
    ASSERT_EQ(lines.size(), 47u);
    EXPECT_EQ(lines[23], "    allow-pw: true");
    EXPECT_EQ(lines[24], "");
    EXPECT_EQ(lines[25], "  storage:");
    EXPECT_EQ(lines[46], "  shutdown: reboot");
}

// ---- values a reader would take otherwise ------------------------------------------

// Each value as the user-data and the kickstart write it: unchanged when YAML and
// kickstart read it back as it is, else quoted with what must be escaped.
TEST(RenderQuoting, ValuesAreQuotedOnlyWhereTheyWouldBeMisread) {
    // The two columns differ because the readers do. YAML gives plain words a type: "on" is a
    // boolean, "1:30" a base-60 number in YAML 1.1, "~" null. A colon matters to it only before a
    // blank or at the end, so "a:b" stays bare and "x:" does not. Kickstart splits its lines into
    // words as a shell does, so there blanks, quotes, "#" and the empty value need quoting, while
    // numbers and "on" do not.
    struct Case {
        std::string value;
        std::string yaml;       // after "locale: "
        std::string kickstart;  // after "lang "
    } cases[] = {
        // needing nothing: as they are
        {"en_US.UTF-8", "en_US.UTF-8", "en_US.UTF-8"},
        {"de-latin1-nodeadkeys", "de-latin1-nodeadkeys", "de-latin1-nodeadkeys"},
        {"us#x", "us#x", "\"us#x\""},                  // YAML comments need a blank first; kickstart's do not
        {"a:b", "a:b", "a:b"},
        {"-x", "-x", "-x"},
        {"web-01", "web-01", "web-01"},
        {"\u00e9t\u00e9", "\u00e9t\u00e9", "\u00e9t\u00e9"},
        {"1e5x", "1e5x", "1e5x"},
        {".", ".", "."},
        // YAML would read another thing, or nothing
        {"en_US: x", "\"en_US: x\"", "\"en_US: x\""},
        {"us #comment", "\"us #comment\"", "\"us #comment\""},
        {"1234", "\"1234\"", "1234"},
        {"0x1F", "\"0x1F\"", "0x1F"},
        {"1e5", "\"1e5\"", "1e5"},
        {"1.5", "\"1.5\"", "1.5"},
        {".inf", "\".inf\"", ".inf"},
        {"on", "\"on\"", "on"},
        {"NO", "\"NO\"", "NO"},
        {"null", "\"null\"", "null"},
        {"~", "\"~\"", "~"},
        {"2024-01-02", "\"2024-01-02\"", "2024-01-02"},
        {"2024-1-2", "2024-1-2", "2024-1-2"},          // a date only with two-digit month and day
        {"1:30", "\"1:30\"", "1:30"},
        {"<<", "\"<<\"", "<<"},
        {"", "\"\"", "\"\""},
        {" us", "\" us\"", "\" us\""},
        {"us ", "\"us \"", "\"us \""},
        {"*x", "\"*x\"", "*x"},
        {"&x", "\"&x\"", "&x"},
        {"!x", "\"!x\"", "!x"},
        {"[x]", "\"[x]\"", "[x]"},
        {"- x", "\"- x\"", "\"- x\""},
        {"x:", "\"x:\"", "x:"},
        {"say \"hi\"\\", "say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},  // YAML reads quotes inside a word
        {"it's", "it's", "\"it's\""},
        {"'x'", "\"'x'\"", "\"'x'\""},
        {"\xEF\xBB\xBFx", "\"\\uFEFFx\"", "\xEF\xBB\xBFx"},
    };
    for (const auto& c : cases) {
        // The locale serves as the probe for both formats. It stands above the key in both texts,
        // so its indexes, 7 here and 4 in the kickstart, do not depend on the key.
        CloudInitSpec ci("web01", "ana", "secret-pass", "");
        ci.locale = c.value;
        auto texts = render_cloud_init(ci, "$6$abc$D");
        ASSERT_TRUE(texts) << message(texts);
        EXPECT_EQ(lines_of(texts->user_data)[7], "  locale: " + c.yaml) << c.value;
        KickstartSpec ks("web01", "ana", "secret-pass", "");
        ks.locale = c.value;
        auto text = render_kickstart(ks, "$6$abc$D");
        ASSERT_TRUE(text) << message(text);
        EXPECT_EQ(lines_of(*text)[4], "lang " + c.kickstart) << c.value;
    }
}

TEST(RenderQuoting, EveryFieldIsWrittenForItsPlace) {
    // Holds double quotes, a single quote and a backslash. Inside the double quotes that both
    // formats put around a key, the first and the last must be escaped and the single quote must
    // not.
    const std::string key = "ssh-ed25519 AAAAC3Nz \"ana's key\" \\o/";
    // A hostname and a username that pass for a number and a boolean in YAML, so leaving out the
    // quotes would change their type.
    CloudInitSpec ci("1234", "on", "secret-pass", key);
    ci.keyboard = "us #intl";
    auto texts = render_cloud_init(ci, "$6$abc$D");
    ASSERT_TRUE(texts) << message(texts);
    const auto lines = lines_of(texts->user_data);
    EXPECT_EQ(lines[9], "    layout: \"us #intl\"");
    EXPECT_EQ(lines[12], "    hostname: \"1234\"");
    // The suffix makes this value harmless, yet the quotes are there: the template writes them
    // itself, as the plain "ana" case above shows too.
    EXPECT_EQ(lines[13], "    realname: \"on (autoinstall)\"");
    EXPECT_EQ(lines[14], "    username: \"on\"");
    EXPECT_EQ(lines[25], "      - \"ssh-ed25519 AAAAC3Nz \\\"ana's key\\\" \\\\o/\"");
    // Within the command the name stays bare. The whole command is one quoted YAML string, so "on"
    // is not a value of its own there.
    EXPECT_EQ(lines[44], "    - \"echo 'on ALL=(ALL) NOPASSWD:ALL' > /target/etc/sudoers.d/90-on-template\"");
    // Quoting is decided for the complete value: "1234-seed" cannot be read as a number and stays
    // bare, while "1234" alone is quoted.
    EXPECT_EQ(texts->meta_data, "instance-id: 1234-seed\nlocal-hostname: \"1234\"\n");

    KickstartSpec ks("web01", "ana", "secret-pass", key);
    ks.keyboard = "us #intl";
    // The blank would split the zone into two arguments, so it is quoted, and the "--utc" option
    // stays outside the quotes.
    ks.timezone = "America/Argentina/Buenos Aires";
    auto text = render_kickstart(ks, "$6$abc$D");
    ASSERT_TRUE(text) << message(text);
    const auto kl = lines_of(*text);
    EXPECT_EQ(kl[5], "keyboard \"us #intl\"");
    EXPECT_EQ(kl[6], "timezone \"America/Argentina/Buenos Aires\" --utc");
    EXPECT_EQ(kl[15], "sshkey --username=ana \"ssh-ed25519 AAAAC3Nz \\\"ana's key\\\" \\\\o/\"");
}

// ---- values that would break a line -----------------------------------------------

TEST(RenderSafety, ControlCharactersAndLineBreaksAreRefusedInEveryField) {
    // Besides ASCII controls the list has the UTF-8 forms of U+0085, U+2028 and U+2029, which YAML
    // 1.1 takes as line breaks. The last entry needs its length, since a plain literal would end
    // at the NUL. Each bad character has an "x" before it and a "y" after it, so trimming cannot
    // remove it.
    const std::vector<std::string> bad = {"x\ny", "x\ry", "x\ty", "x\x1b[1my", "x\x7fy", "x\xC2\x85y",
                                          "x\xE2\x80\xA8y", "x\xE2\x80\xA9y", "x\x0by", std::string("x\0y", 3)};
    using KsSetter = void (*)(KickstartSpec&, const std::string&);
    // Each name is also the start of the expected message. The variant is in the list although it
    // is only written into the title comment: a line break there would end the comment and turn
    // the rest into a kickstart command.
    const std::vector<std::pair<std::string, KsSetter>> ks_fields = {
        {"hostname", [](KickstartSpec& s, const std::string& v) { s.hostname = v; }},
        {"username", [](KickstartSpec& s, const std::string& v) { s.username = v; }},
        {"ssh_key", [](KickstartSpec& s, const std::string& v) { s.ssh_key = KEY + v; }},
        {"locale", [](KickstartSpec& s, const std::string& v) { s.locale = v; }},
        {"keyboard", [](KickstartSpec& s, const std::string& v) { s.keyboard = v; }},
        {"timezone", [](KickstartSpec& s, const std::string& v) { s.timezone = v; }},
        {"variant", [](KickstartSpec& s, const std::string& v) { s.variant = v; }},
    };
    for (const auto& value : bad) {
        for (const auto& [field, set] : ks_fields) {
            // A new spec for each field, so that it holds one bad value only. With a reused one,
            // the error of a field set earlier could be reported instead.
            KickstartSpec spec("web01", "ana", "secret-pass", KEY);
            set(spec, value);
            EXPECT_EQ(message(render_kickstart(spec, "$6$abc$D")),
                      field + " must not contain control characters or line breaks")
                << field;
        }
        CloudInitSpec ci("web01", "ana", "secret-pass", KEY);
        ci.keyboard = "us" + value;
        EXPECT_EQ(message(render_cloud_init(ci, "$6$abc$D")), "keyboard must not contain control characters or line breaks");
        // The bad value sits between two keys. For the "\n" entry this is a second key on a line
        // of its own, which is refused and not split into two entries.
        CloudInitSpec key("web01", "ana", "secret-pass", KEY + value + "ssh-rsa AAAA");
        EXPECT_EQ(message(render_cloud_init(key, "$6$abc$D")), "ssh_key must not contain control characters or line breaks");
        // The digest is an argument of its own and not part of the spec, so it is checked as well
        // before it goes into the text.
        EXPECT_EQ(message(render_cloud_init(CloudInitSpec("web01", "ana", "secret-pass", ""), "$6$a" + value + "$D")),
                  "crypted password must not contain control characters or line breaks");
    }
    // The byte 0xFF occurs nowhere in UTF-8. Such text has no characters to look at, so it gets
    // its own message and not the one about control characters.
    CloudInitSpec broken("web01", "ana", "secret-pass", "");
    broken.locale = "en\xFF";
    EXPECT_EQ(message(render_cloud_init(broken, "$6$abc$D")), "locale must be valid UTF-8");
    // Printable text of any script is kept: as it is where the reader takes it as one
    // value (YAML), in quotes where blanks would split it (kickstart).
    KickstartSpec spec("web01", "ana", "secret-pass", "");
    spec.keyboard = "de (nodeadkeys) — ñ";
    auto text = render_kickstart(spec, "$6$abc$D");
    ASSERT_TRUE(text);
    EXPECT_EQ(lines_of(*text)[5], "keyboard \"de (nodeadkeys) — ñ\"");
    CloudInitSpec ci("web01", "ana", "secret-pass", "");
    // The same value goes to both formats. In YAML a blank or a parenthesis within plain text does
    // not end the value, so no quotes are added.
    ci.keyboard = spec.keyboard;
    auto texts = render_cloud_init(ci, "$6$abc$D");
    ASSERT_TRUE(texts);
    EXPECT_EQ(lines_of(texts->user_data)[9], "    layout: de (nodeadkeys) — ñ");
}

// ---- validators ---------------------------------------------------------------------

TEST(SeedValidators, Table) {
    using Check = vorna::Status (*)(std::string_view);
    // An empty error means that the value is accepted, because message() returns "" for success.
    struct Case { Check check; std::string input; std::string error; };
    const std::string host_chars = "hostname must contain only lowercase a-z, 0-9, and '-'";
    const std::string host_ends = "hostname must not start or end with '-'";
    const std::string user_chars = "username must contain only lowercase a-z, 0-9, '_' and '-'";
    const std::string not_key = "ssh_key must be an OpenSSH public key (ssh-ed25519/ssh-rsa/ecdsa-sha2-…)";
    // Lengths are tried on both sides of their limits, 63 and 64 for hostnames, 32 and 33 for
    // usernames. Where a value breaks several rules, the row fixes which message wins: "" is
    // reported for its length, and "josé" as not ASCII, while "wéb" gets the hostname's character
    // message. Keys are trimmed first, so a newline at the end passes but one inside does not, and
    // the type must be followed by a blank: "ssh-ed25519AAAA" is refused.
    const Case cases[] = {
        {validate_hostname, std::string(63, 'a'), ""},
        {validate_hostname, "web-01", ""},
        {validate_hostname, std::string(64, 'a'), "hostname length must be 1..=63"},
        {validate_hostname, "", "hostname length must be 1..=63"},
        {validate_hostname, "-abc", host_ends},
        {validate_hostname, "abc-", host_ends},
        {validate_hostname, "Web01", host_chars},
        {validate_hostname, "wéb", host_chars},
        {validate_username, "_svc", ""},
        {validate_username, "ana-b_2", ""},
        {validate_username, "9lives", "username must start with a lowercase letter or underscore"},
        {validate_username, "ana.b", user_chars},
        {validate_username, std::string(33, 'a'), "username length must be 1..=32"},
        {validate_username, std::string(32, 'a'), ""},
        {validate_username, "", "username length must be 1..=32"},
        {validate_username, "josé", "username must be ASCII"},
        {validate_password, "ñññññññň", ""},  // 8 characters, 16 bytes
        {validate_password, "abcdefg", "password must be at least 8 characters"},
        {validate_password, "ññññ", "password must be at least 8 characters"},  // 8 bytes, 4 characters
        {validate_ssh_key, "  " + KEY + "\n", ""},
        {validate_ssh_key, "ecdsa-sha2-nistp256 AAAA", ""},
        {validate_ssh_key, "sk-ssh-ed25519 AAAA", ""},
        {validate_ssh_key, "sk-ecdsa-sha2-nistp256@openssh.com AAAA", ""},
        {validate_ssh_key, "ssh-rsa AAAA", ""},
        {validate_ssh_key, "ssh-ed25519AAAA", not_key},
        {validate_ssh_key, "", not_key},
        {validate_ssh_key, "ssh-dss AAAA", not_key},
        {validate_ssh_key, KEY + "\nssh-rsa AAAA", "ssh_key must be a single line"},
        {validate_ssh_key, KEY + "\rx", "ssh_key must be a single line"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(c.check(c.input)), c.error) << c.input;
}
