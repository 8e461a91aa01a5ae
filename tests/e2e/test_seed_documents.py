"""The seed texts read back by the readers the installers use: the user-data and
meta-data through a YAML loader (cloud-init reads them with PyYAML), the kickstart's
command lines split into words the way kickstart splits them. Every value the
validators let through comes back exactly as it was given."""
import json
import shlex
import subprocess
import textwrap

import pytest

from conftest import module_sanitizer_vars

yaml = pytest.importorskip("yaml")

KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMz8"
HOSTS = ["web01", "1234", "0123", "0x1f", "2024-01-02", "1e5", "0b101", "inf", "nan"]
USERS = ["ana", "on", "no", "yes", "null", "true", "off", "y", "n", "_svc"]
TEXTS = ["en_US.UTF-8", "en_US: x", "#x", "us #comment", "", " x", "x ", "@x", "`x", "%x", "[x]", "{x}", "*x",
         "&x", "!x", "|x", ">x", "'x", '"x', "x:", "? x", "- x", "-", "1.0", "~", "=", "<<", "it's", 'a "b" c\\',
         "\u00e9t\u00e9", "x\ufeff", "\uffff", "12:30", "2001-12-14 21:59:43.10 -5", "0o17", ".5", "+1", "Yes"]
KEYS = [KEY + " ana@laptop", KEY + ' "ana\'s key"', KEY + " back\\slash", KEY + " it's #1", KEY, "  " + KEY + " x \n"]


def cases():
    """Every value of every list at least once, the lists taken side by side."""
    n = max(len(HOSTS), len(USERS), len(TEXTS), len(KEYS))
    for i in range(n):
        yield dict(hostname=HOSTS[i % len(HOSTS)], username=USERS[i % len(USERS)], ssh_key=KEYS[i % len(KEYS)],
                   locale=TEXTS[i % len(TEXTS)], keyboard=TEXTS[(i + 7) % len(TEXTS)],
                   timezone=TEXTS[(i + 13) % len(TEXTS)])


@pytest.fixture(scope="module")
def rendered(module_dir):
    """Each case with its user-data, meta-data and kickstart as the module renders them."""
    script = textwrap.dedent("""
        import json, sys, _vorna as v
        out = []
        for c in json.load(sys.stdin):
            common = dict(locale=c['locale'], keyboard=c['keyboard'])
            ci = v.render_cloud_init(c['hostname'], c['username'], 'secret-pass', c['ssh_key'], **common)
            ks = v.render_kickstart(c['hostname'], c['username'], 'secret-pass', c['ssh_key'],
                                    timezone=c['timezone'], **common)
            out.append([c, ci[0], ci[1], ks])
        print(json.dumps(out))
    """)
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": module_dir, "HOME": "/nonexistent", "LANG": "C.UTF-8",
           **module_sanitizer_vars()}
    out = subprocess.run(["/usr/bin/python3", "-c", script], input=json.dumps(list(cases())), capture_output=True,
                         text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_user_data_and_meta_data_read_back_as_given(rendered):
    for case, user_data, meta_data, _ in rendered:
        doc = yaml.safe_load(user_data)["autoinstall"]
        key = case["ssh_key"].strip()
        user = case["username"]
        assert doc["locale"] == case["locale"], user_data
        assert doc["keyboard"] == {"layout": case["keyboard"]}, user_data
        assert doc["identity"]["hostname"] == case["hostname"], user_data
        assert doc["identity"]["username"] == user, user_data
        assert doc["identity"]["realname"] == user + " (autoinstall)"
        assert doc["ssh"]["authorized-keys"] == [key], user_data
        assert doc["late-commands"][1:] == [
            "echo '%s ALL=(ALL) NOPASSWD:ALL' > /target/etc/sudoers.d/90-%s-template" % (user, user),
            "chmod 0440 /target/etc/sudoers.d/90-%s-template" % user]
        assert yaml.safe_load(meta_data) == {"instance-id": case["hostname"] + "-seed",
                                             "local-hostname": case["hostname"]}, meta_data


def test_kickstart_commands_read_back_as_given(rendered):
    for case, _, _, kickstart in rendered:
        words = {}
        for line in kickstart.splitlines():
            if line.startswith(("lang ", "keyboard ", "timezone ", "network --hostname", "user ", "sshkey ")):
                split = shlex.split(line, comments=True)
                words[split[0] if split[0] != "network" else "network"] = split[1:]
        assert words["lang"] == [case["locale"]], kickstart
        assert words["keyboard"] == [case["keyboard"]], kickstart
        assert words["timezone"] == [case["timezone"], "--utc"], kickstart
        assert words["network"] == ["--hostname=" + case["hostname"]]
        assert words["user"][0] == "--name=" + case["username"]
        assert words["sshkey"] == ["--username=" + case["username"], case["ssh_key"].strip()], kickstart
