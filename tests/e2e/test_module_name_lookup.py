"""A request whose host name the name servers never answer for, in the Python module
and on the command line: it ends at its time limit, and a fork in another thread of
the module's host goes through at once meanwhile. The programs run in a network and
mount namespace of their own, whose /etc/resolv.conf names a name server on its
loopback that the script itself holds: it takes every query and answers none."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import module_sanitizer_vars

NAME = "vorna-silent-lookup.test"  # in no hosts file: the name servers are asked
# Each query waits 30 s for an answer, five times over: the lookup outlasts a
# request's 30-second limit by two minutes.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"

SCRIPT = r'''
import json, os, select, socket, subprocess, sys, threading, time
import _vorna as v

server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
cli_started = time.monotonic()
cli = subprocess.Popen([os.environ["VORNA_BIN"], "list"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)

client = v.Client(v.Session("k", "api-key"), "https://" + os.environ["NAME"])
module = {}
def call():
    started = time.monotonic()
    try:
        client.get_desktops()
        module["error"] = None
    except v.VornaError as e:
        module["error"] = str(e)
    module["took"] = time.monotonic() - started
caller = threading.Thread(target=call)
caller.start()
assert select.select([server], [], [], 120)[0], "no query reached the name server"

# Forks of each kind a host program makes, one after another, for as long as the
# call lasts: each one is timed until it has returned in this process.
forks = []
while caller.is_alive():
    started = time.monotonic()
    if len(forks) % 2:
        subprocess.run(["true"], preexec_fn=lambda: None, check=True)
    else:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        took = time.monotonic() - started
        os.waitpid(pid, 0)
        started = time.monotonic() - took
    forks.append(time.monotonic() - started)
    caller.join(0.2)  # paces the forks; returns at once when the call has ended
_, err = cli.communicate()
print(json.dumps([module, [cli.returncode, err, time.monotonic() - cli_started], len(forks), max(forks)]))
'''


@pytest.fixture
def namespace_run(tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(RESOLV_CONF)
    ip = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")

    def run(argv, env, cwd):
        inside = "%s link set lo up && mount --bind %s /etc/resolv.conf && exec \"$@\"" % (ip, resolv)
        return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", inside,
                               "sh"] + argv, env=env, cwd=cwd, capture_output=True, text=True, timeout=400)

    probe = run(["true"], None, str(tmp_path))
    if probe.returncode != 0:
        pytest.skip("network and mount namespaces are not available here: %s" % probe.stderr.strip())
    return run


def test_a_request_whose_name_is_never_resolved_ends_at_its_limit_and_holds_no_fork(
        namespace_run, vorna_env, vorna_bin, module_dir):
    env = vorna_env.with_vars(dict(PYTHONPATH=module_dir, VORNA_BIN=vorna_bin, NAME=NAME, VORNA_API_KEY="k",
                                   VORNA_BASE_URL="https://" + NAME, **module_sanitizer_vars()))
    out = namespace_run(["/usr/bin/python3", "-c", SCRIPT], env, str(vorna_env.cwd))
    assert out.returncode == 0, out.stderr
    module, (cli_code, cli_err, cli_took), forks, slowest = json.loads(out.stdout.splitlines()[-1])
    timed_out = "Resolving timed out after "  # libcurl's count of the milliseconds follows
    # The 30-second limit, not the lookup's two and a half minutes.
    assert timed_out in module["error"] and module["took"] < 45, module
    assert cli_code == 1 and timed_out in cli_err and cli_took < 45, (cli_code, cli_err, cli_took)
    # Each fork went through at once, the last ones as the call ended included.
    assert forks >= 2 and slowest < 5, (forks, slowest)
