// The kickstart and cloud-init texts, line for line.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "seed/render.hpp"
#include "seed/render_text.hpp"
#include "util/unicode.hpp"

namespace vorna::seed_render {

// Turns an account and machine description into the texts of an unattended install: one Anaconda
// kickstart, or the cloud-init user-data and meta-data pair. Both renderers take the same path:
// trim the SSH key, check the values bound for the texts, build the optional key fragment, then
// fill a template with each value escaped for the spot it lands on. The plain password kept in a
// spec is not read by either renderer; only the crypted argument reaches the output. A failed
// check returns before any text is built.
KickstartSpec::KickstartSpec(std::string hostname_, std::string username_, std::string password_,
                             std::string ssh_key_)
    : hostname(std::move(hostname_)),
      username(std::move(username_)),
      password(std::move(password_)),
      ssh_key(std::move(ssh_key_)) {}

// Sets only the four strings; locale, keyboard and poweroff keep their header defaults until the
// caller assigns them. Nothing is validated here, so a spec may hold values that render_cloud_init
// later refuses.
CloudInitSpec::CloudInitSpec(std::string hostname_, std::string username_, std::string password_,
                             std::string ssh_key_)
    : hostname(std::move(hostname_)),
      username(std::move(username_)),
      password(std::move(password_)),
      ssh_key(std::move(ssh_key_)) {}

namespace {

using Field = std::pair<const char*, std::string_view>;

// Every value that goes onto a line of the texts, checked before anything is rendered.
template <std::size_t N>
Status check_fields(const std::array<Field, N>& fields) {
    // Stops at the first bad field in array order, so the caller sees one error, prefixed with the
    // name paired here: a hostname of "a\nb" gives "hostname must not contain control characters
    // or line breaks". Empty values pass, as they hold no character to refuse.
    for (const auto& [name, value] : fields) {
        if (auto checked = detail::check_single_line(name, value); !checked) return checked;
    }
    return {};
}

// Trimming comes before the line check because a key read from a file often ends in a newline,
// which the check would refuse. The result is a view, so it must not outlive the spec it came
// from.
std::string_view trimmed_key(std::string_view key) { return util::trim_unicode_space(key); }

}  // namespace

Result<std::string> render_kickstart(const KickstartSpec& spec, std::string_view crypted) {
    const std::string_view key = trimmed_key(spec.ssh_key);
    // The variant is in the list although it mainly picks an environment: it is also printed
    // verbatim in the kickstart's first comment, where a line break would end the comment and let
    // the rest be read as a directive. A new spec field that reaches the template belongs here
    // too.
    if (auto ok = check_fields(std::array<Field, 8>{{{"hostname", spec.hostname},
                                                    {"username", spec.username},
                                                    {"ssh_key", key},
                                                    {"locale", spec.locale},
                                                    {"keyboard", spec.keyboard},
                                                    {"timezone", spec.timezone},
                                                    {"variant", spec.variant},
                                                    {"crypted password", crypted}}});
        !ok) {
        return fail(ok.error());
    }
    // An absent key leaves a comment in place of the directive. kickstart_word adds its own quotes
    // when needed, while kickstart_in_quotes escapes only the inside, so the quotes around the key
    // stand in the format string; a key needs them because its type, data and comment are
    // separated by blanks.
    const std::string key_line =
        key.empty() ? std::string("# (no SSH key: the bastion authenticates with the guest credentials)")
                    : fmt::format("sshkey --username={} \"{}\"", detail::kickstart_word(spec.username),
                                  detail::kickstart_in_quotes(key));
    // The match ignores case, so "Workstation" works, and an unknown variant such as "kde" is no
    // error: it gets the server environment.
    const std::string lowered = util::lowercase(spec.variant);
    const char* environment = (lowered == "desktop" || lowered == "workstation")
                                  ? "@^workstation-product-environment"
                                  : "@^server-product-environment";
    // Directive values go through kickstart_word, which leaves "Europe/Madrid" or a "$6$" hash
    // bare. The plain {user} is used where added quotes would become part of the text, as in the
    // comment and the here-document, whose quoted 'EOF' also stops shell expansion. With "set
    // -eu", a failing command ends the %post script, and --erroronfail makes that halt the
    // installation.
    return fmt::format(
        "# Fedora {variant} template — Anaconda kickstart\n"
        "# Rendered by the vorna seed builder. Hand-edit before re-using.\n"
        "\n"
        "# --- Locale & keyboard -------------------------------------------------------\n"
        "lang {locale}\n"
        "keyboard {keyboard}\n"
        "timezone {timezone} --utc\n"
        "\n"
        "# --- Network -----------------------------------------------------------------\n"
        "network --bootproto=dhcp --device=link --activate\n"
        "network --hostname={hostname}\n"
        "\n"
        "# --- Auth: root disabled, sudo-enabled `{user}` user ---------------------\n"
        "rootpw --lock\n"
        "user --name={user_word} --groups=wheel --password={crypted} --iscrypted\n"
        "{key_line}\n"
        "\n"
        "# --- Storage: full-disk autopart with LVM -----------------------------------\n"
        "clearpart --all --initlabel\n"
        "autopart --type=lvm\n"
        "bootloader --location=mbr\n"
        "\n"
        "# --- Finish -----------------------------------------------------------------\n"
        "{finish}\n"
        "\n"
        "# --- Packages: the product environment plus what remote access needs --------\n"
        "%packages\n"
        "{environment}\n"
        "openssh-server\n"
        "qemu-guest-agent\n"
        "%end\n"
        "\n"
        "# --- Post-install: passwordless sudo, sshd, guest agent ---------------------\n"
        "%post --erroronfail --log=/root/ks-post.log\n"
        "set -eu\n"
        "\n"
        "install -m 0440 /dev/stdin /etc/sudoers.d/90-{user}-template <<'EOF'\n"
        "{user} ALL=(ALL) NOPASSWD:ALL\n"
        "EOF\n"
        "\n"
        "# Workstation ships sshd installed but disabled, and the VornaVDI bastion has\n"
        "# no other way in — so enable it explicitly rather than relying on the default.\n"
        "systemctl enable sshd\n"
        "systemctl enable qemu-guest-agent\n"
        "%end\n",
        fmt::arg("variant", spec.variant), fmt::arg("locale", detail::kickstart_word(spec.locale)),
        fmt::arg("keyboard", detail::kickstart_word(spec.keyboard)),
        fmt::arg("timezone", detail::kickstart_word(spec.timezone)),
        fmt::arg("hostname", detail::kickstart_word(spec.hostname)), fmt::arg("user", spec.username),
        fmt::arg("user_word", detail::kickstart_word(spec.username)),
        fmt::arg("crypted", detail::kickstart_word(crypted)), fmt::arg("key_line", key_line),
        fmt::arg("finish", spec.poweroff ? "poweroff" : "reboot --eject"), fmt::arg("environment", environment));
}

Result<CloudInitTexts> render_cloud_init(const CloudInitSpec& spec, std::string_view crypted) {
    const std::string_view key = trimmed_key(spec.ssh_key);
    // This has to run before the escaping below: yaml_in_quotes hands back text that is not UTF-8
    // unescaped, so a quote inside it would close the scalar early.
    if (auto ok = check_fields(std::array<Field, 6>{{{"hostname", spec.hostname},
                                                    {"username", spec.username},
                                                    {"ssh_key", key},
                                                    {"locale", spec.locale},
                                                    {"keyboard", spec.keyboard},
                                                    {"crypted password", crypted}}});
        !ok) {
        return fail(ok.error());
    }
    // The fragment carries its own indentation and final newline, since the template puts
    // {key_block} on no line of its own. Four spaces make authorized-keys a sibling of allow-pw
    // under "ssh:"; an empty block leaves just the blank line.
    const std::string key_block =
        key.empty() ? std::string()
                    : fmt::format("    authorized-keys:\n      - \"{}\"\n", detail::yaml_in_quotes(key));
    CloudInitTexts texts;
    // yaml_scalar decides about quotes itself, so it may only fill a whole value; yaml_in_quotes
    // serves places already inside double quotes. A username "on" thus gives username: "on" and
    // realname: "on (autoinstall)". Late commands run in the installer, with the new system
    // mounted at /target, hence the prefixed paths and "curtin in-target".
    texts.user_data = fmt::format(
        "#cloud-config\n"
        "# Ubuntu Server — unattended install via subiquity autoinstall.\n"
        "# Rendered by the vorna seed builder.\n"
        "\n"
        "autoinstall:\n"
        "  version: 1\n"
        "\n"
        "  locale: {locale}\n"
        "  keyboard:\n"
        "    layout: {keyboard}\n"
        "\n"
        "  identity:\n"
        "    hostname: {hostname}\n"
        "    realname: \"{quoted_user} (autoinstall)\"\n"
        "    username: {user_scalar}\n"
        "    password: \"{crypted}\"\n"
        "\n"
        "  ssh:\n"
        "    install-server: true\n"
        "    # Password auth stays on: the VornaVDI bastion authenticates to the guest\n"
        "    # with the username/password in `guest_properties.credentials`, not with\n"
        "    # the key it forwarded. Turning it off locks the bastion out of every\n"
        "    # desktop made from this template.\n"
        "    allow-pw: true\n"
        "{key_block}"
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
        "    - \"echo '{quoted_user} ALL=(ALL) NOPASSWD:ALL' > /target/etc/sudoers.d/90-{quoted_user}-template\"\n"
        "    - \"chmod 0440 /target/etc/sudoers.d/90-{quoted_user}-template\"\n"
        "\n"
        "  interactive-sections: []\n"
        "  shutdown: {shutdown}\n",
        fmt::arg("locale", detail::yaml_scalar(spec.locale)), fmt::arg("keyboard", detail::yaml_scalar(spec.keyboard)),
        fmt::arg("hostname", detail::yaml_scalar(spec.hostname)), fmt::arg("user_scalar", detail::yaml_scalar(spec.username)),
        fmt::arg("quoted_user", detail::yaml_in_quotes(spec.username)),
        fmt::arg("crypted", detail::yaml_in_quotes(crypted)), fmt::arg("key_block", key_block),
        fmt::arg("shutdown", spec.poweroff ? "poweroff" : "reboot"));
    // The suffix is joined before quoting, so the decision is made on the final text: hostname
    // "1234" gives a bare 1234-seed but a quoted "1234", which would otherwise read as an integer.
    // The id depends on the hostname alone, so rendering again repeats it.
    texts.meta_data = fmt::format("instance-id: {}\nlocal-hostname: {}\n", detail::yaml_scalar(spec.hostname + "-seed"),
                                  detail::yaml_scalar(spec.hostname));
    return texts;
}

}  // namespace vorna::seed_render
