#!/usr/bin/python3
"""Wall time of `vorna version` and `vorna list` against the loopback stand-in
platform, each beside a reference measured in the same run:
  vorna version  vs  /bin/true            (process start-up)
  vorna list     vs  a Python program doing the same urllib GET (same request, server,
                     CA and token), run as a process like vorna
Prints the medians and their ratios. Usage: bench/cli_bench.py [--runs N] [--vorna PATH]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from tests.standins import certs  # noqa: E402
from tests.standins.platform import PlatformServer  # noqa: E402

TOKEN = "bench-api-key"


def median_seconds(fn, runs):
    fn()  # warm-up: page cache, TLS session set-up on the server side
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--vorna", default=os.environ.get("VORNA_BIN", os.path.join(ROOT, "build", "vorna")))
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    cert, key = certs.make_server_cert(work, "platform", ["127.0.0.1"])
    server = PlatformServer("127.0.0.1", cert, key, tokens=[TOKEN])
    with open(os.path.join(ROOT, "tests", "standins", "data", "demo_state.json")) as f:
        server.seed(**json.load(f))
    server.start()

    env = dict(os.environ, VORNA_BASE_URL=server.origin, VORNA_CA_BUNDLE=os.path.join(work, "ca.pem"),
               VORNA_API_KEY=TOKEN, XDG_CONFIG_HOME=os.path.join(work, "config"))
    env.pop("VORNA_LOG", None)

    def run(*argv):
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    url = server.origin + "/api/v4/item/user/desktops"
    python_get = (
        "import json, ssl, sys, urllib.request\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
        "req = urllib.request.Request(sys.argv[1], headers={'Accept': 'application/json',"
        " 'Authorization': 'Bearer ' + sys.argv[3]})\n"
        "with urllib.request.urlopen(req, context=ctx, timeout=30) as r:\n"
        "    json.loads(r.read())\n")

    rows = [
        ("vorna version", median_seconds(lambda: run(args.vorna, "version"), args.runs),
         "/bin/true", median_seconds(lambda: run("/bin/true"), args.runs), 3.0),
        ("vorna list", median_seconds(lambda: run(args.vorna, "list"), args.runs),
         "python urllib GET", median_seconds(
             lambda: run(sys.executable, "-c", python_get, url, os.path.join(work, "ca.pem"), TOKEN), args.runs),
         1.0),
    ]
    server.stop()
    print("%-15s %10s   %-18s %10s   %7s  %s" % ("command", "median", "reference", "median", "ratio", "aim"))
    for name, t, ref, rt, aim in rows:
        ratio = t / rt if rt > 0 else float("inf")
        print("%-15s %8.2fms   %-18s %8.2fms   %6.2fx  <= %.0fx %s"
              % (name, t * 1e3, ref, rt * 1e3, ratio, aim, "ok" if ratio <= aim else "MISSED"))


if __name__ == "__main__":
    main()
