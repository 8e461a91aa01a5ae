"""The stand-in platform itself: the ready line of its program, token checks, seeding
through the control paths, and ids that arrive percent-encoded."""
import json
import os
import ssl
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from conftest import DEFAULT_TIMEOUT

ROOT = os.environ.get("VORNA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests.standins.server import ControlClient  # noqa: E402


@pytest.fixture(scope="module")
def platform(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("platform"))
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "standins", "platform.py"),
                             "--dir", folder, "--token", "good", "--exit-on-eof"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = json.loads(proc.stdout.readline())
    yield ready
    proc.stdin.close()
    proc.wait(timeout=DEFAULT_TIMEOUT)


def call(ready, method, path, token=None):
    req = urllib.request.Request(ready["origin"] + path, method=method)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    ctx = ssl.create_default_context(cafile=ready["ca"])
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=DEFAULT_TIMEOUT) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def test_ready_line_names_a_loopback_origin_and_its_ca(platform):
    assert platform["origin"].startswith("https://127.0.0.1:")
    assert os.path.exists(platform["ca"])


@pytest.mark.parametrize("token,status", [(None, 401), ("bad", 401), ("good", 200)])
def test_api_routes_check_the_bearer_token(platform, token, status):
    assert call(platform, "GET", "/api/v4/item/user/desktops", token)[0] == status


def test_seeded_desktops_are_listed_started_and_deleted(platform):
    control = ControlClient(platform["origin"], platform["ca"])
    control.call("seed", {"desktops": [{"id": "a/b", "name": "one", "status": "Stopped", "_needs_booking": True},
                                       {"id": "c", "name": "two", "status": "Stopped"}]})
    assert call(platform, "GET", "/api/v4/item/user/desktops", "good")[1] == [
        {"id": "a/b", "name": "one", "status": "Stopped"}, {"id": "c", "name": "two", "status": "Stopped"}]
    assert call(platform, "PUT", "/api/v4/item/desktop/a%2Fb/start", "good")[0] == 428
    assert call(platform, "PUT", "/api/v4/item/desktop/c/start", "good") == (200, {"id": "c", "status": "Starting"})
    assert call(platform, "DELETE", "/api/v4/item/desktop/a%2Fb?permanent=true", "good")[0] == 200
    state = control.call("state")
    assert [d["id"] for d in state["desktops"]] == ["c"]
    assert state["desktops"][0]["status"] == "Started"
    assert state["deleted"] == []
