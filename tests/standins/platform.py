"""The stand-in VornaVDI platform: an HTTPS server on loopback with platform state.

`PlatformServer` is a scripted StandinServer (see server.py: scripts win over routes)
plus the state that the routes read and change. Endpoint families live in route
modules (platform_desktops.py, ...); each has `install(platform)` and registers its
routes with `platform.api(method, template, handler)`. A new family is a new module
added to ROUTE_MODULES.

State, seeded in-process with `seed(...)` or through the control op "seed":
  desktops   list of desktop objects as the platform lists them ("id" required);
             members starting with "_" are the stand-in's own and never sent:
             "_definition" (the get-info answer), "_start_refusal" ({"status", "detail"}),
             "_needs_booking" (true: start is refused with 428 until booked).
  templates  list of template objects ("id" required); "_details" is the get-details
             answer.
  Route modules seed and report parts of their own (platform_media.py: media, ...).
  tokens     the bearer tokens accepted (every API route answers 401 otherwise).
Control ops (POST /__standin__/<op>): "seed" (replaces the named parts of the state),
"state" (the state as JSON), "tokens" (replaces the accepted tokens), plus those of
server.py ("script", "log", "reset").

Run as a program it serves HTTPS until killed and prints {"origin": ..., "ca": ...}
as one line on standard output once it is ready.
"""
import argparse
import copy
import json
import os
import re
import ssl
import sys
import threading
import urllib.parse

if __package__ in (None, ""):
    # Run as a script: import from the source tree, and keep this file from shadowing
    # the standard library's own "platform" module.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.standins import certs  # noqa: E402
from tests.standins.platform_common import refusal  # noqa: E402
from tests.standins.server import StandinServer  # noqa: E402


class PlatformServer(StandinServer):
    def __init__(self, host, certfile, keyfile, port=0, tokens=("test-token",)):
        super().__init__(host, certfile, keyfile, port)
        self.state_lock = threading.RLock()
        self.tokens = set(tokens)
        self.desktops = {}   # id -> desktop object, listing order kept
        self.deleted = {}    # id -> desktop object moved out of the listing (not permanent)
        self.templates = {}  # id -> template object
        for module in ROUTE_MODULES:
            module.install(self)

    def handle_error(self, request, client_address):
        # A client that hung up early (a timed-out test request) is no fault of ours.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)

    # ---- state ----------------------------------------------------------------
    def seed(self, desktops=None, templates=None, tokens=None, **parts):
        """Replaces the given parts of the state; route modules handle their own parts
        through a `seed_<part>` method they attach."""
        with self.state_lock:
            if desktops is not None:
                self.desktops = {d["id"]: copy.deepcopy(d) for d in desktops}
                self.deleted = {}
            if templates is not None:
                self.templates = {t["id"]: copy.deepcopy(t) for t in templates}
            if tokens is not None:
                self.tokens = set(tokens)
            for name, value in parts.items():
                getattr(self, "seed_" + name)(value)

    def state(self):
        with self.state_lock:
            out = {"desktops": list(self.desktops.values()), "deleted": list(self.deleted.values()),
                   "templates": list(self.templates.values()), "tokens": sorted(self.tokens)}
            for module in ROUTE_MODULES:
                if hasattr(module, "state"):
                    out.update(module.state(self))
            return out

    def api_log(self):
        """(method, path) of every API request in the log, in order."""
        return [(r["method"], r["path"]) for r in self.log() if r["path"].startswith("/api/")]

    def request_bodies(self, method, path):
        """The JSON bodies of the logged requests with this method and path, in order."""
        return [json.loads(r["body"]) for r in self.log() if (r["method"], r["path"]) == (method, path)]

    def control_seed(self, value):
        self.seed(**(value or {}))
        return {}

    def control_state(self, _value):
        return self.state()

    def control_tokens(self, value):
        with self.state_lock:
            self.tokens = set(value or [])
        return {}

    # ---- routes ---------------------------------------------------------------
    def authorized(self, req):
        for name, value in req["headers"]:
            if name.lower() == "authorization":
                scheme, _, token = value.partition(" ")
                return scheme == "Bearer" and token in self.tokens
        return False

    def api(self, method, template, handler, auth=True):
        """Registers handler(platform, req, **segments) for template, a path whose
        "{name}" parts match one percent-encoded segment each (passed decoded)."""
        pattern = re.compile("^" + re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>[^/]+)", re.escape(template)) + "$")

        def run(server, req):
            m = pattern.match(req["path"].split("?", 1)[0])
            if auth and not self.authorized(req):
                return refusal(401, "Unauthorized")
            params = {k: urllib.parse.unquote(v) for k, v in m.groupdict().items()}
            with self.state_lock:
                return handler(self, req, **params)

        self.route(method, lambda p: pattern.match(p) is not None, run)


from tests.standins import (platform_account, platform_bastion, platform_desktops, platform_media,  # noqa: E402
                            platform_releases, platform_saml, platform_templates)

ROUTE_MODULES = [platform_desktops, platform_saml, platform_bastion, platform_account, platform_templates,
                 platform_media, platform_releases]


def main(argv=None):
    ap = argparse.ArgumentParser(description="stand-in VornaVDI platform on loopback")
    ap.add_argument("--dir", required=True, help="folder for the certificate and key")
    ap.add_argument("--ca-dir", help="folder of the CA (default: --dir)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--alt-host", action="append", default=[], help="another name the certificate covers")
    ap.add_argument("--self-signed", action="store_true", help="a certificate no CA of ours signed")
    ap.add_argument("--token", action="append", help="an accepted bearer token (default: test-token)")
    ap.add_argument("--seed", help="a JSON file of state to seed")
    ap.add_argument("--exit-on-eof", action="store_true", help="exit when standard input closes")
    args = ap.parse_args(argv)
    if args.host not in ("127.0.0.1", "::1", "localhost") and not args.host.startswith("127."):
        ap.error("the stand-in serves on loopback only")

    os.makedirs(args.dir, exist_ok=True)
    ca_dir = args.ca_dir or args.dir
    hosts = [args.host] + args.alt_host
    if args.self_signed:
        certfile, keyfile = certs.make_self_signed(args.dir, "platform-self", hosts)
        ca = certfile  # its own trust anchor, for the control client
    else:
        certfile, keyfile = certs.make_server_cert(args.dir, "platform", hosts, ca_folder=ca_dir)
        ca = os.path.join(ca_dir, "ca.pem")
    server = PlatformServer(args.host, certfile, keyfile, args.port, tokens=args.token or ["test-token"])
    if args.seed:
        with open(args.seed) as f:
            server.seed(**json.load(f))
    if args.exit_on_eof:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    host = "[%s]" % args.host if ":" in args.host else args.host
    print(json.dumps({"origin": "https://%s:%d" % (host, server.port), "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
