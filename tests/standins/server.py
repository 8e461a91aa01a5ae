"""A scripted HTTPS server on loopback.

Answers come from, in order: the script (per method and path, a queue of answers; the
last answer of a queue stays), then the routes a stand-in registers (Python callables),
then 404. Every request except the control ones is logged (method, path with query,
headers in order, body as text, and the number of the TLS connection it came on); so is
every TLS connection that carried a logged request (its number, and whether its
handshake resumed an earlier session). A test drives a server in its own process through the
control paths under /__standin__/ (see ControlClient), or in-process through the object.

An answer is a dict: status (default 200), headers (list of [name, value]), body (text)
or body_b64 (bytes), json (a value to send as application/json), delay (seconds before
answering), close (true: drop the connection without answering), encoding ("gzip",
"deflate" or "br": the body is sent compressed with a matching Content-Encoding), repeat
(the body text that many times over), trickle (seconds over which the body is sent, in
ten pieces, after the head).

`lose_answers(method, path, count)` makes the server carry out the next `count` such
requests as usual (script or route) and then drop the connection without answering, as
a server does whose answer is lost on the way.
"""
import base64
import gzip
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import zlib

CONTROL = "/__standin__/"


def encode_body(data, encoding):
    if encoding == "gzip":
        return gzip.compress(data)
    if encoding == "deflate":
        return zlib.compress(data)
    if encoding == "br":
        import brotli
        return brotli.compress(data)
    return data


class Answer:
    """What a route handler returns; a plain dict works as well."""

    def __init__(self, status=200, body="", headers=None, json_value=None, delay=0, close=False, encoding=None):
        self.d = {"status": status, "body": body, "headers": headers or [], "delay": delay, "close": close}
        if json_value is not None:
            self.d["json"] = json_value
        if encoding:
            self.d["encoding"] = encoding


class StandinServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many clients may connect at once (threads and forked children of one test):
    # a short queue would drop their connects, and each retry costs seconds.
    request_queue_size = 128

    def __init__(self, host, certfile, keyfile, port=0):
        super().__init__((host, port), _Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        # The TLS handshake is made in each connection's own thread (_Handler.setup),
        # never in the accepting one: a client that connects and stays silent, or is
        # slow, holds only its own connection, never every connection after it.
        self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.lock = threading.Lock()
        self.scripts = {}    # (METHOD, path) -> list of answers
        self.routes = []     # (method or None, predicate(path) -> bool, handler(server, request) -> answer)
        self.requests = []
        self.connections = []  # {"connection": n, "resumed": bool}, in the order of their first request
        self.lost = {}         # (METHOD, path without query) -> requests still to carry out unanswered
        self.accepted = 0      # TLS connections accepted, control ones included
        self.host = host
        self.thread = None

    def handle_error(self, request, client_address):
        # A handshake refused or cut off ends its connection quietly, as it did when
        # the accepting thread made it.
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)

    # ---- set-up -------------------------------------------------------------
    @property
    def port(self):
        return self.server_address[1]

    @property
    def origin(self):
        return "https://%s:%d" % (self.host, self.port)

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()

    def script(self, method, path, *answers):
        """Queues answers for method and path (path includes any query)."""
        with self.lock:
            self.scripts[(method.upper(), path)] = [a.d if isinstance(a, Answer) else dict(a) for a in answers]

    def route(self, method, match, handler):
        """Registers a handler; match is a path (query excluded) or a predicate."""
        pred = match if callable(match) else (lambda p, m=match: p == m)
        with self.lock:
            self.routes.append((method.upper() if method else None, pred, handler))

    def lose_answers(self, method, path, count=1):
        """The next `count` requests of method and path (query excluded) are carried out,
        then their connection is closed without an answer."""
        with self.lock:
            self.lost[(method.upper(), path)] = int(count)

    def control_lose_answers(self, value):
        self.lose_answers(value["method"], value["path"], value.get("count", 1))
        return {}

    def _answer_lost(self, req):
        key = (req["method"], req["path"].split("?", 1)[0])
        with self.lock:
            left = self.lost.get(key, 0)
            if left <= 0:
                return False
            self.lost[key] = left - 1
            return True

    def reset(self):
        with self.lock:
            self.lost.clear()
            self.scripts.clear()
            self.requests.clear()
            self.connections.clear()

    def log(self):
        with self.lock:
            return list(self.requests)

    def connection_log(self):
        """The TLS connections (each one handshake) that carried logged requests."""
        with self.lock:
            return list(self.connections)

    # ---- answering ----------------------------------------------------------
    def answer_for(self, req):
        with self.lock:
            queue = self.scripts.get((req["method"], req["path"]))
            if queue:
                return queue.pop(0) if len(queue) > 1 else queue[0]
            routes = list(self.routes)
        bare = req["path"].split("?", 1)[0]
        for method, pred, handler in routes:
            if (method is None or method == req["method"]) and pred(bare):
                a = handler(self, req)
                if a is not None:
                    return a.d if isinstance(a, Answer) else a
        return {"status": 404, "json": {"description": "no stand-in route for %s %s" % (req["method"], bare)}}

    def control(self, method, path, body):
        op = path[len(CONTROL):]
        if op == "log":
            return {"json": self.log()}
        if op == "connections":
            return {"json": self.connection_log()}
        if op == "reset":
            self.reset()
            return {"json": {}}
        if op == "script":
            spec = json.loads(body or "{}")
            self.script(spec["method"], spec["path"], *spec["answers"])
            return {"json": {}}
        handler = getattr(self, "control_" + op.replace("-", "_"), None)
        if handler is not None:
            return {"json": handler(json.loads(body or "null"))}
        return {"status": 404, "json": {"description": "unknown control " + op}}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this a client that delays
    # its ACK stalls every answer by tens of milliseconds.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.do_handshake()
        super().setup()
        with self.server.lock:
            self.server.accepted += 1
            self.connection_number = self.server.accepted

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = raw.decode("utf-8", "replace")
        srv = self.server
        if self.path.startswith(CONTROL):
            answer = srv.control(self.command, self.path, body)
        else:
            req = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body, "connection": self.connection_number}
            with srv.lock:
                if not any(c["connection"] == self.connection_number for c in srv.connections):
                    srv.connections.append({"connection": self.connection_number,
                                            "resumed": bool(getattr(self.connection, "session_reused", False))})
                srv.requests.append(req)
            answer = srv.answer_for(req)
            if srv._answer_lost(req):
                answer = {"close": True}
        self._send(answer)

    def _send(self, a):
        if a.get("delay"):
            time.sleep(float(a["delay"]))
        if a.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        headers = [list(h) for h in a.get("headers", [])]
        if "json" in a:
            data = json.dumps(a["json"]).encode()
            if not any(h[0].lower() == "content-type" for h in headers):
                headers.append(["Content-Type", "application/json"])
        elif "body_b64" in a:
            data = base64.b64decode(a["body_b64"])
        else:
            data = a.get("body", "").encode() * int(a.get("repeat", 1))
        if a.get("encoding"):
            data = encode_body(data, a["encoding"])
            headers.append(["Content-Encoding", a["encoding"]])
        status = int(a.get("status", 200))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status != 204 and status >= 200:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and status != 204 and data:
            trickle = float(a.get("trickle", 0))
            if trickle <= 0:
                self.wfile.write(data)
                return
            # The body in ten pieces spread over `trickle` seconds.
            step = max(1, -(-len(data) // 10))
            for i in range(0, len(data), step):
                time.sleep(trickle / 10)
                try:
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                except OSError:
                    return

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class ControlClient:
    """Drives a stand-in that runs in another process."""

    def __init__(self, origin, cafile):
        self.origin = origin
        self.ctx = ssl.create_default_context(cafile=cafile)

    def call(self, op, value=None):
        import urllib.request
        data = json.dumps(value).encode() if value is not None else b""
        req = urllib.request.Request(self.origin + CONTROL + op, data=data, method="POST")
        with urllib.request.urlopen(req, context=self.ctx, timeout=120) as r:
            return json.loads(r.read() or b"null")

    def script(self, method, path, *answers):
        self.call("script", {"method": method, "path": path, "answers": list(answers)})

    def log(self):
        return self.call("log")

    def connections(self):
        return self.call("connections")

    def lose_answers(self, method, path, count=1):
        self.call("lose-answers", {"method": method, "path": path, "count": count})

    def reset(self):
        self.call("reset")
