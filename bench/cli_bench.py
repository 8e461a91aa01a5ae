#!/usr/bin/python3
"""Wall time of `vorna version` and `vorna list` against the loopback stand-in
platform, each beside a reference run interleaved with it (one of each in turn, the
order alternating), so that a shared machine's load falls on both alike:
  vorna version  vs  /bin/true            (process start-up)
  vorna list     vs  curl of the same GET (same request, server, CA and token)
  vorna list     vs  a Python program doing the same urllib GET
For each it prints both medians, their ratio and the median of the pairs' ratios
(what the aim is checked against).
Usage: bench/cli_bench.py [--pairs N] [--vorna PATH] [--curl PATH]
"""
import argparse
import json
import os
import shutil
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
LIST_PATH = "/api/v4/item/user/desktops"


def interleaved(run_a, run_b, pairs):
    """Times of `pairs` runs of each, one of each in turn, after a warm-up of both
    (page cache, the server's TLS set-up)."""
    run_a()
    run_b()
    a, b = [], []
    for i in range(pairs):
        for fn, out in ((run_a, a), (run_b, b)) if i % 2 == 0 else ((run_b, b), (run_a, a)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return a, b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=100)
    ap.add_argument("--vorna", default=os.environ.get("VORNA_BIN", os.path.join(ROOT, "build", "vorna")))
    ap.add_argument("--curl", default=shutil.which("curl") or "/usr/bin/curl")
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    cert, key = certs.make_server_cert(work, "platform", ["127.0.0.1"])
    ca = os.path.join(work, "ca.pem")
    server = PlatformServer("127.0.0.1", cert, key, tokens=[TOKEN])
    with open(os.path.join(ROOT, "tests", "standins", "data", "demo_state.json")) as f:
        server.seed(**json.load(f))
    server.start()

    env = dict(os.environ, VORNA_BASE_URL=server.origin, VORNA_CA_BUNDLE=ca,
               VORNA_API_KEY=TOKEN, XDG_CONFIG_HOME=os.path.join(work, "config"))
    env.pop("VORNA_LOG", None)

    def runner(*argv):
        def run():
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return run

    url = server.origin + LIST_PATH
    headers = ["-H", "Accept: application/json", "-H", "Authorization: Bearer " + TOKEN]
    curl_get = runner(args.curl, "-sS", "--fail", "--cacert", ca, *headers, "-o", "/dev/null", url)
    python_get = (
        "import json, ssl, sys, urllib.request\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
        "req = urllib.request.Request(sys.argv[1], headers={'Accept': 'application/json',"
        " 'Authorization': 'Bearer ' + sys.argv[3]})\n"
        "with urllib.request.urlopen(req, context=ctx, timeout=30) as r:\n"
        "    json.loads(r.read())\n")

    # `vorna list` makes the one GET that curl makes: check it, so that the comparison
    # stays fair if the command changes.
    server.reset()
    runner(args.vorna, "list")()
    requests = server.api_log()
    if requests != [("GET", LIST_PATH)]:
        sys.exit("vorna list made %s, not the one GET %s" % (requests, LIST_PATH))

    comparisons = [
        ("vorna version", runner(args.vorna, "version"), "/bin/true", runner("/bin/true"), 1.5),
        ("vorna list", runner(args.vorna, "list"), "curl GET", curl_get, 1.15),
        ("vorna list", runner(args.vorna, "list"), "python urllib GET",
         runner(sys.executable, "-c", python_get, url, ca, TOKEN), 1.0),
    ]
    rows = []
    for name, fn, ref, ref_fn, aim in comparisons:
        t, rt = interleaved(fn, ref_fn, args.pairs)
        rows.append((name, statistics.median(t), ref, statistics.median(rt),
                     statistics.median(a / b for a, b in zip(t, rt)), aim))
    server.stop()

    print("%d interleaved pairs each; ratio = median of the pairs' ratios" % args.pairs)
    print("%-14s %9s   %-18s %9s   %8s  %6s  %s" % ("command", "median", "reference", "median", "of medians",
                                                   "ratio", "aim"))
    for name, t, ref, rt, ratio, aim in rows:
        print("%-14s %7.2fms   %-18s %7.2fms   %9.2fx  %5.2fx  <= %.2fx %s"
              % (name, t * 1e3, ref, rt * 1e3, t / rt, ratio, aim, "ok" if ratio <= aim else "MISSED"))


if __name__ == "__main__":
    main()
