"""What the tests of `vorna push`, `vorna pull` and `vorna job` share: a running desktop
whose guest is this machine's sh behind a real sshd playing the bastion (`box`, a
fixture: a test file takes it with `from guest_files import box`), files written in
its home as the guest would, and guests played to fail one kind of session.

Every line the command line writes goes to standard error (standard output carries
only a pulled file's bytes)."""
import itertools
import json
import os
import pwd
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import DEFAULT_TIMEOUT, VornaEnv
from tests.standins.sshd import SFTP_SERVER

CHECK = "\u2713"
CROSS = "\u2717"
ARROW = "\u2192"

_ids = itertools.count(1)


def all_bytes():
    return bytes(range(256)) * 2


class Box:
    """A running desktop whose route `up` has cached, its guest's home, and the play
    folder that scripts its bastion."""

    def __init__(self, world, desktop):
        self.world = world
        self.desktop = desktop
        self.user = world.user(desktop)
        self.home = Path(world.sshd.homes) / self.user
        self.play = Path(world.sshd.play_dir) / self.user

    def own(self, path):
        """The path and the folders above it, up to the home, the guest's own."""
        entry = pwd.getpwnam(self.user)
        while path != self.home:
            os.lchown(path, entry.pw_uid, entry.pw_gid)
            path = path.parent

    def put(self, rel, data):
        """A file made in the guest's home as if the guest had made it."""
        path = self.home / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        self.own(path)
        return path

    def folder(self, rel, mode):
        """A folder of the guest's own with the mode given."""
        path = self.home / rel
        path.mkdir(parents=True, exist_ok=True)
        self.own(path)
        path.chmod(mode)
        return path

    def link(self, rel, target):
        path = self.home / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, path)
        self.own(path)
        return path

    def script(self, text):
        """A guest of the test's own: `text` runs before the session's command."""
        (self.play / "guest").write_text("""%s
case "$SSH_ORIGINAL_COMMAND" in
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % (text, SFTP_SERVER))

    def plain_sha256sum(self):
        """A `sha256sum` first on the guest's PATH that prints names as they are, never
        escaped, as a minimal guest's may."""
        folder = self.play / "bin"
        folder.mkdir(exist_ok=True)
        tool = folder / "sha256sum"
        tool.write_text("#!/bin/sh\nfor f do printf '%s  %s\\n' \"$(/usr/bin/sha256sum < \"$f\" | /usr/bin/cut -c1-64)\""
                        " \"$f\"; done\n")
        tool.chmod(0o755)
        self.script('PATH="%s:$PATH"; export PATH' % folder)

    def files(self, rel):
        """The regular files below a guest folder, relative to it, with their bytes."""
        root = self.home / rel
        return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture
def box(guest_world, vorna_env, run_vorna):
    return Box(guest_world, guest_world.up(vorna_env, run_vorna, "f%d" % next(_ids), "box"))


def _readied(guest_world, vorna_bin, tmp_path_factory):
    """The one desktop of the module's guest world that `vorna up` readied, and the
    environment it ran in; readied on the first call."""
    if getattr(guest_world, "readied", None) is None:
        env = VornaEnv(tmp_path_factory.mktemp("readied"))

        def run(*args):
            return subprocess.run([vorna_bin, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  env=env.with_vars(), cwd=env.cwd, timeout=DEFAULT_TIMEOUT)

        guest_world.readied = env, guest_world.up(env, run, "read", "box")
    return guest_world.readied


@pytest.fixture
def shared_box(guest_world, vorna_bin, tmp_path_factory, vorna_env):
    """The module's one readied desktop as `box`, for the tests that only read from its
    guest: each test finds the platform seeded afresh, the bastion playing no fault,
    and in its own home a copy of the key, the known host and the cached route (which
    names the copy of the key). What a test writes in the guest's home as the guest
    stays there for the next one, so these tests use names of their own."""
    readied, d = _readied(guest_world, vorna_bin, tmp_path_factory)
    guest_world.setup(vorna_env, [d])
    shutil.copytree(readied.home / ".ssh", vorna_env.home / ".ssh")
    routes = json.loads((readied.config / "routes.json").read_text())
    for route in routes.values():
        route["key"] = route["key"].replace(str(readied.home), str(vorna_env.home), 1)
    vorna_env.write_config("routes.json", json.dumps(routes))
    return Box(guest_world, d)


def write_tree(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def one_line(stderr, pattern):
    assert re.fullmatch(pattern + "\n", stderr), stderr


# A guest whose unpacking sessions are accepted and end with exit 0 without running;
# every other session, scp's over SFTP included, goes on as the bastion plays it.
NO_UNPACKING = """case "$SSH_ORIGINAL_COMMAND" in
    *"tar xzf "*) exit 0 ;;
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % SFTP_SERVER


# A bastion that fails one kind of guest session, named by the shell pattern of its
# command line, in one way: "silent" accepts it and ends with exit 0 without
# running it; "bastion" ends it with the bastion's exit 255 and its complaint;
# "cut" runs it and cuts its answer short. Every other session, scp's over SFTP
# included, goes on as usual.
BASTION_TEXT = "kex_exchange_identification: Connection closed by remote host"
FAULTS = {
    "silent": "exit 0",
    "bastion": "echo '%s' >&2; exit 255" % BASTION_TEXT,
    "cut": '/bin/sh -c "$SSH_ORIGINAL_COMMAND" | head -c 100; exit 0',
}


def count_sessions(box, guest_world):
    """A guest that counts its sessions, scp's included, in the play file "count"
    (from none: a desktop shared by tests may have counted before)."""
    play = Path(guest_world.sshd.play_dir) / box.user
    (play / "count").unlink(missing_ok=True)
    (play / "guest").write_text("""echo x >> "$(dirname "$0")/count"
case "$SSH_ORIGINAL_COMMAND" in
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % SFTP_SERVER)
    return lambda: len((play / "count").read_text().split()) if (play / "count").exists() else 0


def broken_scp_env(vorna_env, tmp_path):
    broken = tmp_path / "broken-bin"
    broken.mkdir(exist_ok=True)
    (broken / "scp").write_text("#!/bin/sh\necho 'scp: Connection closed' >&2\nexit 1\n")
    (broken / "scp").chmod(0o755)
    return {"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])}


def script(vorna_env, name, text):
    path = vorna_env.cwd / name
    path.write_text(text)
    return path
