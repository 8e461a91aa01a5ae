"""Template routes of the stand-in platform: the allowed list, promotion of a desktop
to a template, and deletion. Templates live in `platform.templates` (seed part
"templates", see platform.py)."""
import json

from tests.standins.platform_common import API, public, refusal
from tests.standins.server import Answer


def body_of(req):
    try:
        return json.loads(req.get("body") or "null")
    except ValueError:
        return None


def list_allowed(p, req):
    return Answer(json_value={"templates": [public(t) for t in p.templates.values()]})


def promote(p, req):
    body = body_of(req)
    if not isinstance(body, dict) or not body.get("name"):
        return refusal(400, "A template needs a name")
    desktop = p.desktops.get(body.get("desktop_id"))
    if desktop is None:
        return refusal(404, "Desktop %s not found" % body.get("desktop_id"))
    if any(t.get("name") == body["name"] for t in p.templates.values()):
        return refusal(409, "Template name already exists")
    p.template_serial += 1
    tid = "t-%d" % p.template_serial
    p.templates[tid] = {"id": tid, "name": body["name"], "description": body.get("description", ""),
                        "enabled": body.get("enabled", False), "allowed": body.get("allowed"),
                        "_from_desktop": desktop["id"]}
    return Answer(json_value={"id": tid})


def delete(p, req, id):
    if p.templates.pop(id, None) is None:
        return refusal(404, "Template %s not found" % id)
    return Answer(json_value={"id": id, "deleted": True})


def install(p):
    p.template_serial = 0
    p.api("GET", API + "/items/templates/allowed/all", list_allowed)
    p.api("POST", API + "/item/template", promote)
    p.api("DELETE", API + "/item/template/{id}", delete)
