"""The platform's side of the SAML sign-in, as routes on a platform stand-in.

install(server) adds (the identity provider's origin is VORNA_IDP_ORIGIN of the
stand-in's environment unless register(server, idp_origin) names it):
  GET  /authentication/saml/login   302 to the identity provider with a deflated AuthnRequest
                                    and a RelayState (a category_id is carried in it)
  POST /authentication/saml/acs     checks the posted SAMLResponse (destination, status,
                                    InResponseTo, RelayState) and hands out a bearer token
  GET  /                            the web UI's page, where the sign-in ends by default

How the token is handed out is set with server.control_saml_mode({"mode": ...}):
"cookie" (default: Set-Cookie authorization=..., then a redirect to "/"), "json" ({"token": ...}),
"raw" (the token as the whole body, quoted), "query" (a redirect to "/?state=x&token=..."),
"none" (no token at all); {"lenient": true} accepts any response, so that the
client's own checks of the response can be seen. A token handed out is also added to
the bearer tokens that the platform stand-in's API accepts.
"""
import base64
import datetime
import json
import os
import secrets
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
import zlib


TENANT = "5f0c7b2e-8d1a-4c3e-9b6f-2a7d4e1c9b00"
SUCCESS = "urn:oasis:names:tc:SAML:2.0:status:Success"
NS = {"samlp": "urn:oasis:names:tc:SAML:2.0:protocol", "saml": "urn:oasis:names:tc:SAML:2.0:assertion"}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(username, lifetime=8 * 3600):
    now = int(time.time())
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"sub": username, "iat": now, "exp": now + lifetime,
                                 "session_id": str(uuid.uuid4())}).encode())
    return "%s.%s.%s" % (header, payload, b64url(secrets.token_bytes(32)))


class SamlSide:
    def __init__(self, server, idp_origin=None):
        self.server = server
        self.fixed_idp_origin = idp_origin
        self.lock = threading.Lock()
        self.pending = {}   # AuthnRequest id -> relay state
        self.mode = "cookie"
        self.lenient = False  # accept any response (tests of the client's own checks)
        self.signed_in = []  # usernames that received a token

    @property
    def idp_origin(self):
        return self.fixed_idp_origin or os.environ.get("VORNA_IDP_ORIGIN", "https://localhost")

    def acs_url(self):
        return self.server.origin + "/authentication/saml/acs"

    def login(self, srv, req):
        query = dict(urllib.parse.parse_qsl(req["path"].split("?", 1)[1] if "?" in req["path"] else ""))
        if query.get("provider") != "saml":
            return {"status": 400, "json": {"description": "unknown provider"}}
        rid = "id" + uuid.uuid4().hex
        relay = secrets.token_urlsafe(16)
        if query.get("category_id"):
            relay += "/" + query["category_id"] + " x"
        with self.lock:
            self.pending[rid] = relay
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        request = ('<samlp:AuthnRequest xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
                   'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="%s" Version="2.0" IssueInstant="%s" '
                   'Destination="%s/%s/saml2" ProtocolBinding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" '
                   'AssertionConsumerServiceURL="%s"><saml:Issuer>vornavdi</saml:Issuer>'
                   '<samlp:NameIDPolicy Format="urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified" '
                   'AllowCreate="true"/></samlp:AuthnRequest>') % (rid, now, self.idp_origin, TENANT, self.acs_url())
        deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = base64.b64encode(deflater.compress(request.encode()) + deflater.flush()).decode()
        location = "%s/%s/saml2?%s" % (self.idp_origin, TENANT,
                                       urllib.parse.urlencode({"SAMLRequest": packed, "RelayState": relay}))
        return {"status": 302, "headers": [["Location", location],
                                           ["Set-Cookie", "vornavdi_saml=%s; Path=/; Secure; HttpOnly" % rid]]}

    def acs(self, srv, req):
        form = dict(urllib.parse.parse_qsl(req["body"], keep_blank_values=True))
        try:
            root = ET.fromstring(base64.b64decode(form.get("SAMLResponse", ""), validate=True))
        except Exception:  # noqa: BLE001 - any unreadable response is refused the same way
            return {"status": 400, "json": {"description": "SAMLResponse missing or unreadable"}}
        status = root.find("samlp:Status/samlp:StatusCode", NS)
        with self.lock:
            relay = self.pending.get(root.get("InResponseTo"))
        if not self.lenient:
            if status is None or status.get("Value") != SUCCESS:
                return {"status": 401, "json": {"description": "sign-in refused by the identity provider"}}
            if root.get("Destination") not in (None, self.acs_url()) or relay is None:
                return {"status": 400, "json": {"description": "SAML response not meant for this service"}}
            if form.get("RelayState") != relay:
                return {"status": 400, "json": {"description": "RelayState does not match"}}
        name = root.find("saml:Assertion/saml:Subject/saml:NameID", NS)
        username = name.text if name is not None else ""
        with self.lock:
            self.pending.pop(root.get("InResponseTo"), None)
            self.signed_in.append(username)
        token = make_jwt(username)
        tokens = getattr(self.server, "tokens", None)
        if isinstance(tokens, set):  # a platform stand-in with an API: the token opens it
            with getattr(self.server, "state_lock", self.lock):
                tokens.add(token)
        mode = self.mode
        if mode == "json":
            return {"status": 200, "json": {"token": token, "user": username}}
        if mode == "raw":
            return {"status": 200, "headers": [["Content-Type", "text/plain"]], "body": '"%s"\n' % token}
        if mode == "query":
            return {"status": 302, "headers": [["Location", "/?state=x&token=%s" % token]]}
        if mode == "none":
            return {"status": 302, "headers": [["Location", "/"]]}
        return {"status": 302, "headers": [["Location", "/"],
                                           ["Set-Cookie", "authorization=%s; Path=/; Secure; HttpOnly" % token]]}

    def home(self, srv, req):
        return {"status": 200, "headers": [["Content-Type", "text/html; charset=utf-8"]],
                "body": "<!doctype html><html><head><title>VornaVDI</title></head><body><div id=app></div></body></html>"}


def register(server, idp_origin=None):
    side = SamlSide(server, idp_origin)
    server.saml = side
    server.route("GET", "/authentication/saml/login", side.login)
    server.route("POST", "/authentication/saml/acs", side.acs)
    server.route("GET", "/", side.home)

    def control_saml_mode(value):
        side.mode = (value or {}).get("mode", "cookie")
        side.lenient = bool((value or {}).get("lenient", False))
        return {"mode": side.mode, "lenient": side.lenient}

    def control_saml_signed_in(_value):
        with side.lock:
            return list(side.signed_in)

    server.control_saml_mode = control_saml_mode
    server.control_saml_signed_in = control_saml_signed_in
    return side


def install(server):
    register(server)
