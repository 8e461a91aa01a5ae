"""Desktop routes of the stand-in platform: list, start, stop, force-stop, delete,
get-info, template details, create from a template and edit.

A desktop seeded with "_status_sequence" (a list of states) changes state as it is
listed: each listing takes the next state, the last one stays.

A desktop seeded with "_stops_after" (a list of numbers, one per start) stops by itself
after a start, as a machine whose installer or carrier powers it off: it is listed as
"Started" that many times, then "Stopped". A start with no number left keeps it running."""
import json
import uuid

from tests.standins.platform_common import API, advance_status, public, query, refusal
from tests.standins.server import Answer


def of_desktop(handler):
    """Runs handler(p, req, desktop) for a known desktop id; 404 otherwise."""
    def run(p, req, id):
        d = p.desktops.get(id)
        if d is None:
            return refusal(404, "Desktop %s not found" % id)
        return handler(p, req, d)
    return run


def list_desktops(p, req):
    for d in p.desktops.values():
        advance_status(d)
    return Answer(json_value=[public(d) for d in p.desktops.values()])


@of_desktop
def start(p, req, d):
    if d.get("_needs_booking"):
        return refusal(428, "Desktop needs a booking: not_booked")
    if d.get("_start_refusal"):
        r = d["_start_refusal"]
        return refusal(int(r.get("status", 500)), r.get("detail", "refused"))
    d["status"] = "Started"
    stops_after = d.get("_stops_after")
    if stops_after:
        d["_status_sequence"] = ["Started"] * int(stops_after.pop(0)) + ["Stopped"]
    else:
        d.pop("_status_sequence", None)
    return Answer(json_value={"id": d["id"], "status": "Starting"})


@of_desktop
def stop(p, req, d):
    d["status"] = "Stopped"
    d.pop("_status_sequence", None)
    return Answer(json_value={"id": d["id"], "status": "Stopping"})


@of_desktop
def force_stop(p, req, d):
    d["status"] = "Stopped"
    return Answer(json_value={"id": d["id"], "state": "Stopped"})


def delete(p, req, id):
    permanent = query(req).get("permanent") == ["true"]
    if id in p.desktops:
        d = p.desktops.pop(id)
        if not permanent:
            p.deleted[id] = d
    elif permanent and id in p.deleted:
        p.deleted.pop(id)
    else:
        return refusal(404, "Desktop %s not found" % id)
    return Answer(json_value={"id": id, "deleted": True})


def get_info(p, req, id):
    d = p.desktops.get(id)
    if d is not None:
        return Answer(json_value=d.get("_definition", public(d)))
    t = p.templates.get(id)
    if t is not None:
        return Answer(json_value=t.get("_definition", public(t)))
    return refusal(404, "Item %s not found" % id)


def template_details(p, req, id):
    t = p.templates.get(id)
    if t is None:
        return refusal(404, "Template %s not found" % id)
    return Answer(json_value=t.get("_details", {}))


def install(p):
    install_create_edit(p)
    p.api("GET", API + "/item/user/desktops", list_desktops)
    p.api("PUT", API + "/item/desktop/{id}/start", start)
    p.api("PUT", API + "/item/desktop/{id}/stop", stop)
    p.api("PUT", API + "/item/desktop/{id}/force-stop", force_stop)
    p.api("DELETE", API + "/item/desktop/{id}", delete)
    p.api("GET", API + "/item/desktop/{id}/get-info", get_info)
    p.api("GET", API + "/item/template/{id}/get-details", template_details)


# ---- create and edit -------------------------------------------------------------------
# A created desktop keeps its whole definition in "_definition" (what get-info
# answers); an edit replaces the editable part of it, as the platform's edit does.
# The creation answers the state of seed part "create_state" ("Creating" by default);
# the new desktop's id is the next of seed part "next_desktop_ids" while that list
# lasts (so its bastion target id is known beforehand), else a random UUID.

EDIT_KEYS = ("name", "description", "guest_properties", "hardware", "reservables", "image")
CREATE_KEYS = ("template_id",) + EDIT_KEYS[:2] + ("persistent",) + EDIT_KEYS[2:]


def json_body(req):
    try:
        value = json.loads(req["body"] or "null")
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def create(p, req):
    body = json_body(req)
    if body is None or tuple(body) != CREATE_KEYS:
        return refusal(400, "Invalid desktop definition")
    if body["template_id"] not in p.templates:
        return refusal(404, "Template %s not found" % body["template_id"])
    if not isinstance(body["name"], str) or not body["name"].strip():
        return refusal(400, "A desktop needs a name")
    if any(d.get("name") == body["name"] for d in p.desktops.values()):
        return refusal(409, "A desktop named %s already exists" % body["name"])
    new_id = p.next_desktop_ids.pop(0) if p.next_desktop_ids else str(uuid.uuid4())
    definition = {"id": new_id}
    definition.update({k: body[k] for k in EDIT_KEYS})
    p.desktops[new_id] = {"id": new_id, "name": body["name"], "description": body["description"],
                          "status": "Stopped", "template": body["template_id"], "_definition": definition}
    return Answer(json_value={"id": new_id, "state": p.create_state})


@of_desktop
def edit(p, req, d):
    body = json_body(req)
    if body is None or any(k not in body for k in EDIT_KEYS):
        return refusal(400, "The edit takes the whole definition")
    definition = d.setdefault("_definition", public(d))
    definition.update(body)
    if isinstance(body["name"], str) and body["name"]:
        d["name"] = body["name"]
    d["description"] = body["description"]
    return Answer(json_value={"id": d["id"]})


def install_create_edit(p):
    p.create_state = "Creating"

    def seed_create_state(value):
        p.create_state = value

    def seed_next_desktop_ids(value):
        p.next_desktop_ids = list(value or [])

    p.seed_create_state = seed_create_state
    p.next_desktop_ids = []
    p.seed_next_desktop_ids = seed_next_desktop_ids
    p.api("POST", API + "/item/desktop", create)
    p.api("PUT", API + "/item/desktop/{id}/edit", edit)
