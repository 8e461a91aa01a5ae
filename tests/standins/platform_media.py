"""Media routes of the stand-in platform: the user's own and shared media lists, adding
an ISO by URL (downloaded over the following polls), deletion, install profiles, ready
disks, and desktops created from media.

Media are listed as the platform's media record has them, without the URL they were
added from (a medium added here keeps it as its own "_url"); a seeded medium is listed
with whatever members it is given, "url" included.

Seed parts:
  media, shared_media  lists of media objects ("id" required; "_status_sequence" makes
                 the status change as the medium is listed, "_delete_refusal"
                 {"status", "detail"} refuses its deletion).
  media_failures {"own" or "shared": a status number, or "drop" to close the
                 connection without answering}: that list fails so on every request;
                 given a list of them instead, the list plays one per request, null
                 for an answer as usual, and answers as usual once it is played out.
  download_plans {url: [states]}: the states a medium added from that URL passes
                 through, one per listing (default: Downloading, Downloaded).
  next_media_ids the ids of the next media added, in order, while the list lasts
                 (then "m-{serial}").
  installs, ready_storage  the install profiles and ready disks as listed.
  from_media     {"answer": "id" (default) | "no_id" | "no_id_unlisted",
                 "states": [states the new desktop passes through as it is listed],
                 "stops_after": the new desktop's "_stops_after" (see platform_desktops.py),
                 "revoke_tokens": true: every accepted token is dropped once the desktop
                 is made, as when a session is revoked in the middle of an operation}.
"""
import copy

from tests.standins.platform_common import API, advance_status, public, refusal
from tests.standins.platform_templates import body_of
from tests.standins.server import Answer

DEFAULT_PLAN = ["Downloading", "Downloaded"]


def seed_parts(p):
    def setter(attr, make):
        def seed(value):
            setattr(p, attr, make(value))
        return seed
    # A medium without an id is still listed (the client must skip it).
    by_id = lambda items: {m.get("id") or "#%d" % i: copy.deepcopy(m) for i, m in enumerate(items or [])}
    p.seed_media = setter("media", by_id)
    p.seed_shared_media = setter("shared_media", by_id)
    p.seed_media_failures = setter("media_failures", lambda v: copy.deepcopy(dict(v or {})))
    p.seed_download_plans = setter("download_plans", lambda v: copy.deepcopy(v or {}))
    p.seed_installs = setter("installs", lambda v: copy.deepcopy(v or []))
    p.seed_ready_storage = setter("ready_storage", lambda v: copy.deepcopy(v or []))
    p.seed_from_media = setter("from_media", lambda v: copy.deepcopy(v or {}))
    p.seed_next_media_ids = setter("next_media_ids", lambda v: list(v or []))


def state(p):
    return {"media": list(p.media.values()), "shared_media": list(p.shared_media.values()),
            "installs": p.installs, "ready_storage": p.ready_storage}


def listing(which, store):
    def run(p, req):
        failure = p.media_failures.get(which)
        if isinstance(failure, list):
            failure = failure.pop(0) if failure else None
        if failure == "drop":
            return Answer(close=True)
        if failure:
            return refusal(int(failure), "Media list unavailable")
        items = getattr(p, store).values()
        for m in items:
            advance_status(m)
        return Answer(json_value={"media": [public(m) for m in items]})
    return run


def add_from_url(p, req):
    body = body_of(req)
    if not isinstance(body, dict) or not body.get("name") or not body.get("url"):
        return refusal(400, "A medium needs a name and a URL")
    if any(m.get("name") == body["name"] for m in p.media.values()):
        return refusal(409, "Media name already exists")
    p.media_serial += 1
    mid = p.next_media_ids.pop(0) if p.next_media_ids else "m-%d" % p.media_serial
    p.media[mid] = {"id": mid, "name": body["name"], "description": body.get("description", ""),
                    "kind": body.get("kind"), "_url": body["url"], "status": "DownloadStarting",
                    "_status_sequence": list(p.download_plans.get(body["url"], DEFAULT_PLAN))}
    return Answer(json_value={"id": mid, "status": "DownloadStarting"})


def delete(p, req, id):
    m = p.media.get(id)
    if m is None:
        return refusal(404, "Media %s not found" % id)
    if m.get("_delete_refusal"):
        r = m["_delete_refusal"]
        return refusal(int(r.get("status", 409)), r.get("detail", "Media in use"))
    del p.media[id]
    return Answer(json_value={"id": id, "deleted": True})


def installs(p, req):
    return Answer(json_value={"installs": p.installs})


def ready_storage(p, req):
    return Answer(json_value={"items": p.ready_storage})


def desktop_from_media(p, req):
    body = body_of(req)
    if not isinstance(body, dict) or not body.get("name"):
        return refusal(400, "A desktop needs a name")
    if body.get("media_id") not in p.media and body.get("media_id") not in p.shared_media:
        return refusal(404, "Media %s not found" % body.get("media_id"))
    mode = p.from_media.get("answer", "id")
    states = list(p.from_media.get("states", ["Creating", "Stopped"]))
    p.desktop_serial += 1
    # Seed part "next_desktop_ids" (platform_desktops.py) names new desktops here too.
    did = p.next_desktop_ids.pop(0) if p.next_desktop_ids else "d-fm-%d" % p.desktop_serial
    hardware = copy.deepcopy(body.get("hardware") or {})
    if mode != "no_id_unlisted":
        p.desktops[did] = {"id": did, "name": body["name"], "description": body.get("description", ""),
                           "status": states.pop(0) if states else "Creating", "_status_sequence": states,
                           "_definition": {"name": body["name"], "description": body.get("description", ""),
                                           "guest_properties": body.get("guest_properties"),
                                           "hardware": hardware, "image": body.get("image")}}
        if "stops_after" in p.from_media:
            p.desktops[did]["_stops_after"] = list(p.from_media["stops_after"])
    if p.from_media.get("revoke_tokens"):
        p.tokens.clear()
    if mode == "id":
        return Answer(json_value={"id": did, "name": body["name"], "state": "Creating"})
    return Answer(json_value={"name": body["name"], "state": "Creating"})


def install(p):
    p.media, p.shared_media, p.media_failures, p.download_plans = {}, {}, {}, {}
    p.installs, p.ready_storage, p.from_media, p.next_media_ids = [], [], {}, []
    p.media_serial = p.desktop_serial = 0
    seed_parts(p)
    p.api("GET", API + "/items/media", listing("own", "media"))
    p.api("GET", API + "/items/media/get-shared", listing("shared", "shared_media"))
    p.api("POST", API + "/item/media", add_from_url)
    p.api("DELETE", API + "/item/media/{id}", delete)
    p.api("GET", API + "/items/media/installs", installs)
    p.api("GET", API + "/items/storage/get-ready", ready_storage)
    p.api("POST", API + "/item/desktop/from-media", desktop_from_media)
