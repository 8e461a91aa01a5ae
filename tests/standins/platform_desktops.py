"""Desktop routes of the stand-in platform: list, start, stop, force-stop, delete,
get-info and template details.

A desktop seeded with "_status_sequence" (a list of states) changes state as it is
listed: each listing takes the next state, the last one stays."""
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
    return Answer(json_value={"id": d["id"], "status": "Starting"})


@of_desktop
def stop(p, req, d):
    d["status"] = "Stopped"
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
    p.api("GET", API + "/item/user/desktops", list_desktops)
    p.api("PUT", API + "/item/desktop/{id}/start", start)
    p.api("PUT", API + "/item/desktop/{id}/stop", stop)
    p.api("PUT", API + "/item/desktop/{id}/force-stop", force_stop)
    p.api("DELETE", API + "/item/desktop/{id}", delete)
    p.api("GET", API + "/item/desktop/{id}/get-info", get_info)
    p.api("GET", API + "/item/template/{id}/get-details", template_details)
