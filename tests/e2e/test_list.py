"""`vorna list` end to end against the stand-in platform: the table on standard output,
notes on standard error, the requests it makes, and the ways a session can fail."""
import base64
import json
import os

import pytest

KEY = "list-api-key"
DESKTOPS = "/api/v4/item/user/desktops"


@pytest.fixture
def env(platform, vorna_env):
    platform.reset()
    platform.seed(desktops=[], templates=[], tokens=[KEY])
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY)
    return vorna_env


def jwt(exp):
    payload = base64.urlsafe_b64encode(json.dumps({"exp": exp}).encode()).rstrip(b"=").decode()
    return "e30." + payload + ".sig"


def desktop(id_, name, status="Stopped", **extra):
    return dict(id=id_, name=name, status=status, **extra)


def api_requests(platform):
    return [r for r in platform.log() if r["path"].startswith("/api/")]


def test_table_is_sorted_by_bytes_and_only_data_reaches_stdout(platform, env, run_vorna):
    platform.seed(desktops=[
        desktop("1", "b", "Started", ip="10.0.0.2", os="ubuntu"),
        desktop("2", "B"),
        desktop("3", "a", "WaitingIP", ip="", image={"id": "os_win10.x"}),
    ])
    out = run_vorna("list")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("NAME  STATE      IP        OS\n"
                          "B     Stopped    -         -\n"
                          "a     WaitingIP  -         win10\n"
                          "b     Started    10.0.0.2  ubuntu\n")
    assert out.stderr == "Using the API key in VORNA_API_KEY.\n"
    reqs = api_requests(platform)
    assert [(r["method"], r["path"]) for r in reqs] == [("GET", DESKTOPS)]
    headers = {k.lower(): v for k, v in reqs[0]["headers"]}
    assert headers["authorization"] == "Bearer " + KEY
    assert headers["accept"] == "application/json"
    assert "cookie" not in headers


def test_hardware_fetches_each_template_once(platform, env, run_vorna):
    platform.seed(
        desktops=[desktop("1", "one", template="t1"), desktop("2", "two", template="t1"),
                  desktop("3", "three", template="t0"), desktop("4", "four")],
        templates=[{"id": "t1", "name": "T1", "_details": {"vcpus": 2, "memory": 4}},
                   {"id": "t0", "name": "T0", "_details": {"vcpus": 0}}])
    out = run_vorna("list", "--hardware")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("NAME   STATE    IP  OS  CPU     MEMORY\n"
                          "four   Stopped  -   -   -       -\n"
                          "one    Stopped  -   -   2 vCPU  4096 MB\n"
                          "three  Stopped  -   -   -       -\n"
                          "two    Stopped  -   -   2 vCPU  4096 MB\n")
    details = [r["path"] for r in api_requests(platform) if r["path"].endswith("/get-details")]
    assert sorted(details) == ["/api/v4/item/template/t0/get-details", "/api/v4/item/template/t1/get-details"]


def test_hardware_over_twenty_templates_makes_one_handshake(platform, env, run_vorna):
    templates = [{"id": "t%02d" % i, "name": "T%d" % i, "_details": {"vcpus": 1, "memory": 1}} for i in range(20)]
    platform.seed(desktops=[desktop(str(i), "d%02d" % i, template=t["id"]) for i, t in enumerate(templates)],
                  templates=templates)
    out = run_vorna("list", "-H")
    assert out.returncode == 0, out.stderr
    assert len(api_requests(platform)) == 21
    # The desktops and every template's details go over one TLS connection.
    assert len(platform.connection_log()) == 1, platform.connection_log()


@pytest.mark.parametrize("args", [["list"], ["list", "-H"], ["list", "--name", "LAB"]])
def test_nothing_to_list(platform, env, run_vorna, args):
    platform.seed(desktops=[desktop("1", "lab")])
    if "--name" not in args:
        platform.seed(desktops=[])
    out = run_vorna(*args)
    assert (out.returncode, out.stdout) == (0, "No desktops found.\n")
    assert [r["path"] for r in api_requests(platform)] == [DESKTOPS]


def test_name_filter_is_exact(platform, env, run_vorna):
    platform.seed(desktops=[desktop("1", "Lab"), desktop("2", "lab"), desktop("3", "Lab "), desktop("4", "Lab")])
    out = run_vorna("list", "-n", "Lab")
    assert out.stdout.splitlines()[1:] == ["Lab   Stopped  -   -", "Lab   Stopped  -   -"]


def test_expired_api_key_is_an_error_without_fallback(platform, env, run_vorna):
    env.vars.update(VORNA_API_KEY=jwt(1700000000), NORDEL_USERNAME="anna", NORDEL_PASSWORD="secret")
    out = run_vorna("list")
    assert out.returncode == 1
    assert out.stderr == ("error: the API key in VORNA_API_KEY expired on 2023-11-14 22:13 UTC. Make a new one with "
                          "`vorna api-key create` (unset VORNA_API_KEY to log in instead).\n")
    assert out.stdout == ""
    assert platform.log() == []


def test_rejected_api_key_names_the_variable(platform, env, run_vorna):
    env.vars["VORNA_API_KEY"] = "not-accepted"
    out = run_vorna("list")
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1] == (
        "error: the API key in VORNA_API_KEY was rejected (401). Make a new one with `vorna api-key create`, "
        "or unset VORNA_API_KEY to log in instead.")
    assert len(api_requests(platform)) == 1


def test_web_page_in_place_of_json(platform, env, run_vorna):
    platform.script("GET", DESKTOPS, {"status": 200, "headers": [["Content-Type", "text/html; charset=utf-8"]],
                                      "body": "<!DOCTYPE html><html><body>VornaVDI</body></html>"})
    out = run_vorna("list")
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    assert lines[1] == ("error: /api/v4/item/user/desktops returned the VornaVDI web page instead of data "
                        "(HTTP 200, text/html).")
    assert "The API is not answering on this host" in lines[2]
    probes = [r["path"] for r in platform.log() if not r["path"].startswith("/api/v4")]
    assert probes == ["/api/v5/", "/api/v6/"]


def test_no_terminal_and_no_credentials(platform, env, run_vorna):
    del env.vars["VORNA_API_KEY"]
    out = run_vorna("list")
    assert out.returncode == 1
    assert out.stderr == ("error: stdin is not a terminal: cannot prompt for credentials. Set "
                          "NORDEL_USERNAME/NORDEL_PASSWORD (e.g. in a .env file), or run from an interactive shell.\n")
    assert platform.log() == []


def write_cache(env, token, expires="2099-01-01T00:00:00+00:00", mode=0o600, **members):
    value = {"token": token, "username": "anna@nordel.example", "expires_at": expires,
             "base_url": env.vars["VORNA_BASE_URL"]}
    value.update(members)
    return env.write_config("vornavdi.json", json.dumps({k: v for k, v in value.items() if v is not None}), mode)


def test_cached_session_is_used(platform, env, run_vorna):
    del env.vars["VORNA_API_KEY"]
    platform.seed(desktops=[desktop("1", "lab")], tokens=["cached-token"])
    write_cache(env, "cached-token")
    out = run_vorna("list")
    assert out.returncode == 0, out.stderr
    assert out.stderr == "Using cached VornaVDI session.\n"
    assert api_requests(platform)[0]["headers"].count(["Authorization", "Bearer cached-token"]) == 1


def test_refused_cache_is_dropped_before_signing_in_again(platform, env, run_vorna):
    del env.vars["VORNA_API_KEY"]
    path = write_cache(env, "revoked-token")
    out = run_vorna("list")
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        "Using cached VornaVDI session.",
        "Cached VornaVDI session expired, re-authenticating...",
        "error: stdin is not a terminal: cannot prompt for credentials. Set NORDEL_USERNAME/NORDEL_PASSWORD "
        "(e.g. in a .env file), or run from an interactive shell.",
    ]
    assert not os.path.exists(path)


def test_expired_cache_is_removed_and_not_sent(platform, env, run_vorna):
    del env.vars["VORNA_API_KEY"]
    path = write_cache(env, "old-token", expires="2020-01-01T00:00:00+00:00")
    out = run_vorna("list")
    assert out.returncode == 1
    assert "stdin is not a terminal" in out.stderr
    assert not os.path.exists(path)
    assert platform.log() == []


# A byte that is not UTF-8, as the process receives it (os.fsencode turns the
# escaped surrogate back into the byte 0xff).
NOT_TEXT = "\udcff"


@pytest.mark.parametrize("case, variables", [
    ("API key", {"VORNA_API_KEY": KEY + NOT_TEXT}),
    ("user name", {"VORNA_API_KEY": None, "NORDEL_USERNAME": "anna" + NOT_TEXT, "NORDEL_PASSWORD": "secret"}),
    ("password", {"VORNA_API_KEY": None, "NORDEL_USERNAME": "anna", "NORDEL_PASSWORD": "secret" + NOT_TEXT}),
])
def test_credentials_that_are_not_text_count_as_absent(platform, env, run_vorna, case, variables):
    """Such a key is never sent and such credentials start no sign-in: the cache is
    used when there is one, else the command asks for what is missing."""
    platform.seed(desktops=[desktop("1", "lab")], tokens=["cached-token"])
    env.vars.update(variables)
    for key in [k for k, v in env.vars.items() if v is None]:
        del env.vars[key]
    if case == "API key":
        write_cache(env, "cached-token")
        out = run_vorna("list")
        assert out.returncode == 0, out.stderr
        assert out.stderr == "Using cached VornaVDI session.\n"
        assert [h for h in api_requests(platform)[0]["headers"] if h[0] == "Authorization"] == [
            ["Authorization", "Bearer cached-token"]]
    else:
        out = run_vorna("list")
        assert out.returncode == 1
        assert "error: stdin is not a terminal: cannot prompt for credentials." in out.stderr
        assert platform.log() == []


def test_control_sequences_from_the_platform_never_reach_the_terminal(platform, env, pty_vorna):
    """Names and error bodies are outside text: on a terminal they are shown, not obeyed."""
    evil = "lab\x1b]0;owned\x07\x1b]52;c;ZXZpbA==\x07\x1b[2J\r\nerror: forged"
    platform.seed(desktops=[desktop("1", evil)])
    proc = pty_vorna("list")
    assert proc.wait() == 0
    shown = proc.output
    assert b"\x1b]" not in shown and b"\x1b[2J" not in shown and b"\r\nerror: forged" not in shown
    assert "lab\ufffd]0;owned\ufffd".encode() in shown

    body = "\x1b]0;owned\x07broken\nerror: forged" + "x" * (5 * 1024 * 1024)
    platform.script("GET", DESKTOPS, {"status": 500, "headers": [["Content-Type", "text/plain"]], "body": body})
    proc = pty_vorna("list")
    assert proc.wait() == 1
    shown = proc.output
    assert b"\x1b]" not in shown and b"\r\nerror: forged" not in shown
    assert "broken\ufffderror: forged".encode() in shown
    assert len(shown) < 4000
    assert ("\u2026 (cut from %d bytes)" % len(body)).encode() in shown


# ---- where a session may go --------------------------------------------------------------

NO_PROMPT = "error: stdin is not a terminal: cannot prompt for credentials."


@pytest.mark.parametrize("case, cache, variables", [
    ("made for another platform", dict(base_url="https://127.0.0.1:9"), {}),
    ("that does not say for which platform", dict(base_url=None), {}),
    ("made for another user than NORDEL_USERNAME", {}, {"NORDEL_USERNAME": "bob"}),
    ("writable by the group", dict(mode=0o660), {}),
    ("writable by others", dict(mode=0o606), {}),
])
def test_a_cache_not_made_for_this_platform_and_user_is_no_session(platform, env, run_vorna, case, cache,
                                                                   variables):
    """Its token is never sent: the command signs in instead (and here, with no
    terminal and no password, says so)."""
    del env.vars["VORNA_API_KEY"]
    env.vars.update(variables)
    platform.seed(desktops=[desktop("1", "lab")], tokens=["cached-token"])
    write_cache(env, "cached-token", **cache)
    out = run_vorna("list")
    assert out.returncode == 1, out.stdout
    assert out.stderr.startswith(NO_PROMPT), out.stderr
    assert platform.log() == []


def test_the_cache_of_this_platform_and_user_is_used(platform, env, run_vorna):
    del env.vars["VORNA_API_KEY"]
    platform.seed(desktops=[desktop("1", "lab")], tokens=["cached-token"])
    write_cache(env, "cached-token", base_url=env.vars["VORNA_BASE_URL"] + "/")
    for variables in ({}, {"NORDEL_USERNAME": "anna"}, {"NORDEL_USERNAME": "anna@nordel.example"}):
        out = run_vorna("list", env=variables)
        assert out.returncode == 0, out.stderr
        assert out.stderr == "Using cached VornaVDI session.\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="handing a file to another user needs root")
def test_a_cache_owned_by_another_user_is_no_session(platform, env, run_vorna):
    del env.vars["VORNA_API_KEY"]
    platform.seed(tokens=["cached-token"])
    os.chown(write_cache(env, "cached-token"), 65534, -1)
    out = run_vorna("list")
    assert out.stderr.startswith(NO_PROMPT), out.stderr
    assert platform.log() == []


@pytest.mark.parametrize("variable, value", [
    ("VORNA_BASE_URL", "http://127.0.0.1:9"),
    ("VORNA_BASE_URL", "ftp://127.0.0.1:9/"),
    ("VORNA_BASE_URL", "127.0.0.1:9"),
    ("VORNA_IDP_ORIGIN", "http://localhost:9"),
])
def test_server_settings_must_be_https(platform, env, run_vorna, variable, value):
    """Checked before anything is sent, whatever the session would have been."""
    env.vars.update({variable: value, "NORDEL_USERNAME": "anna", "NORDEL_PASSWORD": "secret"})
    for variables in ({}, {"VORNA_API_KEY": None}):
        out = run_vorna("list", env=variables)
        assert (out.returncode, out.stdout) == (1, "")
        assert out.stderr == "error: %s must be an https:// URL (got '%s')\n" % (variable, value)
    out = run_vorna("login")
    assert out.stderr == "error: %s must be an https:// URL (got '%s')\n" % (variable, value)
    assert platform.log() == []


def test_env_file_of_the_working_folder_cannot_name_the_servers(platform, env, run_vorna):
    """A .env above the working folder (a cloned repository, say) names another
    platform and its own trusted roots: those lines are skipped, with a note at DEBUG;
    its API key still counts. The server settings of the configuration folder's .env
    do count."""
    base, ca, key = env.vars.pop("VORNA_BASE_URL"), env.vars.pop("VORNA_CA_BUNDLE"), env.vars.pop("VORNA_API_KEY")
    platform.seed(desktops=[desktop("1", "lab")])
    work = env.cwd / "repo" / "src"
    work.mkdir(parents=True)
    dotenv = env.write_file(env.cwd / "repo" / ".env",
                            "VORNA_BASE_URL=https://127.0.0.1:9\nVORNA_CA_BUNDLE=/dev/null\n"
                            "VORNA_IDP_ORIGIN=https://127.0.0.1:9\nVORNA_API_KEY=%s\n" % key)
    env.write_config(".env", "VORNA_BASE_URL=%s\nVORNA_CA_BUNDLE=%s\n" % (base, ca))
    out = run_vorna("list", cwd=work, env={"VORNA_LOG": "debug"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[1].startswith("lab ")
    notes = [line for line in out.stderr.splitlines() if line.startswith("DEBUG vorna.cli: .env: ")]
    assert notes[:4] == ["DEBUG vorna.cli: .env: loaded %s (1 entries)" % dotenv] + [
        "DEBUG vorna.cli: .env: %s: skipped %s: only the environment or the configuration folder's .env may set it"
        % (dotenv, name) for name in ("VORNA_BASE_URL", "VORNA_CA_BUNDLE", "VORNA_IDP_ORIGIN")]
    assert api_requests(platform)[0]["headers"].count(["Authorization", "Bearer " + key]) == 1


# ---- names in the tables ------------------------------------------------------------------

# Names that would conceal the rest of their row, paint it black on black, or make it
# blink in reverse video if their escape sequences reached the terminal.
HIDING = ["prod\x1b[8m-attacker", "x\x1b[30;40mblack", "y\x1b[5;7mblink"]


def seeded_desktops(names):
    return dict(desktops=[desktop(str(i), n) for i, n in enumerate(names)])


def seeded_media(names):
    return dict(media=[{"id": "m%d" % i, "name": n, "status": "Downloaded"} for i, n in enumerate(names)],
                shared_media=[], media_failures={})


def seeded_templates(names):
    return dict(templates=[{"id": "t%d" % i, "name": n, "description": n, "enabled": True}
                           for i, n in enumerate(names)])


@pytest.mark.parametrize("words, seeded", [
    (["list"], seeded_desktops),
    (["media", "list"], seeded_media),
    (["template", "list"], seeded_templates),
], ids=["list", "media list", "template list"])
@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
def test_a_name_in_a_table_cannot_hide_or_restyle_its_row(platform, env, run_vorna, pty_vorna, words, seeded,
                                                          terminal):
    platform.seed(**seeded(HIDING))
    if terminal:
        proc = pty_vorna(*words)
        assert proc.wait() == 0
        shown = proc.output.decode()
    else:
        out = run_vorna(*words)
        assert out.returncode == 0, out.stderr
        shown = out.stdout
    for name in HIDING:
        assert name.replace("\x1b", "\ufffd") in shown
    for sequence in ("\x1b[8m", "\x1b[30;40m", "\x1b[5;7m"):
        assert sequence not in shown
