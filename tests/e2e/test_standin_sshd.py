"""The sshd stand-in itself: keys armed through the stand-in platform let the client
in, the forced command plays the bastion's greeting, silences and failures, the client
wrappers never touch the account's ~/.ssh, and closing removes everything."""
import json
import os
import pwd
import ssl
import subprocess
import sys
import urllib.request

import pytest

from conftest import DEFAULT_TIMEOUT

ROOT = os.environ.get("VORNA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests.standins import certs  # noqa: E402
from tests.standins.platform import PlatformServer  # noqa: E402
from tests.standins.sshd import Sshd  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the sshd stand-in needs root")

TOKEN = "sshd-token"


@pytest.fixture
def world(tmp_path):
    sshd = Sshd()
    platform = None
    try:
        sshd.start()
        cert, key = certs.make_server_cert(str(tmp_path), "platform", [sshd.address])
        platform = PlatformServer(sshd.address, cert, key, tokens=[TOKEN]).start()
        platform.ca = os.path.join(str(tmp_path), "ca.pem")
        platform.bastion_keys_dir = sshd.keys_dir
        yield sshd, platform
    finally:
        if platform is not None:
            platform.stop()
        sshd.close()


def api(platform, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(platform.origin + "/api/v4" + path, data=data, method=method)
    req.add_header("Authorization", "Bearer " + TOKEN)
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, context=ssl.create_default_context(cafile=platform.ca),
                                timeout=DEFAULT_TIMEOUT) as r:
        return json.loads(r.read() or b"null")


def ssh(sshd, user, key, command, home):
    return subprocess.run(["ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                           "-p", "443", "-i", key, "%s@%s" % (user, sshd.address), command],
                          env={"PATH": sshd.client_path(), "HOME": home}, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)


def real_ssh_folder():
    """What the account's own ~/.ssh holds (names and modification times), or None."""
    folder = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".ssh")
    if not os.path.isdir(folder):
        return None
    return {name: os.stat(os.path.join(folder, name)).st_mtime_ns for name in os.listdir(folder)}


def test_keys_armed_through_the_platform_let_the_client_in(world, tmp_path):
    sshd, platform = world
    real_before = real_ssh_folder()
    desktop = sshd.desktop_id("a")
    user = sshd.add_user("bt-" + desktop)
    platform.seed(desktops=[{"id": desktop, "name": "lab", "status": "Started"}])
    key, public = sshd.client_key(folder=str(tmp_path / "keys"))
    home = str(tmp_path / "home")

    api(platform, "PUT", "/item/desktop/%s/bastion/authorized-keys" % desktop, {"authorized_keys": [public]})
    assert ssh(sshd, user, key, "true", home).returncode == 255  # SSH is still off on the bastion

    entry = api(platform, "GET", "/item/desktop/%s/bastion" % desktop)
    entry["ssh"]["enabled"] = True
    api(platform, "PUT", "/item/desktop/%s/bastion" % desktop, entry)
    out = ssh(sshd, user, key, "echo hi; id -un", home)
    assert (out.returncode, out.stdout) == (0, "hi\n" + user + "\n"), out.stderr
    # The host key went to the test's own known-hosts file.
    with open(os.path.join(home, ".ssh", "known_hosts")) as f:
        assert f.read().startswith("[%s]:443 ssh-ed25519 " % sshd.address)
    assert real_ssh_folder() == real_before


def test_the_bastion_plays_greetings_silences_and_failures(world, tmp_path):
    sshd, _ = world
    user = sshd.add_user("bt-" + sshd.desktop_id("b"))
    key, public = sshd.client_key()
    sshd.authorize(user, [public])
    home = str(tmp_path / "home")

    sshd.play(user, greeting="Welcome.\nEnjoy.\n", silent=1)
    first = ssh(sshd, user, key, "echo reached", home)
    assert (first.returncode, first.stdout) == (0, "Welcome.\nEnjoy.\n")
    second = ssh(sshd, user, key, "echo reached", home)
    assert (second.returncode, second.stdout) == (0, "Welcome.\nEnjoy.\nreached\n")

    sshd.play(user, fail="Permission denied (publickey,password).", code=5, times=1)
    failed = ssh(sshd, user, key, "echo reached", home)
    assert (failed.returncode, failed.stdout, failed.stderr) == (5, "", "Permission denied (publickey,password).\n")
    assert ssh(sshd, user, key, "echo reached", home).stdout == "reached\n"


def test_a_changed_host_key_is_refused(world, tmp_path):
    sshd, _ = world
    user = sshd.add_user("bt-" + sshd.desktop_id("c"))
    key, public = sshd.client_key()
    sshd.authorize(user, [public])
    home = str(tmp_path / "home")
    assert ssh(sshd, user, key, "true", home).returncode == 0
    sshd.change_host_key()
    refused = ssh(sshd, user, key, "true", home)
    assert refused.returncode == 255
    assert "REMOTE HOST IDENTIFICATION HAS CHANGED" in refused.stderr


def test_close_removes_the_accounts_the_folder_and_the_server():
    sshd = Sshd()
    sshd.start()
    user = sshd.add_user("bt-" + sshd.desktop_id("d"))
    root, pid = sshd.root, sshd.proc.pid
    sshd.close()
    with pytest.raises(KeyError):
        pwd.getpwnam(user)
    assert not os.path.exists(root)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
