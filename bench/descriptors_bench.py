#!/usr/bin/python3
"""What the module's calls cost when the host process holds many descriptors: the same
calls in a Python process that holds a few, and in one that holds 20,000 more (a busy
server, say), against the loopback stand-ins, measured in the same run.

  login      one `login()` through the identity provider stand-in (several requests,
             each on a connection handle of its own), the median of --runs
  first      the first `login()` of the process, when no handle is pooled yet
  threads    12 threads x 10 `get_desktops()` calls, each on a fresh `Client`, the
             median of --runs rounds

The module tells its own descriptors from the host's without listing the host's, so
each row should cost about the same either way; the bound checked is 1.5 times.
Usage: bench/descriptors_bench.py [--runs N] [--descriptors N] [--module-dir DIR]
Exit status 1 when a row is over the bound.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from tests.standins import certs  # noqa: E402
from tests.standins.idp import IdpStandin  # noqa: E402
from tests.standins.platform import PlatformServer  # noqa: E402

TOKEN = "bench-api-key"
USER, PASSWORD = "alice", "Correct-Horse-9"
BOUND = 1.5

# Run in a fresh interpreter per count of host descriptors; prints one JSON line.
SCRIPT = r"""
import json, os, resource, statistics, sys, threading, time
import _vorna as v
extra, runs = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = extra + 1024
if soft < want:
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
null = os.open('/dev/null', os.O_RDONLY)
held = []
limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64  # room for the calls themselves
while len(held) < extra and len(held) < limit:
    held.append(os.dup(null))

t0 = time.perf_counter()
session = v.login(%(user)r, %(password)r)
first = time.perf_counter() - t0

logins = []
for _ in range(runs):
    t0 = time.perf_counter()
    v.login(%(user)r, %(password)r)
    logins.append(time.perf_counter() - t0)

def ten():
    for _ in range(10):
        v.Client(v.Session(%(token)r, 'api-key')).get_desktops()

rounds = []
for _ in range(runs + 1):
    threads = [threading.Thread(target=ten) for _ in range(12)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rounds.append(time.perf_counter() - t0)
rounds = rounds[1:]  # the first round fills the pool

print(json.dumps(dict(held=len(os.listdir('/proc/self/fd')), first=first, login=statistics.median(logins),
                      threads=statistics.median(rounds))))
""" % {"user": USER, "password": PASSWORD, "token": TOKEN}


def measure(extra, runs, env):
    out = subprocess.run(["/usr/bin/python3", "-c", SCRIPT, str(extra), str(runs)], env=env, capture_output=True,
                         text=True, check=False)
    if out.returncode != 0:
        sys.exit("the measuring interpreter failed:\n" + out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--descriptors", type=int, default=20000)
    ap.add_argument("--module-dir", default=os.environ.get("VORNA_PYMODULE_DIR", os.path.join(ROOT, "build",
                                                                                               "py-vorna")))
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    idp = platform = None
    try:
        idp = IdpStandin(*certs.make_server_cert(work, "idp", ["localhost"])).start()
        platform = PlatformServer("127.0.0.1", *certs.make_server_cert(work, "platform", ["127.0.0.1"]),
                                  tokens=[TOKEN]).start()
        platform.saml.fixed_idp_origin = idp.origin
        platform.seed(desktops=[{"id": "d-1", "name": "lab-1", "status": "Stopped"}], templates=[])
        platform.control_saml_mode({"mode": "cookie"})
        env = dict(os.environ, PYTHONPATH=args.module_dir, VORNA_BASE_URL=platform.origin,
                   VORNA_IDP_ORIGIN=idp.origin, VORNA_CA_BUNDLE=os.path.join(work, "ca.pem"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work, VORNA_SIGNIN_PAUSE_MS="1")
        env.pop("VORNA_LOG", None)
        measure(0, 1, env)  # warm-up: page cache, the servers' threads
        few = measure(0, args.runs, env)
        many = measure(args.descriptors, args.runs, env)
    finally:
        for server in (idp, platform):
            if server is not None:
                server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("%-8s %14s %14s %7s" % ("call", "%d fds" % few["held"], "%d fds" % many["held"], "ratio"))
    over = False
    for row in ("first", "login", "threads"):
        ratio = many[row] / few[row]
        over |= ratio > BOUND
        print("%-8s %12.1fms %12.1fms %6.2fx" % (row, few[row] * 1e3, many[row] * 1e3, ratio))
    print("bound %.1fx: %s" % (BOUND, "over" if over else "within"))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
