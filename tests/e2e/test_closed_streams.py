"""A standard stream the caller closed stays closed: `vorna` holds its number from the
start, so nothing it opens for itself (a temporary file, libcurl's sockets, the Ctrl-C
pipe, a library loaded on first use) ever takes it, and every read or write of that
stream fails as on a closed descriptor. Each case runs under strace, and the program's
own calls are checked: no descriptor of its own got the number, and no byte went
through it.

Before, a closed standard output's number went to the program's next descriptor:
`pull NAME FILE -` copied its own temporary file into itself and ended 0 with the
bytes lost (or filled libcurl's wake-up socket and hung), and `list` wrote its table
into that socket."""
import json
import os
import signal
import subprocess
import time

import pytest

import descriptor_trace
from conftest import DEFAULT_TIMEOUT, preload
from guest_files import shared_box as box  # noqa: F401

CLOSINGS = [(0,), (1,), (2,), (0, 1, 2)]
DATA = bytes(range(256)) * 1200  # 300 kB: more than a socket's buffer holds


def forget_route(vorna_env):
    (vorna_env.config / "routes.json").unlink()


def expected(command, closed, box_table):
    """(status, standard output, standard error) of `command` with `closed` closed."""
    out_closed, err_closed = 1 in closed, 2 in closed
    if command.startswith("pull"):
        # Without a cached route, the route is looked up and the bastion armed first.
        said = b"" if command == "pull" else ("\u2713 Resolved desktop: box (state: Started)\n"
                                              "\u2713 Bastion armed\n").encode()
        if out_closed:
            said += b"error: I/O error: Bad file descriptor\n"
        return (1 if out_closed else 0), (b"" if out_closed else DATA), (b"" if err_closed else said)
    if command == "list":
        # A table that could not be written is a failed command.
        said = b"Using the API key in VORNA_API_KEY.\n"
        if out_closed:
            said += b"error: write standard output: Bad file descriptor\n"
        return (1 if out_closed else 0), b"" if out_closed else box_table, b"" if err_closed else said
    if command == "seed":
        if out_closed:
            said = b"error: write ISO 9660 image /dev/stdout: descriptor 1 is not open\n"
            return 1, b"", b"" if err_closed else said
        return 0, None, None  # the image, and the lines that follow it on standard error
    raise AssertionError(command)


@pytest.mark.parametrize("closed", CLOSINGS, ids=lambda c: "closed-" + "".join(map(str, c)))
@pytest.mark.parametrize("command", ["pull", "pull-uncached", "list", "seed"])
def test_a_closed_standard_stream_is_never_the_programs_own(box, vorna_env, vorna_bin, run_vorna, tmp_path, command,
                                                            closed):
    box.put("closed/big.bin", DATA)
    listed = run_vorna("list")
    assert listed.returncode == 0, listed.stderr
    (vorna_env.cwd / "ks").write_text("lang en_US.UTF-8\n")
    argv = {"pull": ["pull", "box", "closed/big.bin", "-"], "pull-uncached": ["pull", "box", "closed/big.bin", "-"],
            "list": ["list"], "seed": ["seed", "oemdrv", "--kickstart", "ks", "-o", "/dev/stdout"]}[command]
    if command == "pull-uncached":
        forget_route(vorna_env)
    temp = tmp_path / "temp"
    temp.mkdir()
    traces = tmp_path / "traces"
    traces.mkdir()
    proc, prefix, _ = descriptor_trace.start([vorna_bin, *argv], closed, vorna_env.with_vars({"TMPDIR": str(temp)}),
                                             vorna_env.cwd, str(traces))
    status, out, err, wrong = descriptor_trace.finish(proc, prefix, vorna_bin, closed, DEFAULT_TIMEOUT)
    assert wrong == []
    want_status, want_out, want_err = expected(command, closed, listed.stdout.encode())
    assert status == want_status, err
    if want_out is not None:
        assert (out, err) == (want_out, want_err)
    else:
        assert out.startswith(b"\0" * 32768) and len(out) % 2048 == 0
    assert os.listdir(temp) == []
    assert sorted(os.listdir(vorna_env.cwd)) == ["ks"]


@pytest.mark.parametrize("closed", [()] + CLOSINGS, ids=lambda c: "closed-" + "".join(map(str, c)))
def test_ctrl_c_ends_the_command_whatever_is_closed(box, vorna_env, vorna_bin, tmp_path, hold_rename, closed):
    """Ctrl-C while the image waits in its temporary file: 130, the file gone, and
    "Aborted." where standard error is open."""
    (vorna_env.cwd / "ks").write_text("lang en_US.UTF-8\n")
    mark = tmp_path / "held"
    traces = tmp_path / "traces"
    traces.mkdir()
    env = vorna_env.with_vars({"LD_PRELOAD": preload(hold_rename), "HOLD_MARK": str(mark)})
    proc, prefix, pid_file = descriptor_trace.start(
        [vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", "out/seed.iso"], closed, env, vorna_env.cwd,
        str(traces))
    try:
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while not mark.exists():
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert [p.name for p in (vorna_env.cwd / "out").iterdir()][0].endswith(".tmp")
        os.kill(int(open(pid_file).read()), signal.SIGINT)
        status, out, err, wrong = descriptor_trace.finish(proc, prefix, vorna_bin, closed, DEFAULT_TIMEOUT)
    finally:
        proc.kill()
        proc.wait()
    assert wrong == []
    assert (status, out, err) == (130, b"", b"" if 2 in closed else b"rename held\n\nAborted.\n")
    assert list((vorna_env.cwd / "out").iterdir()) == []


RECORDING_SSH = """#!/bin/sh
exec 9>>"%s"
for n in 0 1 2; do
    if [ -e /proc/$$/fd/$n ]; then printf '%%s open\\n' $n >&9; else printf '%%s closed\\n' $n >&9; fi
done
exec 9>&-
exec "%s" "$@"
"""


@pytest.mark.parametrize("cached", [True, False], ids=["route-cached", "route-looked-up"])
@pytest.mark.parametrize("closed", CLOSINGS, ids=lambda c: "closed-" + "".join(map(str, c)))
def test_ssh_gets_the_standard_streams_as_the_caller_gave_them(box, vorna_env, vorna_bin, tmp_path, cached, closed):
    """`exec` hands its standard output to ssh as it is: closed by the caller, it is
    closed in ssh too (before, it could be one of the program's own sockets). ssh's
    input is /dev/null and its errors go through a pipe of vorna's, whatever the
    caller's are."""
    folder = tmp_path / "bin"
    folder.mkdir()
    log = tmp_path / "streams"
    real = os.path.join(vorna_env.vars["PATH"].split(":")[0], "ssh")
    wrapper = folder / "ssh"
    wrapper.write_text(RECORDING_SSH % (log, real))
    wrapper.chmod(0o755)
    if not cached:
        forget_route(vorna_env)
    env = vorna_env.with_vars({"PATH": "%s:%s" % (folder, vorna_env.vars["PATH"])})
    redirect = " ".join("%d>&-" % n for n in closed)
    ran = subprocess.run(["/bin/sh", "-c", 'exec "$@" ' + redirect, "sh", vorna_bin, "exec", "box", "exit 3"],
                         env=env, cwd=vorna_env.cwd, stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=DEFAULT_TIMEOUT)
    assert ran.returncode == 3, ran.stderr
    seen = log.read_text().splitlines()
    assert seen[-3:] == ["0 open", "1 closed" if 1 in closed else "1 open", "2 open"]
    if not cached:
        assert json.loads((vorna_env.config / "routes.json").read_text())["box"]
