"""A stand-in identity provider: the web sign-in pages, the user-name check and the
SAML response, served over HTTPS on loopback under the host name "localhost".

The platform's login redirect sends the browser to /{tenant}/saml2 with a deflated,
base64-encoded AuthnRequest and a RelayState. The stand-in answers, in order: the
login page (optionally single-sign-on interrupts first), GetCredentialType, the
password form, a configurable run of intermediate pages ("hops"), and finally a page
whose form posts a SAML Response to the AssertionConsumerServiceURL of the request.

Behaviour is changed per test through `configure` (see DEFAULTS for the keys), and
single answers are injected with `fault` (consumed one by one, then the normal route
answers again) or with the generic `script` of the base server. A test in another
process drives it through the control paths (ControlClient.call("configure", {...})).
"""
import base64
import datetime
import html
import json
import os
import secrets
import ssl
import sys
import threading
import urllib.parse
import uuid
import zlib

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.standins import certs  # noqa: E402
from tests.standins.server import StandinServer  # noqa: E402

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "idp_pages")
TENANT = "5f0c7b2e-8d1a-4c3e-9b6f-2a7d4e1c9b00"
CLAIMS = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/"
SUCCESS = "urn:oasis:names:tc:SAML:2.0:status:Success"

DEFAULT_USERS = {
    "alice@nordel.example": {
        "password": "Correct-Horse-9",
        "attributes": {
            CLAIMS + "userPrincipalName": ["alice@nordel.example"],
            CLAIMS + "name": ["Alice Serra"],
            CLAIMS + "emailaddress": ["alice.serra@nordel.example"],
            CLAIMS + "givenname": ["Alice"],
            CLAIMS + "surname": ["Serra"],
            CLAIMS + "CompanyName": [""],
            CLAIMS + "Department": ["Teaching staff"],
        },
    },
}

DEFAULTS = {
    "bsso": 0,                 # how many login-page GETs answer with a single-sign-on interrupt
    "hops": ["kmsi"],          # pages after the password: "kmsi", "post_params", "form"
    "password_error": "config",  # how a wrong password is told: "config", "trace", "inline"
    "error_code": "50126",     # the code of a refused password
    "error_text": "Your account or password is incorrect.",
    "url_post": None,          # replaces the login page's urlPost (e.g. an http:// address)
    "encoding": None,          # "gzip", "deflate" or "br" for every page
    "kmsi_forever": False,     # the stay-signed-in page never ends
    "page_relay_state": None,  # replaces the RelayState that the SAML page carries
    "empty_saml_field": False, # the SAML page's SAMLResponse input has an empty value
    "acs_action": None,        # replaces the action of the SAML page's form
    "padding_bytes": None,     # this much hostile markup around every page
    "saml": {},                # destination, status, not_before, not_on_or_after, session_not_on_or_after
                               # (seconds from now, or null for none), omit_assertion, attributes
}


def _fill(template, values):
    out = template
    for key, value in values.items():
        out = out.replace("{{%s}}" % key, value)
    return out


def page(name, **values):
    with open(os.path.join(PAGES, name), encoding="utf-8") as f:
        return _fill(f.read(), values)


def js(text):
    """Text as it may stand inside a JSON string of $Config."""
    return json.dumps(text)[1:-1]


def _iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def saml_response(acs, in_response_to, user, attributes, options):
    """The base64 text of a SAML 2.0 Response for the user."""
    now = datetime.datetime.now(datetime.timezone.utc)

    def at(key, default):
        offset = options.get(key, default)
        return None if offset is None else _iso(now + datetime.timedelta(seconds=offset))

    destination = options.get("destination", acs)
    status = options.get("status", SUCCESS)
    rid, aid = "_" + uuid.uuid4().hex, "_" + uuid.uuid4().hex
    issuer = "https://sts.stand-in.example/%s/" % TENANT
    dest_attr = ' Destination="%s"' % html.escape(destination) if destination is not None else ""
    status_xml = '<samlp:StatusCode Value="%s"/>' % html.escape(status)
    if status != SUCCESS:
        status_xml = ('<samlp:StatusCode Value="%s"><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:'
                      'AuthnFailed"/></samlp:StatusCode><samlp:StatusMessage>AADSTS50105: not assigned'
                      '</samlp:StatusMessage>' % html.escape(status))
    assertion = ""
    if not options.get("omit_assertion"):
        cond_attrs = ""
        nb, noa = at("not_before", -300), at("not_on_or_after", 3600)
        if nb:
            cond_attrs += ' NotBefore="%s"' % nb
        if noa:
            cond_attrs += ' NotOnOrAfter="%s"' % noa
        snoa = at("session_not_on_or_after", 8 * 3600 + 5 * 60 + 3)
        snoa_attr = ' SessionNotOnOrAfter="%s"' % snoa if snoa else ""
        attrs = "".join(
            '<Attribute Name="%s">%s</Attribute>' % (
                html.escape(name), "".join("<AttributeValue>%s</AttributeValue>" % html.escape(v) for v in values))
            for name, values in attributes.items())
        assertion = (
            '<Assertion xmlns="urn:oasis:names:tc:SAML:2.0:assertion" ID="%s" IssueInstant="%s" Version="2.0">'
            '<Issuer>%s</Issuer>'
            '<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo><Reference URI="#%s"/></SignedInfo>'
            '<SignatureValue>%s</SignatureValue></Signature>'
            '<Subject><NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">%s</NameID>'
            '<SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><SubjectConfirmationData '
            'InResponseTo="%s" NotOnOrAfter="%s" Recipient="%s"/></SubjectConfirmation></Subject>'
            '<Conditions%s><AudienceRestriction><Audience>vornavdi</Audience></AudienceRestriction></Conditions>'
            '<AttributeStatement>%s</AttributeStatement>'
            '<AuthnStatement AuthnInstant="%s" SessionIndex="%s"%s><AuthnContext><AuthnContextClassRef>'
            'urn:oasis:names:tc:SAML:2.0:ac:classes:Password</AuthnContextClassRef></AuthnContext></AuthnStatement>'
            '</Assertion>') % (
            aid, _iso(now), issuer, aid, base64.b64encode(secrets.token_bytes(48)).decode(), html.escape(user),
            html.escape(in_response_to), _iso(now + datetime.timedelta(minutes=5)), html.escape(acs), cond_attrs,
            attrs, _iso(now), aid, snoa_attr)
    xml = ('<samlp:Response ID="%s" Version="2.0" IssueInstant="%s"%s InResponseTo="%s" '
           'xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol"><Issuer xmlns="urn:oasis:names:tc:SAML:2.0:assertion">'
           '%s</Issuer><samlp:Status>%s</samlp:Status>%s</samlp:Response>') % (
        rid, _iso(now), dest_attr, html.escape(in_response_to), issuer, status_xml, assertion)
    return base64.b64encode(xml.encode()).decode()


def read_authn_request(text):
    """(request id, assertion consumer URL) of a deflated, base64-encoded AuthnRequest."""
    xml = zlib.decompress(base64.b64decode(text), -15).decode()
    import xml.etree.ElementTree as ET
    root = ET.fromstring(xml)
    return root.get("ID"), root.get("AssertionConsumerServiceURL")


class Flow:
    """One sign-in attempt, known by its context and its flow tokens."""

    def __init__(self, request_id, acs, relay_state):
        self.request_id, self.acs, self.relay_state = request_id, acs, relay_state
        self.ctx = "rQ" + secrets.token_urlsafe(24)
        self.correlation = str(uuid.uuid4())
        self.session = str(uuid.uuid4())
        self.canary = secrets.token_urlsafe(32)
        self.tokens = set()
        self.user = None
        self.hop = 0
        self.bsso_seen = 0

    def token(self):
        t = "AQABAAEAAAD" + secrets.token_urlsafe(48)
        self.tokens.add(t)
        return t


class IdpStandin(StandinServer):
    def __init__(self, certfile, keyfile, host="localhost", port=0):
        super().__init__(host, certfile, keyfile, port)
        self.options = json.loads(json.dumps(DEFAULTS))
        self.users = json.loads(json.dumps(DEFAULT_USERS))
        self.faults = {}
        self.flows = {}
        self.flow_lock = threading.Lock()
        self.route("GET", "/%s/saml2" % TENANT, self.login_page)
        self.route("GET", "/%s/reprocess" % TENANT, self.reprocess)
        self.route("POST", "/common/GetCredentialType", self.credential_type)
        self.route("POST", "/%s/login" % TENANT, self.password)
        self.route("POST", "/%s/appverify" % TENANT, self.after_hop)
        self.route("POST", "/%s/resume" % TENANT, self.after_hop)
        self.route("POST", "/kmsi", self.after_hop)

    def handle_error(self, request, client_address):
        # A client that hung up early (a test of timeouts) is no fault of ours.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)

    # ---- control -----------------------------------------------------------
    def control_configure(self, value):
        with self.lock:
            self.options.update(value or {})
        return self.options

    def control_fault(self, value):
        """Answers for a method and a path (query excluded), each used once."""
        with self.lock:
            self.faults[(value["method"].upper(), value["path"])] = list(value["answers"])
        return {}

    def control_add_user(self, value):
        with self.lock:
            self.users[value["username"]] = {"password": value["password"],
                                             "attributes": value.get("attributes", {})}
        return {}

    def reset(self):
        super().reset()
        with self.lock:
            self.options = json.loads(json.dumps(DEFAULTS))
            self.users = json.loads(json.dumps(DEFAULT_USERS))
            self.faults.clear()

    def answer_for(self, req):
        bare = req["path"].split("?", 1)[0]
        with self.lock:
            queue = self.faults.get((req["method"], bare))
            if queue:
                return dict(queue.pop(0))
        answer = super().answer_for(req)
        padding = self.options.get("padding_bytes")
        if padding and isinstance(answer.get("body"), str) and answer["body"].lstrip().startswith("<"):
            # Half before the page, elements nested ever deeper; half after its end,
            # tags that never close.
            before, after = "<div>", '<b><input name="n" value="v" '
            half = padding // 2
            body = before * (half // len(before) + 1) + answer["body"] + after * (half // len(after) + 1)
            answer = dict(answer, body=body)
        encoding = self.options.get("encoding")
        if encoding and "body" in answer and answer.get("status", 200) == 200:
            answer = dict(answer, encoding=encoding)
        return answer

    # ---- helpers -----------------------------------------------------------
    def flow_by_token(self, token):
        with self.flow_lock:
            for f in self.flows.values():
                if token in f.tokens:
                    return f
        return None

    def values(self, flow, **extra):
        v = {"tenant": TENANT, "ctx": flow.ctx, "canary": js(flow.canary), "correlation": flow.correlation,
             "session": flow.session, "api_canary": secrets.token_urlsafe(24), "nonce": secrets.token_urlsafe(16),
             "now": _iso(datetime.datetime.now(datetime.timezone.utc)), "sFT": flow.token(),
             "trace": str(uuid.uuid4())}
        v.update(extra)
        return v

    @staticmethod
    def form(req):
        return dict(urllib.parse.parse_qsl(req["body"], keep_blank_values=True))

    @staticmethod
    def cookies(req):
        out = {}
        for k, v in req["headers"]:
            if k.lower() == "cookie":
                for piece in v.split(";"):
                    if "=" in piece:
                        name, value = piece.strip().split("=", 1)
                        out[name] = value
        return out

    @staticmethod
    def html_answer(body, cookies=()):
        headers = [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store, no-cache"],
                   ["x-ms-request-id", str(uuid.uuid4())]]
        headers += [["Set-Cookie", c] for c in cookies]
        return {"status": 200, "headers": headers, "body": body}

    def refused(self, message):
        return {"status": 400, "headers": [["Content-Type", "text/plain"]], "body": message}

    # ---- pages -------------------------------------------------------------
    def login_page(self, srv, req):
        query = dict(urllib.parse.parse_qsl(req["path"].split("?", 1)[1] if "?" in req["path"] else ""))
        try:
            request_id, acs = read_authn_request(query["SAMLRequest"])
        except Exception:  # noqa: BLE001 - any unreadable request is refused the same way
            return self.refused("AADSTS750054: SAMLRequest or SAMLResponse must be present")
        with self.flow_lock:
            flow = self.flows.get(request_id)
            if flow is None:
                flow = self.flows[request_id] = Flow(request_id, acs, query.get("RelayState", ""))
        return self.serve_login(flow)

    def serve_login(self, flow):
        cookies = ["esctx=%s; domain=localhost; path=/; secure; HttpOnly; SameSite=None" % flow.ctx,
                   "x-ms-gateway-slice=estsfd; path=/; secure; samesite=none; httponly",
                   "stsservicecookie=estsfd; path=/; secure; samesite=none; httponly"]
        if flow.bsso_seen < int(self.options.get("bsso", 0)):
            flow.bsso_seen += 1
            return self.html_answer(page("bsso_interrupt.html", **self.values(flow)), cookies)
        values = self.values(flow)
        body = page("login.html", **values)
        if self.options.get("url_post"):
            body = body.replace('"urlPost":"/%s/login"' % TENANT, '"urlPost":"%s"' % js(self.options["url_post"]))
        return self.html_answer(body, cookies)

    def reprocess(self, srv, req):
        query = dict(urllib.parse.parse_qsl(req["path"].split("?", 1)[1] if "?" in req["path"] else ""))
        with self.flow_lock:
            flow = next((f for f in self.flows.values() if f.ctx == query.get("ctx")), None)
        if flow is None:
            return self.refused("AADSTS90014: unknown context")
        return self.serve_login(flow)

    def credential_type(self, srv, req):
        try:
            body = json.loads(req["body"])
        except ValueError:
            return self.refused("AADSTS90014: malformed request")
        flow = self.flow_by_token(body.get("flowToken"))
        if flow is None:
            return {"status": 200, "json": {"IfExistsResult": 5, "ThrottleStatus": 0}}
        name = body.get("username", "")
        if name not in self.users:
            return {"status": 200, "json": {"Username": name, "Display": name, "IfExistsResult": 1,
                                            "IsUnmanaged": False, "ThrottleStatus": 0,
                                            "Credentials": {"PrefCredential": 1, "HasPassword": True},
                                            "EstsProperties": {"UserTenantBranding": None}, "apiCanary": "x"}}
        flow.user = name
        return {"status": 200, "json": {"Username": name, "Display": name, "IfExistsResult": 0,
                                        "IsUnmanaged": False, "ThrottleStatus": 0,
                                        "Credentials": {"PrefCredential": 1, "HasPassword": True},
                                        "EstsProperties": {"UserTenantBranding": None, "DomainType": 3},
                                        "FlowToken": flow.token(), "apiCanary": secrets.token_urlsafe(24)}}

    def password(self, srv, req):
        form = self.form(req)
        flow = self.flow_by_token(form.get("flowToken"))
        if flow is None or form.get("PPFT") != form.get("flowToken"):
            return self.refused("AADSTS90100: flowToken parameter is empty or not valid")
        if self.cookies(req).get("esctx") != flow.ctx or form.get("ctx") != flow.ctx:
            return self.refused("AADSTS90014: the request context is missing")
        user = self.users.get(form.get("login"))
        if user is None or form.get("passwd") != user["password"] or form.get("canary") != flow.canary:
            return self.password_refused(flow, form.get("login", ""))
        flow.user = form.get("login")
        flow.hop = 0
        return self.next_page(flow)

    def password_refused(self, flow, username):
        how = self.options.get("password_error", "config")
        values = self.values(flow, username_js=js(username), error_code=str(self.options.get("error_code")),
                             error_text=js(self.options.get("error_text", "")))
        name = {"config": "error_password.html", "trace": "error_trace.html", "inline": "error_inline.html"}[how]
        return self.html_answer(page(name, **values))

    def after_hop(self, srv, req):
        form = self.form(req)
        token = form.get("flowToken") or form.get("code")
        flow = self.flow_by_token(token)
        if flow is None:
            return self.refused("AADSTS90100: flowToken parameter is empty or not valid")
        return self.next_page(flow)

    def next_page(self, flow):
        hops = self.options.get("hops", [])
        if self.options.get("kmsi_forever"):
            return self.html_answer(page("kmsi.html", **self.values(flow, username_js=js(flow.user or ""))))
        if flow.hop < len(hops):
            kind = hops[flow.hop]
            flow.hop += 1
            if kind == "kmsi":
                return self.html_answer(page("kmsi.html", **self.values(flow, username_js=js(flow.user or ""))))
            if kind == "post_params":
                return self.html_answer(page("post_params.html", **self.values(flow, proof=secrets.token_hex(8))))
            if kind == "form":
                token = flow.token()
                return self.html_answer(page("self_post.html", **self.values(flow, code=token, state="s1")))
            raise ValueError("unknown hop " + kind)
        user = self.users[flow.user]
        attributes = self.options.get("saml", {}).get("attributes", user["attributes"])
        response = saml_response(flow.acs, flow.request_id, flow.user, attributes, self.options.get("saml", {}))
        if self.options.get("empty_saml_field"):
            response = ""
        relay = self.options.get("page_relay_state")
        relay = flow.relay_state if relay is None else relay
        action = self.options.get("acs_action") or flow.acs
        return self.html_answer(page("saml_post.html", acs=html.escape(action), saml_response=response,
                                     relay_state_attr=html.escape(relay)))


def main(argv=None):
    """Serves the stand-in identity provider (the options every stand-in program
    takes): prints {"origin": ..., "ca": ...} once ready and serves until killed, or
    until standard input closes with --exit-on-eof."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="folder for the certificate and key")
    ap.add_argument("--ca-dir", help="folder of the CA (default: --dir)")
    ap.add_argument("--host", default="localhost")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--exit-on-eof", action="store_true", help="exit when standard input closes")
    args, _ = ap.parse_known_args(argv)
    if args.host not in ("127.0.0.1", "::1", "localhost") and not args.host.startswith("127."):
        ap.error("the stand-in serves on loopback only")
    os.makedirs(args.dir, exist_ok=True)
    ca_dir = args.ca_dir or args.dir
    cert, key = certs.make_server_cert(args.dir, "idp", [args.host], ca_folder=ca_dir)
    server = IdpStandin(cert, key, host=args.host, port=args.port)
    if args.exit_on_eof:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    print(json.dumps({"origin": server.origin, "ca": os.path.join(ca_dir, "ca.pem")}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
