"""What a command prints on standard output and could not write is a failed command:
a script must never take a cut or empty output for the whole. A full medium (/dev/full
answers every write with ENOSPC, as a full disk does) or a closed stream ends a command
that succeeded with "error: write standard output: ..." and status 1; a command that
failed keeps its own status. A reader that went away (EPIPE, `vorna list | head -1`) is
no failure, and standard error that cannot be written changes nothing.

Before, `vorna version > /dev/full`, `vorna --help > /dev/full` and `vorna list` into a
full disk ended 0 and said nothing."""
import json
import os
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT, module_sanitizer_vars

KEY = "output-api-key"
FULL = "error: write standard output: No space left on device\n"


@pytest.fixture
def env(platform, vorna_env):
    platform.reset()
    platform.seed(desktops=[dict(id=str(i), name="desk-%02d" % i, status="Stopped") for i in range(40)],
                  templates=[], tokens=[KEY])
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY)
    return vorna_env


def run_into(vorna_bin, env, argv, stdout, stderr=subprocess.PIPE):
    return subprocess.run([vorna_bin, *argv], env=env.with_vars(), cwd=env.cwd, stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=stderr, timeout=DEFAULT_TIMEOUT)


# (arguments, status when standard output is full, standard error then)
CASES = [
    (["version"], 1, FULL),
    (["--help"], 1, FULL),
    (["list", "--help"], 1, FULL),
    (["list"], 1, "Using the API key in VORNA_API_KEY.\n" + FULL),
    # A command that failed on its own keeps its status and its message, and says no more.
    (["start", "no-such-desktop"], 1, None),
    # A usage error goes to standard error, which is open: 2, as always.
    (["list", "--no-such-option"], 2, None),
]


@pytest.mark.parametrize("argv,status,said", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_output_to_a_full_medium_fails_the_command(env, vorna_bin, argv, status, said):
    with open("/dev/full", "wb") as full:
        ran = run_into(vorna_bin, env, argv, full)
    assert ran.returncode == status, ran.stderr
    if said is not None:
        assert ran.stderr.decode() == said
    else:
        assert "write standard output" not in ran.stderr.decode()


def test_a_reader_gone_is_no_failure(env, vorna_bin):
    """The pipe's reader is gone before the table comes: the writes fail with EPIPE,
    quietly, and the command keeps its status."""
    read, write = os.pipe()
    os.close(read)
    try:
        ran = run_into(vorna_bin, env, ["list"], write)
    finally:
        os.close(write)
    assert (ran.returncode, ran.stderr.decode()) == (0, "Using the API key in VORNA_API_KEY.\n")


def test_a_reader_that_stops_early_is_no_failure(env, vorna_bin):
    head = subprocess.Popen(["head", "-n", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ran = run_into(vorna_bin, env, ["list"], head.stdin)
    head.stdin.close()
    assert head.stdout.read().startswith(b"NAME")
    head.wait()
    assert (ran.returncode, ran.stderr.decode()) == (0, "Using the API key in VORNA_API_KEY.\n")


def test_standard_error_that_cannot_be_written_changes_nothing(env, vorna_bin):
    with open("/dev/full", "wb") as full:
        ran = run_into(vorna_bin, env, ["list"], subprocess.PIPE, full)
    assert ran.returncode == 0
    assert ran.stdout.decode().splitlines()[1].startswith("desk-00")


def test_the_modules_main_fails_alike(env, module_dir):
    script = r"""
import json, os, _vorna as v
report = os.dup(1)
full = os.open('/dev/full', os.O_WRONLY)
os.dup2(full, 1)
codes = [v.main(['vorna', 'version']), v.main(['vorna', 'list'])]
os.dup2(report, 1)
os.write(1, json.dumps(codes).encode())
"""
    ran = subprocess.run(["/usr/bin/python3", "-c", script], env=env.with_vars(
        {"PYTHONPATH": module_dir, **module_sanitizer_vars()}), cwd=env.cwd, capture_output=True,
        timeout=DEFAULT_TIMEOUT)
    assert json.loads(ran.stdout) == [1, 1], ran.stderr
    assert ran.stderr.decode().count(FULL) == 2
