#!/usr/bin/python3
"""Connections and time of `vorna list -H` over 20 templates (21 requests: the desktops,
then each template's details) against the loopback stand-in platform, beside `curl`
fetching the same 21 URLs in one process, measured in the same run. The handshakes are
the TLS connections the stand-in accepted for the requests (from its connection log).
Usage: bench/connections_bench.py [--runs N] [--vorna PATH] [--curl PATH]
"""
import argparse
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
TEMPLATES = 20
API = "/api/v4"


def state():
    templates = [{"id": "tpl-%02d" % i, "name": "Template %d" % i, "_details": {"vcpus": 2, "memory": 4}}
                 for i in range(TEMPLATES)]
    desktops = [{"id": "d-%02d" % i, "name": "desk-%02d" % i, "status": "Stopped", "template": t["id"]}
                for i, t in enumerate(templates)]
    return desktops, templates


def measure(server, argv, env, runs):
    """Median wall time over `runs`, and the connections and requests of one run."""
    def once():
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    once()  # warm-up: page cache, the server's threads
    server.reset()
    once()
    connections, requests = len(server.connection_log()), len(server.log())
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        once()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), connections, requests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--vorna", default=os.environ.get("VORNA_BIN", os.path.join(ROOT, "build", "vorna")))
    ap.add_argument("--curl", default=shutil.which("curl") or "/usr/bin/curl")
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    try:
        cert, key = certs.make_server_cert(work, "platform", ["127.0.0.1"])
        ca = os.path.join(work, "ca.pem")
        server = PlatformServer("127.0.0.1", cert, key, tokens=[TOKEN])
        desktops, templates = state()
        server.seed(desktops=desktops, templates=templates)
        server.start()

        env = dict(os.environ, VORNA_BASE_URL=server.origin, VORNA_CA_BUNDLE=ca, VORNA_API_KEY=TOKEN,
                   XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
        env.pop("VORNA_LOG", None)
        urls = [server.origin + API + "/item/user/desktops"]
        urls += [server.origin + API + "/item/template/%s/get-details" % t["id"] for t in templates]
        curl = [args.curl, "--silent", "--show-error", "--fail", "--cacert", ca,
                "-H", "Accept: application/json", "-H", "Authorization: Bearer " + TOKEN]
        for url in urls:
            curl += [url, "--output", "/dev/null"]

        rows = [("vorna list -H",) + measure(server, [args.vorna, "list", "-H"], env, args.runs),
                ("curl, same URLs",) + measure(server, curl, env, args.runs)]
        server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("%-16s %10s  %10s  %8s" % ("client", "median", "handshakes", "requests"))
    for name, t, connections, requests in rows:
        print("%-16s %8.2fms  %10d  %8d" % (name, t * 1e3, connections, requests))
    print("time ratio vorna/curl: %.2fx" % (rows[0][1] / rows[1][1] if rows[1][1] > 0 else float("inf")))


if __name__ == "__main__":
    main()
