"""`vorna login` end to end: the stand-in identity provider (on "localhost") and the
stand-in platform with its SAML side (on 127.0.0.1), both over HTTPS with a CA made
for the run. Every sign-in failure a user can meet shows as one "error: " line."""
import json
import os
import re
import resource
import signal
import stat
import sys
import time
import urllib.parse

import pytest

from conftest import DEFAULT_TIMEOUT

ROOT = os.environ.get("VORNA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests.standins.idp import TENANT  # noqa: E402

USER = "alice"
FULL_USER = "alice@nordel.example"
PASSWORD = "Correct-Horse-9"


@pytest.fixture
def idp(standins):
    idp, platform, _ = standins
    idp.reset()
    platform.reset()
    platform.control_saml_mode({"mode": "cookie"})
    return idp


@pytest.fixture
def platform(standins, idp):
    return standins[1]


@pytest.fixture
def login_env(standins, vorna_env):
    idp, platform, ca = standins
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_IDP_ORIGIN=idp.origin, VORNA_CA_BUNDLE=ca,
                          NORDEL_USERNAME=USER, NORDEL_PASSWORD=PASSWORD)
    return vorna_env


def requests(server, method, prefix):
    return [r for r in server.log() if r["method"] == method and r["path"].startswith(prefix)]


def mode_bits(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_login_signs_in_twice_caches_both_sessions_and_shows_the_summary(idp, platform, login_env, run_vorna):
    # Valid caches from an earlier run are replaced all the same.
    login_env.write_config("vornavdi.json", json.dumps({"token": "old", "username": "x",
                                                        "expires_at": "2999-01-01T00:00:00+00:00"}))
    login_env.write_config("session.json", "{}")
    out = run_vorna("login", env={"VORNA_LOG": "DEBUG"}, timeout=DEFAULT_TIMEOUT)
    assert out.returncode == 0, out.stderr
    config = login_env.config
    lines = out.stdout.split("\n")
    assert lines[:4] == ["Authenticating with Nordel...",
                         "Nordel session cached at %s" % (config / "session.json"),
                         "Authenticating with VornaVDI...",
                         "VornaVDI session cached at %s" % (config / "vornavdi.json")]
    assert lines[4:12] == ["", "-- Nordel Session --",
                           "Username       : alice@nordel.example",
                           "Display name   : Alice Serra",
                           "Email          : alice.serra@nordel.example",
                           "Given name     : Alice",
                           "Family name    : Serra",
                           "Role           : Teaching staff"]  # the empty organization has no line
    saved = json.loads((config / "session.json").read_text())
    assert lines[12] == "Session ID     : " + saved["session_id"]
    assert re.fullmatch(r"Expires at     : \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", lines[13])
    left = re.fullmatch(r"Expires in     : (\d\d):(\d\d):(\d\d)", lines[14])
    assert left, lines[14]
    seconds = int(left[1]) * 3600 + int(left[2]) * 60 + int(left[3])
    # Less the run's own time, which its time limit bounds.
    assert 8 * 3600 + 5 * 60 + 3 - DEFAULT_TIMEOUT <= seconds <= 8 * 3600 + 5 * 60 + 3, lines[14]
    assert lines[15:] == ["Nordel valid   : Yes", "VornaVDI valid : Yes", ""]

    # Both caches: private files, the new sessions.
    assert mode_bits(config / "session.json") == 0o600
    assert mode_bits(config / "vornavdi.json") == 0o600
    assert saved["user_info"]["username"] == FULL_USER
    assert saved["access_token"] is None and saved["cookies"] == {}
    cached = json.loads((config / "vornavdi.json").read_text())
    assert cached["username"] == FULL_USER
    assert cached["token"] in platform.tokens, "the token the platform handed out"
    # Each records the platform it was made for.
    assert cached["base_url"] == saved["base_url"] == platform.origin
    assert saved["idp_origin"] == idp.origin

    # The typed name got the e-mail domain, in both sign-ins.
    checks = requests(idp, "POST", "/common/GetCredentialType")
    assert len(checks) == 2
    assert all(json.loads(r["body"])["username"] == FULL_USER for r in checks)
    assert len(requests(platform, "POST", "/authentication/saml/acs")) == 2

    # Debug logging names the steps but no secret: password, tokens, SAML response, cookies.
    assert "INFO vorna.auth: Step 1: Initiating SAML login" in out.stderr
    assert "INFO vorna.vornavdi: VornaVDI SAML Step 1: initiating login" in out.stderr
    assert "DEBUG vorna.vornavdi: JWT found in cookie authorization" in out.stderr
    assert PASSWORD not in out.stderr
    assert cached["token"] not in out.stderr
    assert "?" not in out.stderr, "URLs in log lines lose their query"
    secret_fields = {"passwd", "flowToken", "PPFT", "canary", "SAMLResponse", "code"}
    for r in requests(idp, "POST", "/") + requests(platform, "POST", "/"):
        for name, value in urllib.parse.parse_qsl(r["body"]):
            if name in secret_fields:
                assert value not in out.stderr, name


def test_login_prompts_on_a_terminal(idp, platform, login_env, pty_vorna):
    p = pty_vorna("login", env={"NORDEL_USERNAME": None, "NORDEL_PASSWORD": None})
    p.expect("@nordel.example suffix is added automatically")
    p.expect("Username")
    p.send(USER + "\r")
    p.expect("Password: ")
    p.send(PASSWORD + "\r")
    assert p.wait(timeout=120) == 0, p.text()
    text = p.text()
    assert PASSWORD not in text, "the password is not echoed"
    assert "\x1b[1m-- Nordel Session --" in text, "the heading is bold on a terminal"
    assert "Username       : alice@nordel.example" in text
    assert (login_env.config / "vornavdi.json").exists()


def test_without_credentials_or_terminal_nothing_is_sent_and_caches_are_gone(idp, platform, login_env, run_vorna):
    login_env.write_config("vornavdi.json", "{}")
    login_env.write_config("session.json", "{}")
    out = run_vorna("login", env={"NORDEL_PASSWORD": ""})
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == ("error: stdin is not a terminal: cannot prompt for credentials. Set "
                          "NORDEL_USERNAME/NORDEL_PASSWORD (e.g. in a .env file), or run from an interactive shell.\n")
    assert not (login_env.config / "vornavdi.json").exists()
    assert not (login_env.config / "session.json").exists()
    assert platform.log() == [] and idp.log() == []


def test_a_sign_in_pause_that_is_no_number_is_named_and_left_alone(idp, platform, login_env, run_vorna):
    out = run_vorna("login", env={"NORDEL_PASSWORD": "", "VORNA_SIGNIN_PAUSE_MS": "half a second"})
    assert out.returncode == 1
    assert out.stderr.startswith("WARNING vorna.settings: VORNA_SIGNIN_PAUSE_MS is not a whole number of "
                                 "milliseconds from 0 to 60000; the pause before each sign-in request stays 500 ms\n"
                                 "error: stdin is not a terminal"), out.stderr


LOGIN_PATH = "/%s/login" % TENANT
SAML2_PATH = "/%s/saml2" % TENANT


def fault(idp, method, path, *answers):
    idp.control_fault({"method": method, "path": path, "answers": list(answers)})


def wrong_password(how):
    def arrange(idp, platform):
        idp.control_configure({"password_error": how})
        idp.users[FULL_USER]["password"] = "something else"
    return arrange


@pytest.mark.parametrize("name, arrange, message", [
    ("wrong password", wrong_password("config"),
     "Invalid username or password \u2014 check NORDEL_USERNAME / NORDEL_PASSWORD (AADSTS50126)"),
    ("wrong password, code in the page text", wrong_password("trace"), "Azure authentication error AADSTS50126"),
    ("wrong password, inline message", wrong_password("inline"), "Invalid username or password"),
    ("unknown user", lambda idp, platform: idp.users.pop(FULL_USER), "User not found (IfExistsResult=1)"),
    ("rate limited", lambda idp, platform: fault(idp, "GET", SAML2_PATH,
                                                 {"status": 429, "headers": [["Retry-After", "30"]]}),
     "Rate limited; retry after 30s"),
    ("firewall", lambda idp, platform: fault(idp, "POST", LOGIN_PATH,
                                             {"status": 403, "headers": [["Server", "cloudflare"]]}),
     "WAF blocked (HTTP 403)"),
    ("password form over http", lambda idp, platform: idp.control_configure({"url_post": "http://localhost:9/login"}),
     "Refusing to send the password to a non-https address: http://localhost:9/login"),
    ("platform not leading to the identity provider",
     lambda idp, platform: platform.script("GET", "/authentication/saml/login?provider=saml", {"body": "<html/>"}),
     "Expected redirect to Azure login, got: {platform}/authentication/saml/login"),
    ("broken login page",
     lambda idp, platform: fault(idp, "GET", SAML2_PATH, {"body": "<html>no config</html>"},
                                 {"body": "<html>no config</html>"}),
     "Could not find $Config block in Azure login page"),
])
def test_refused_sign_ins_end_in_one_error_line(idp, platform, login_env, run_vorna, name, arrange, message):
    arrange(idp, platform)
    out = run_vorna("login", timeout=120)
    assert out.returncode == 1, name
    assert out.stderr == "error: %s\n" % message.format(platform=platform.origin), name
    assert out.stdout == "Authenticating with Nordel...\n"
    assert PASSWORD not in out.stderr
    assert not (login_env.config / "session.json").exists()
    assert not (login_env.config / "vornavdi.json").exists()


def test_responses_the_client_refuses_itself(idp, platform, login_env, run_vorna):
    platform.control_saml_mode({"mode": "cookie", "lenient": True})
    idp.control_configure({"saml": {"destination": "https://elsewhere.example/acs"}})
    out = run_vorna("login", timeout=120)
    assert out.returncode == 1
    assert out.stderr == ("error: SAML Response destination mismatch: expected '%s/authentication/saml/acs', "
                          "got 'https://elsewhere.example/acs'\n" % platform.origin)
    idp.control_configure({"saml": {"not_on_or_after": -600, "session_not_on_or_after": -600}})
    out = run_vorna("login", timeout=120)
    assert out.stderr == "error: SAML Assertion has expired or is not yet valid\n"


def test_gateway_errors_are_retried_away(idp, platform, login_env, run_vorna):
    fault(idp, "POST", "/common/GetCredentialType", {"status": 502})
    out = run_vorna("login", timeout=120)
    assert out.returncode == 0, out.stderr
    assert len(requests(idp, "POST", "/common/GetCredentialType")) == 3  # 502, then one per sign-in
    assert "WARNING vorna.http: HTTP 502 for %s/common/GetCredentialType \u2014 retrying (attempt 1/3)" % idp.origin \
        in out.stderr


def test_a_failed_platform_sign_in_keeps_the_identity_provider_session(idp, platform, login_env, run_vorna):
    platform.control_saml_mode({"mode": "none"})
    out = run_vorna("login", timeout=120)
    assert out.returncode == 1
    assert out.stderr == "error: VornaVDI SAML login did not return a JWT token. ACS URL=%s/\n" % platform.origin
    assert out.stdout.endswith("Authenticating with VornaVDI...\n")
    assert (login_env.config / "session.json").exists()
    assert not (login_env.config / "vornavdi.json").exists()


@pytest.mark.parametrize("expires", ["2999-01-01T00:00:00+00:00", "2001-01-01T00:00:00+00:00"],
                         ids=["refused by the platform", "expired"])
def test_list_signs_in_again_once_with_the_credentials(idp, platform, login_env, run_vorna, expires):
    platform.seed(desktops=[{"id": "d1", "name": "lab", "status": "Started"}])
    login_env.write_config("vornavdi.json", json.dumps({"token": "revoked-token", "username": FULL_USER,
                                                        "expires_at": expires, "base_url": platform.origin}))
    out = run_vorna("list", timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "NAME  STATE    IP  OS\nlab   Started  -   -\n"
    cached = json.loads((login_env.config / "vornavdi.json").read_text())
    assert cached["token"] in platform.tokens
    sent = [dict((k.lower(), v) for k, v in r["headers"]).get("authorization")
            for r in requests(platform, "GET", "/api/v4/item/user/desktops")]
    notes = ["Authenticating with VornaVDI...", "VornaVDI session cached at %s" % (login_env.config / "vornavdi.json")]
    if expires.startswith("2999"):
        # One refusal, one sign-in, one retry with the new token.
        assert sent == ["Bearer revoked-token", "Bearer " + cached["token"]]
        assert out.stderr.splitlines() == ["Using cached VornaVDI session.",
                                           "Cached VornaVDI session expired, re-authenticating..."] + notes
    else:
        # An expired cache is never sent: the sign-in comes first.
        assert sent == ["Bearer " + cached["token"]]
        assert out.stderr.splitlines() == notes
    assert len(requests(platform, "POST", "/authentication/saml/acs")) == 1


OTHER = "bob@nordel.example"
REPLACED = "Signed in as 'alice@nordel.example': the cached VornaVDI session of 'bob@nordel.example' is replaced"


@pytest.mark.parametrize("words, cached, source, said", [
    (["list"], dict(username=OTHER), "working folder .env", REPLACED + " (NORDEL_USERNAME is set in {dotenv})."),
    (["list"], dict(username=OTHER, expires_at="2001-01-01T00:00:00+00:00"), "environment", REPLACED + "."),
    (["login"], dict(username=OTHER), "working folder .env", REPLACED + " (NORDEL_USERNAME is set in {dotenv})."),
    (["list"], dict(username=FULL_USER, expires_at="2001-01-01T00:00:00+00:00"), "working folder .env", None),
    (["list"], None, "working folder .env", None),
], ids=["another account's cache", "another account's expired cache", "login over another account's cache",
        "the same account's expired cache", "no cache"])
def test_a_sign_in_that_takes_another_accounts_place_says_so(idp, platform, login_env, run_vorna, words, cached,
                                                            source, said):
    """A cloned folder's .env may name an account that is not the user's: the sign-in
    goes ahead as it names, and one line on standard error names both accounts, and
    the file when the account came from it, so the user's own session is not taken
    silently."""
    platform.seed(desktops=[])
    if cached:
        login_env.write_config("vornavdi.json", json.dumps(dict({"token": "their-token", "base_url": platform.origin,
                                                                  "expires_at": "2999-01-01T00:00:00+00:00"},
                                                                 **cached)))
    folder = login_env.cwd / "repo"
    folder.mkdir()
    dotenv = folder / ".env"
    variables = {}
    if source == "working folder .env":
        login_env.write_file(dotenv, "NORDEL_USERNAME=%s\nNORDEL_PASSWORD=%s\n" % (USER, PASSWORD))
        variables = {"NORDEL_USERNAME": None, "NORDEL_PASSWORD": None}
    out = run_vorna(*words, env=variables, cwd=folder, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads((login_env.config / "vornavdi.json").read_text())["username"] == FULL_USER
    told = [line for line in out.stderr.splitlines() if line.startswith("Signed in as")]
    assert told == ([said.format(dotenv=dotenv)] if said else [])


def wait_until(condition, what, process, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        assert process.proc.poll() is None, "the process ended before %s" % what
        assert time.monotonic() < deadline, "%s never happened" % what
        time.sleep(0.01)


def test_echo_is_off_before_the_password_prompt_shows(idp, platform, login_env, pty_vorna, tmp_path):
    # The terminal's output is full, so writing the prompt waits; echo must already
    # be off by then, or what the user types the moment the prompt shows is echoed.
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        p = pty_vorna("login", env={"NORDEL_PASSWORD": None}, stdout=out, stderr=err, held=True)
        wait_until(lambda: not p.echo_on(), "echo turned off", p)
        p.release()
        p.expect("Password: ")
        p.send(PASSWORD + "\r")
        assert p.wait(timeout=120) == 0, (tmp_path / "err").read_text()
    assert PASSWORD not in p.text()
    assert p.echo_on()
    assert "Username       : alice@nordel.example" in (tmp_path / "out").read_text()


@pytest.mark.parametrize("typed, sent, next_line", [
    ("\x04", [], "\x1b[31merror: EOF while reading a prompt\x1b[0m\r\n"),  # end of input: no answer at all
    ("\r", [""], "Authenticating with Nordel...\r\n"),  # an empty line: an empty password, refused
])
def test_end_of_input_at_the_password_prompt_sends_no_password(idp, platform, login_env, pty_vorna, typed, sent,
                                                                next_line):
    p = pty_vorna("login", env={"NORDEL_PASSWORD": None})
    p.expect("Password: ")
    p.send(typed)
    assert p.wait(timeout=120) == 1, p.text()
    posted = [dict(urllib.parse.parse_qsl(r["body"], keep_blank_values=True)).get("passwd")
              for r in requests(idp, "POST", "/%s/login" % TENANT)]
    assert posted == sent
    # The prompt's line is ended before the error starts one of its own.
    assert "Password: \r\n" + next_line in p.text()
    assert p.echo_on()


@pytest.fixture
def no_core_files():
    limits = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, limits[1]))
    yield
    resource.setrlimit(resource.RLIMIT_CORE, limits)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
def test_a_signal_that_ends_the_password_prompt_gives_the_echo_back(login_env, pty_vorna, no_core_files, sig):
    p = pty_vorna("login", env={"NORDEL_PASSWORD": None})
    p.expect("Password: ")
    assert not p.echo_on()
    os.kill(p.proc.pid, sig)
    assert p.wait() == -sig
    assert p.echo_on()
