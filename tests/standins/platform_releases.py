"""Public release indexes, served by the stand-in beside the platform: Ubuntu's
simplestreams documents and Fedora's releases.json, as the installer lookup reads
them, plus a mirror path that answers with one redirect hop to them.

Seed parts:
  ubuntu_streams   {product: document}: served at /releases/ubuntu/streams/v1/{product}.json
                   (a string is served as it is, for answers that are not JSON).
  fedora_releases  the releases.json document, served at /releases/fedora/releases.json
                   (a string likewise); none seeded: 404.
Every GET under /mirror/ answers 302 with the same path under /releases/ (query kept),
so a base URL under /mirror/ costs the client one redirect. No route asks for a token.
"""
import copy
import urllib.parse

from tests.standins.platform_common import refusal
from tests.standins.server import Answer

STREAMS = "/releases/ubuntu/streams/v1/"


def document(value):
    if isinstance(value, str):
        return Answer(body=value, headers=[["Content-Type", "application/json"]])
    return Answer(json_value=value)


def ubuntu_stream(p, req):
    name = urllib.parse.unquote(req["path"].split("?", 1)[0][len(STREAMS):])
    if not name.endswith(".json") or name[:-5] not in p.ubuntu_streams:
        return refusal(404, "no stream " + name)
    return document(p.ubuntu_streams[name[:-5]])


def fedora_releases(p, req):
    if p.fedora_releases is None:
        return refusal(404, "no releases.json")
    return document(p.fedora_releases)


def mirror_hop(p, req):
    return Answer(status=302, headers=[["Location", "/releases/" + req["path"][len("/mirror/"):]]])


def install(p):
    p.ubuntu_streams, p.fedora_releases = {}, None

    def seed_streams(value):
        p.ubuntu_streams = copy.deepcopy(value or {})

    def seed_fedora(value):
        p.fedora_releases = copy.deepcopy(value)

    p.seed_ubuntu_streams = seed_streams
    p.seed_fedora_releases = seed_fedora

    def locked(handler):
        def run(server, req):
            with p.state_lock:
                return handler(p, req)
        return run

    p.route("GET", lambda path: path.startswith(STREAMS), locked(ubuntu_stream))
    p.route("GET", "/releases/fedora/releases.json", locked(fedora_releases))
    p.route("GET", lambda path: path.startswith("/mirror/"), locked(mirror_hop))
