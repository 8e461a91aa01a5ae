"""Helpers shared by the stand-in platform and its route modules."""
import urllib.parse

from tests.standins.server import Answer

API = "/api/v4"


def public(obj):
    """The object without the stand-in's own members (those starting with "_")."""
    return {k: v for k, v in obj.items() if not k.startswith("_")}


def refusal(status, description):
    return Answer(status=status, json_value={"description": description})


def query(req):
    """The request's query as a dict of lists."""
    return urllib.parse.parse_qs(urllib.parse.urlsplit(req["path"]).query)


def advance_status(obj):
    """One poll of an object with a scripted "_status_sequence": its "status" becomes the
    next state of the sequence (a dict of fields sets those fields instead); once the
    sequence is used up the status stays."""
    seq = obj.get("_status_sequence")
    if seq:
        step = seq.pop(0)
        if isinstance(step, dict):
            obj.update(step)
        else:
            obj["status"] = step
