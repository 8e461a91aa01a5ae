"""Booking, API-key and allowed-hardware routes of the stand-in platform.

  POST   /item/booking/event             books a desktop ({"start", "end", "element_type",
                                         "element_id", "now"}); lifts its "_needs_booking"
  PUT    /authentication/api-key         {"expiration_minutes": n} -> {"api_key": a new key};
                                         the key (a JWT with "exp") becomes an accepted token
  GET    /item/user/get-api-key          {"exists", "expires"}
  DELETE /item/user/expire-api-key       takes the key out of the profile (it stays valid)
  GET    /item/user/get-allowed-hardware the part "allowed_hardware" of the state

Seed parts: "bookings" (a list), "allowed_hardware" (an object). Control op "account":
{"bookings": [...], "api_key": {"exists", "expires"}}.
"""
import base64
import datetime
import json
import re
import secrets
import time

from tests.standins.platform_common import API, refusal
from tests.standins.platform_desktops import json_body
from tests.standins.server import Answer

BOOKING_KEYS = ("start", "end", "element_type", "element_id", "now")
BOOKING_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d\+0000$")
MAX_KEY_MINUTES = 365 * 24 * 60

DEFAULT_HARDWARE = {
    "vcpus": [1, 2, 4, 8],
    "memory": [2, 4, 8, 16],
    "reservables": {"vgpus": [{"id": "a16-2q", "name": "NVIDIA A16 2Q"}, {"id": "a16-4q", "name": "NVIDIA A16 4Q"}]},
}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M%z")


def book(p, req):
    body = json_body(req)
    if body is None or tuple(body) != BOOKING_KEYS:
        return refusal(400, "Invalid booking")
    if body["element_type"] != "desktop" or body["now"] is not True:
        return refusal(400, "Only immediate desktop bookings are served here")
    if not all(isinstance(body[k], str) and BOOKING_TIME.match(body[k]) for k in ("start", "end")):
        return refusal(400, "Booking times must be written %Y-%m-%dT%H:%M+0000")
    if parse_time(body["end"]) < parse_time(body["start"]):
        return refusal(400, "A booking cannot end before it starts")
    d = p.desktops.get(body["element_id"])
    if d is None:
        return refusal(404, "Desktop %s not found" % body["element_id"])
    booking_id = "b-%d" % (len(p.bookings) + 1)
    p.bookings.append(dict(body, id=booking_id))
    d.pop("_needs_booking", None)
    return Answer(json_value={"id": booking_id})


def generate_key(p, req):
    body = json_body(req)
    minutes = body.get("expiration_minutes") if body else None
    if not isinstance(minutes, int) or isinstance(minutes, bool) or minutes < 1:
        return refusal(400, "expiration_minutes must be a positive integer")
    if minutes > MAX_KEY_MINUTES:
        return refusal(400, "An API key is valid for at most a year")
    exp = int(time.time()) + minutes * 60
    payload = json.dumps({"sub": "standin-user", "exp": exp, "type": "api-key"}).encode()
    key = "%s.%s.%s" % (b64url(b'{"alg":"HS256","typ":"JWT"}'), b64url(payload), b64url(secrets.token_bytes(16)))
    p.tokens.add(key)
    p.api_key = {"exists": True, "expires": exp}
    return Answer(json_value={"api_key": key})


def key_status(p, req):
    return Answer(json_value=p.api_key)


def expire_key(p, req):
    p.api_key = {"exists": False}
    return Answer(status=204)


def allowed_hardware(p, req):
    return Answer(json_value=p.allowed_hardware)


def install(p):
    p.bookings = []
    p.api_key = {"exists": False}
    p.allowed_hardware = DEFAULT_HARDWARE

    def seed_bookings(value):
        p.bookings = list(value)

    def seed_allowed_hardware(value):
        p.allowed_hardware = value

    def control_account(_value):
        with p.state_lock:
            return {"bookings": list(p.bookings), "api_key": dict(p.api_key)}

    p.seed_bookings = seed_bookings
    p.seed_allowed_hardware = seed_allowed_hardware
    p.control_account = control_account
    p.api("POST", API + "/item/booking/event", book)
    p.api("PUT", "/authentication/api-key", generate_key)
    p.api("GET", API + "/item/user/get-api-key", key_status)
    p.api("DELETE", API + "/item/user/expire-api-key", expire_key)
    p.api("GET", API + "/item/user/get-allowed-hardware", allowed_hardware)
