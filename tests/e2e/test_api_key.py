"""`vorna api-key` end to end against the stand-in platform: the key alone on standard
output, the refusals of `create`, `revoke`, and the expiry line of `status`."""
import json
import time

import pytest

TOKEN = "cached-session-token"
KEY = "api-key-in-env"
STATUS = ("GET", "/api/v4/item/user/get-api-key")
GENERATE = ("PUT", "/authentication/api-key")
EXPIRE = ("DELETE", "/api/v4/item/user/expire-api-key")


@pytest.fixture
def env(platform, vorna_env):
    """A cached platform session (a sign-in, not an API key)."""
    platform.reset()
    platform.seed(tokens=[TOKEN, KEY])
    set_key(platform, {"exists": False})
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca)
    vorna_env.write_config("vornavdi.json", json.dumps(
        {"token": TOKEN, "username": "anna@nordel.example", "expires_at": "2099-01-01T00:00:00+00:00",
         "base_url": platform.origin}))
    return vorna_env


def set_key(platform, status):
    with platform.state_lock:
        platform.api_key = dict(status)


def requests(platform):
    return [(r["method"], r["path"]) for r in platform.log()]


def test_create_prints_only_the_key_on_stdout(platform, env, run_vorna):
    out = run_vorna("api-key", "create", "--days", "1")
    assert out.returncode == 0, out.stderr
    key = out.stdout.strip()
    assert out.stdout == key + "\n" and key.count(".") == 2
    assert out.stderr == "API key valid for 1 day. It is shown only this once: keep it like a password.\n"
    assert requests(platform) == [STATUS, GENERATE]
    assert json.loads(platform.log()[-1]["body"]) == {"expiration_minutes": 1440}
    # The new key is accepted in VORNA_API_KEY.
    out = run_vorna("api-key", "status", env={"VORNA_API_KEY": key})
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("An API key is valid until ") and out.stdout.endswith(" (23 hours left).\n")


def test_create_for_thirty_days_by_default(platform, env, run_vorna):
    out = run_vorna("api-key", "create")
    assert out.returncode == 0, out.stderr
    assert out.stderr == "API key valid for 30 days. It is shown only this once: keep it like a password.\n"
    assert json.loads(platform.log()[-1]["body"]) == {"expiration_minutes": 43200}


@pytest.mark.parametrize("status,blocks", [
    ({"exists": True, "expires": int(time.time()) + 3 * 86400 + 5 * 3600}, True),
    ({"exists": True}, True),  # an expiry the server cannot read
    ({"exists": True, "expires": int(time.time()) - 60}, False),  # expired a minute ago
])
def test_a_valid_key_is_replaced_only_on_request(platform, env, run_vorna, status, blocks):
    set_key(platform, status)
    out = run_vorna("api-key", "create")
    if not blocks:
        assert out.returncode == 0, out.stderr
        assert requests(platform) == [STATUS, GENERATE]
        return
    assert out.returncode == 1
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert lines[-1] == "A new key replaces it. Run again with --replace to do that."
    assert lines[0] in ("An API key exists, but the server cannot read its expiry.",) or lines[0].endswith(
        "(3 days left).")
    assert requests(platform) == [STATUS]
    platform.reset()
    out = run_vorna("api-key", "create", "--replace")
    assert out.returncode == 0, out.stderr
    assert requests(platform) == [STATUS, GENERATE]


def test_create_needs_a_login_not_a_key(platform, env, run_vorna):
    out = run_vorna("api-key", "create", env={"VORNA_API_KEY": KEY})
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == ("error: a new API key needs a login, not an API key: unset VORNA_API_KEY and run "
                          "again.\n")
    assert requests(platform) == []


def test_create_refused_for_the_role(platform, env, run_vorna):
    # A 403 signs in again once; without credentials or a terminal that fails, and the
    # refusal stands.
    platform.script("PUT", "/authentication/api-key", {"status": 403, "json": {"detail": "role not allowed"}})
    out = run_vorna("api-key", "create")
    assert out.returncode == 1
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert lines[-3:] == ["\u2717 Failed to generate the API key",
                          "Only the advanced, manager and admin roles can have an API key.",
                          "error: HTTP 403: PUT /authentication/api-key: role not allowed"]
    assert "Cached VornaVDI session expired, re-authenticating..." in lines


def test_revoke_and_status(platform, env, run_vorna):
    set_key(platform, {"exists": True, "expires": int(time.time()) + 47 * 3600})
    out = run_vorna("api-key")
    assert (out.returncode, out.stdout[-14:]) == (0, "(1 day left).\n")
    out = run_vorna("api-key", "revoke", env={"VORNA_API_KEY": KEY})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "\u2713 API key cleared from the account\n"
    assert out.stderr == ("A key already handed out still works until it expires: the server does not check "
                          "revocation. Only expiry ends it.\n")
    out = run_vorna("api-key", "status")
    assert (out.returncode, out.stdout) == (0, "No API key.\n")
    assert requests(platform) == [STATUS, EXPIRE, STATUS]


def test_revoke_refused(platform, env, run_vorna):
    platform.script("DELETE", "/api/v4/item/user/expire-api-key", {"status": 500, "json": {"detail": "down"}})
    out = run_vorna("api-key", "revoke")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Failed to revoke the API key\n"
                          "error: HTTP 500: DELETE /api/v4/item/user/expire-api-key: down\n")


def test_status_of_an_expired_key(platform, env, run_vorna):
    set_key(platform, {"exists": True, "expires": 1700000000})
    out = run_vorna("api-key", "status")
    assert (out.returncode, out.stdout) == (0, "The API key expired on 2023-11-14 22:13 UTC.\n")
