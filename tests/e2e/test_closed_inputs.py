"""A standard stream the caller closed, named as a file to read, cannot be read: every
route that reads a file the user names (seed inputs, build profiles, the extra trusted
roots, push sources, job scripts, identity files) fails with status 1 and a message that
names the user's path, never a file the user did not give.

`vorna` holds a closed standard stream's number so that nothing of its own takes it.
When /dev/null held it, /dev/stdin and its kin opened /dev/null again by name, and a
closed input read as empty: a seed image with an empty ks.cfg, status 0."""
import os
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT
from guest_files import shared_box as box  # noqa: F401

KS = "lang en_US.UTF-8\n"

# Each route: the command with NAME where the path goes, and the line that tells
# about NAME, up to the reason.
ROUTES = {
    "kickstart": (["seed", "oemdrv", "--kickstart", "NAME", "-o", "out.iso"], "error: read kickstart file NAME: "),
    "user-data": (["seed", "cidata", "--user-data", "NAME", "--meta-data", "md", "-o", "out.iso"],
                  "error: read user-data file NAME: "),
    "meta-data": (["seed", "cidata", "--user-data", "ud", "--meta-data", "NAME", "-o", "out.iso"],
                  "error: read meta-data file NAME: "),
    "profile": (["build", "NAME"], "error: read profile NAME: "),
    "push": (["push", "box", "NAME"], "error: cannot read NAME: "),
    "job": (["job", "box", "NAME", "--result", "r.json", "--out", "o"], "error: cannot read NAME: "),
    "identity": (["up", "box", "-i", "NAME"], "\u2717 box: ssh cannot read the key NAME: "),
}

# A name for each closed stream, and the stream the shell closes.
NAMES = [("/dev/stdin", 0), ("/dev/fd/0", 0), ("/proc/self/fd/0", 0), ("/dev/stdout", 1), ("/dev/stderr", 2),
         ("k.yaml", 0)]  # k.yaml: a link to /dev/stdin


def run_closed(vorna_bin, argv, closed, env, cwd):
    """Runs vorna with standard stream `closed` closed, as a shell's `N>&-` does."""
    return subprocess.run(["/bin/sh", "-c", 'exec "$@" %d>&-' % closed, "sh", vorna_bin, *argv], env=env, cwd=cwd,
                          capture_output=True, timeout=DEFAULT_TIMEOUT)


@pytest.mark.parametrize("name,closed", NAMES, ids=[n for n, _ in NAMES])
@pytest.mark.parametrize("route", ROUTES)
def test_a_closed_stream_named_as_an_input_cannot_be_read(box, vorna_env, vorna_bin, route, name, closed):
    cwd = vorna_env.cwd
    (cwd / "ud").write_text("#cloud-config\n")
    (cwd / "md").write_text("instance-id: x\n")
    os.symlink("/dev/stdin", cwd / "k.yaml")
    argv, said = ROUTES[route]
    argv = [name if a == "NAME" else a for a in argv]
    ran = run_closed(vorna_bin, argv, closed, vorna_env.with_vars(), cwd)
    told = ran.stderr
    assert not (cwd / "out.iso").exists()
    if closed == 2:  # the message has nowhere to go
        assert (ran.returncode, told) == (1, b"")
        return
    reason = "descriptor %d is not open" % closed
    shown = str(cwd / name) if route == "push" and not name.startswith("/") else name  # push names its source in full
    assert ran.returncode == 1, told
    assert said.replace("NAME", shown) + reason in told.decode().splitlines()
    assert b"/dev/null" not in told


def test_the_extra_roots_named_by_a_closed_stream_cannot_be_read(vorna_env, vorna_bin, standins):
    _, platform, _ = standins
    env = vorna_env.with_vars({"VORNA_BASE_URL": platform.origin, "VORNA_API_KEY": "k",
                               "VORNA_CA_BUNDLE": "/dev/stdin"})
    ran = run_closed(vorna_bin, ["list"], 0, env, vorna_env.cwd)
    assert ran.returncode == 1
    assert ran.stderr.decode().splitlines()[-1] == (
        "error: network: Failed to build HTTP client: cannot read VORNA_CA_BUNDLE file /dev/stdin")


def iso_file(image, name):
    return subprocess.run(["isoinfo", "-i", str(image), "-R", "-x", "/" + name], capture_output=True,
                          check=True).stdout


@pytest.mark.parametrize("how", ["stdin", "fd3", "null"])
def test_an_open_stream_named_as_an_input_is_read(vorna_env, vorna_bin, how):
    cwd = vorna_env.cwd
    (cwd / "ks.cfg").write_text(KS)
    name, redirect = {"stdin": ("/dev/stdin", "< ks.cfg"), "fd3": ("/dev/fd/3", "3< ks.cfg"),
                      "null": ("/dev/null", "")}[how]
    ran = subprocess.run(["/bin/sh", "-c", 'exec "$@" ' + redirect, "sh", vorna_bin, "seed", "oemdrv", "--kickstart",
                          name, "-o", "out.iso"], env=vorna_env.with_vars(), cwd=cwd, capture_output=True,
                         stdin=subprocess.DEVNULL, timeout=DEFAULT_TIMEOUT)
    assert ran.returncode == 0, ran.stderr
    assert iso_file(cwd / "out.iso", "ks.cfg") == (b"" if how == "null" else KS.encode())
