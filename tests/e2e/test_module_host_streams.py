"""The module's `main()` in a host whose standard streams are closed behaves as the
`vorna` command does with them closed: for the length of the call each closed number is
held, so nothing of the library's takes it and nothing written there arrives anywhere,
and the host finds it closed again afterwards. A number that already holds a descriptor
of the library's (libcurl's wake-up socket, made by a client call while the host had 1
closed) is written into by no command.

Before, `pull NAME FILE -` with the host's standard output closed put its temporary file
on number 1 and copied it into itself: status 0, the file lost."""
import json
import os
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT, module_sanitizer_vars
from guest_files import shared_box as box  # noqa: F401

DATA = bytes(range(256)) * 1200

# Runs the commands given with the host's streams in `closed` closed, one `main()` each,
# and reports what each returned and what each closed number was afterwards.
SCRIPT = r"""
import json, os, sys, threading, _vorna as v
plan = json.loads(sys.argv[1])
report = os.open('report.json', os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
os.dup2(report, 9)  # above every number the host or the library touches here
os.close(report)

def kind(n):
    try:
        os.fstat(n)
    except OSError:
        return 'closed'
    return os.readlink('/proc/self/fd/%d' % n)

for n in plan['closed']:
    os.close(n)
out = {}
if plan.get('socket_first'):
    # A client call while 1 is closed: the library's wake-up socket lands on 1.
    v.Client(v.Session(os.environ['VORNA_API_KEY'], 'api-key'), os.environ['VORNA_BASE_URL']).get_desktops()
    out['before'] = kind(1)
if plan.get('replace'):
    # A host thread puts its own file on 1 while the command runs.
    mine = os.open('mine', os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
    def replace():
        import time
        time.sleep(1)
        os.dup2(mine, 1, inheritable=False)
    threading.Thread(target=replace).start()
out['codes'] = [v.main(['vorna'] + argv) for argv in plan['commands']]
out['after'] = {n: kind(n) for n in range(3)}
if plan.get('socket_first'):
    # The socket that was there before is still the library's, and still works.
    out['still'] = len(v.Client(v.Session(os.environ['VORNA_API_KEY'], 'api-key'),
                               os.environ['VORNA_BASE_URL']).get_desktops())
os.write(9, json.dumps(out).encode())
"""


def run_module(vorna_env, module_dir, plan):
    env = vorna_env.with_vars({"PYTHONPATH": module_dir, **module_sanitizer_vars()})
    ran = subprocess.run(["/usr/bin/python3", "-c", SCRIPT, json.dumps(plan)], env=env, cwd=vorna_env.cwd,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT)
    assert ran.returncode == 0, ran.stderr
    return json.loads((vorna_env.cwd / "report.json").read_text()), ran


PULL = ["pull", "box", "host/small.bin", "-"]
CLOSINGS = [(0,), (1,), (2,), (0, 1, 2)]


@pytest.mark.parametrize("closed", CLOSINGS, ids=lambda c: "closed-" + "".join(map(str, c)))
def test_main_in_a_host_with_closed_streams_acts_as_the_command(box, vorna_env, module_dir, closed):
    box.put("host/small.bin", DATA)
    (vorna_env.cwd / "ks").write_text("lang en_US.UTF-8\n")
    commands = [PULL, ["list"], ["seed", "oemdrv", "--kickstart", "/dev/stdin", "-o", "s.iso"]]
    got, ran = run_module(vorna_env, module_dir, {"closed": list(closed), "commands": commands})
    out_closed, in_closed = 1 in closed, 0 in closed
    # seed: written, then its report cannot be, when only standard output is closed.
    assert got["codes"] == [1 if out_closed else 0, 1 if out_closed else 0, 1 if in_closed or out_closed else 0]
    # Every number the host closed is closed again; the others are as they were.
    assert [got["after"][str(n)] == "closed" for n in range(3)] == [n in closed for n in range(3)]
    if not out_closed:
        assert ran.stdout.startswith(DATA)
    if 2 not in closed:
        said = ran.stderr.decode()
        assert ("error: I/O error: Bad file descriptor" in said) == out_closed
        assert ("error: write standard output: Bad file descriptor" in said) == out_closed
        assert ("error: read kickstart file /dev/stdin: descriptor 0 is not open" in said) == in_closed
    assert sorted(os.listdir(vorna_env.cwd)) == ["ks", "report.json"] + (["s.iso"] if not in_closed else [])


def test_a_library_socket_on_the_closed_number_takes_nothing(box, vorna_env, module_dir):
    box.put("host/small.bin", DATA)
    got, ran = run_module(vorna_env, module_dir,
                          {"closed": [1], "socket_first": True, "commands": [PULL, ["list"], ["version"]]})
    assert got["before"].startswith("socket:"), got  # the case this test is about
    assert got["codes"] == [1, 1, 1]
    assert got["after"]["1"] == got["before"]  # left as it was, the library's
    assert got["still"] == 1
    said = ran.stderr.decode().splitlines()
    assert "error: I/O error: Bad file descriptor" in said
    assert said.count("error: write standard output: Bad file descriptor") == 2


def test_a_descriptor_the_host_puts_on_the_number_meanwhile_stays_the_hosts(box, vorna_env, module_dir):
    got, _ = run_module(vorna_env, module_dir, {"closed": [1], "replace": True,
                                                "commands": [["exec", "box", "sleep 3"]]})
    assert got["codes"] == [0]
    assert got["after"]["1"] == str(vorna_env.cwd / "mine")


def test_commands_on_eight_threads_share_the_hold(vorna_env, module_dir):
    """Eight threads run commands at once with the host's 1 closed: every one finds it
    held (its image written, its report refused), and the last one to end closes it."""
    (vorna_env.cwd / "ks").write_text("lang en_US.UTF-8\n")
    script = r"""
import json, os, threading, _vorna as v
report = os.dup(2)
os.close(1)
codes = []
def run(n):
    for i in range(5):
        codes.append(v.main(['vorna', 'seed', 'oemdrv', '--kickstart', 'ks', '-o', 'out%d.iso' % n]))
        codes.append(v.main(['vorna', 'version']))
threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
try:
    os.fstat(1)
    after = 'open'
except OSError:
    after = 'closed'
images = {open('out%d.iso' % n, 'rb').read() for n in range(8)}
os.write(report, json.dumps([sorted(set(codes)), len(codes), after, len(images)]).encode())
"""
    ran = subprocess.run(["/usr/bin/python3", "-c", script], env=vorna_env.with_vars(
        {"PYTHONPATH": module_dir, **module_sanitizer_vars()}), cwd=vorna_env.cwd, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=DEFAULT_TIMEOUT)
    assert ran.returncode == 0, ran.stderr
    got = ran.stderr.decode().rsplit("\n", 1)[-1]
    assert json.loads(got) == [[1], 80, "closed", 1]
    assert ran.stderr.decode().count("error: write standard output: Bad file descriptor") == 80
