"""A platform that carries out a request and then loses its answer (the connection
closes before anything comes back): a request that changes something goes out once,
and the command says that it may have been carried out, for the command line and for
the Python `Client` alike."""
import json
import os
import subprocess
import textwrap

import pytest

from conftest import module_sanitizer_vars

KEY = "lost-answer-key"
TOKEN = "lost-answer-session"
API = "/api/v4"
MAYBE_DONE = "the request was sent but no answer came back, so it may have been carried out"
TEMPLATES = [{"id": "t-ubu", "name": "Ubuntu 24.04", "enabled": True}]


def api_key_session(platform, vorna_env):
    """`api-key create` needs a signed-in session, not an API key."""
    vorna_env.vars.pop("VORNA_API_KEY", None)
    vorna_env.write_config("vornavdi.json", json.dumps(
        {"token": TOKEN, "username": "anna@nordel.example", "expires_at": "2099-01-01T00:00:00+00:00",
         "base_url": platform.origin}))


def created(platform):
    return [d for d in platform.state()["desktops"] if d["name"] == "newbox"]


def new_keys(platform):
    return platform.tokens - {KEY, TOKEN}


# Each case: the command, the request whose answer is lost, what is set up first, and
# the platform's state that shows the request was carried out exactly once.
CASES = {
    "create": (["create", "newbox", "-t", "t-ubu", "-y"], ("POST", API + "/item/desktop"),
               None, lambda p: len(created(p)) == 1),
    "book": (["start", "gpu-box", "--book"], ("POST", API + "/item/booking/event"),
             None, lambda p: len(p.bookings) == 1),
    "api-key": (["api-key", "create"], ("PUT", "/authentication/api-key"),
                api_key_session, lambda p: len(new_keys(p)) == 1),
    "delete": (["delete", "lab", "--permanent", "-y"], ("DELETE", API + "/item/desktop/d1"),
               None, lambda p: [d["id"] for d in p.state()["desktops"]] == ["d2", "d3"] and not p.state()["deleted"]),
}


@pytest.fixture
def env(platform, vorna_env):
    platform.reset()
    platform.seed(desktops=[dict(id="d1", name="lab", status="Stopped"), dict(id="d2", name="db", status="Stopped"),
                            dict(id="d3", name="gpu-box", status="Stopped", _needs_booking=True)],
                  templates=TEMPLATES, tokens=[KEY, TOKEN], bookings=[], create_state="Creating")
    platform.api_key = {"exists": False}
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY)
    return vorna_env


@pytest.mark.parametrize("case", CASES)
def test_a_lost_answer_is_never_sent_again(platform, env, run_vorna, case):
    args, lost, setup, done_once = CASES[case]
    if setup:
        setup(platform, env)
    platform.lose_answers(*lost)
    out = run_vorna(*args)
    sent = [(r["method"], r["path"].split("?", 1)[0]) for r in platform.log()]
    assert sent.count(lost) == 1, sent
    assert done_once(platform)
    assert out.returncode == 1, out.stdout
    assert MAYBE_DONE in out.stderr, out.stderr
    assert len(out.stderr.splitlines()) <= 3, out.stderr  # said once, not a cascade of follow-up errors


def test_reads_keep_their_connection_around_a_change(platform, env, run_vorna):
    """Only the changing request gets a connection of its own: the reads before and after
    it share one."""
    out = run_vorna("start", "lab", "-w")
    assert out.returncode == 0, out.stderr
    log = [r for r in platform.log() if r["path"].startswith(API)]
    reads = {r["connection"] for r in log if r["method"] == "GET"}
    (change,) = [r["connection"] for r in log if r["method"] == "PUT"]
    assert len(reads) == 1 and change not in reads, log


def test_python_client_sends_a_change_once(module_dir, platform, env):
    env.vars.update(PYTHONPATH=module_dir, **module_sanitizer_vars())
    platform.lose_answers("PUT", API + "/item/desktop/d1/start")
    script = textwrap.dedent("""
        import json, _vorna as v
        c = v.Client(v.Session(%r, 'api-key'))
        c.get_desktops()
        try:
            c.start_desktop('d1')
            print(json.dumps(None))
        except v.VornaError as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """ % KEY)
    out = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, env=env.with_vars(),
                         cwd=env.cwd, timeout=60)
    assert out.returncode == 0, out.stderr
    kind, message = json.loads(out.stdout.strip().splitlines()[-1])
    assert kind == "NetworkError" and MAYBE_DONE in message
    assert message.startswith("network: Request failed: ")
    starts = [r for r in platform.log() if r["method"] == "PUT"]
    assert len(starts) == 1
