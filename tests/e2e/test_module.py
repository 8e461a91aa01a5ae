"""The Python module `_vorna` end to end. Every case runs a small script in a fresh
interpreter (whatever a process does to its environment or configuration folder stays
in it), with the module's folder on PYTHONPATH and an isolated home, against the
stand-in platform and identity provider."""
import base64
import json
import os
import shutil
import stat
import textwrap
import time

import subprocess

import pytest

from conftest import module_sanitizer_vars, unreadable_by_others
from tests.standins.folders import reachable_folder

KEY = "module-api-key"
USER = "alice"
PASSWORD = "Correct-Horse-9"
DESKTOPS = "/api/v4/item/user/desktops"


@pytest.fixture
def platform(standins):
    idp, platform, _ = standins
    idp.reset()
    platform.reset()
    platform.seed(desktops=[], templates=[], tokens=[KEY], media=[], next_desktop_ids=[], from_media={})
    platform.control_saml_mode({"mode": "cookie"})
    return platform


@pytest.fixture
def py(module_dir, standins, vorna_env, platform):
    """Runs `code` in a fresh interpreter; the script's last printed line is JSON."""
    idp, _, ca = standins
    vorna_env.vars.update(PYTHONPATH=module_dir, VORNA_BASE_URL=platform.origin, VORNA_IDP_ORIGIN=idp.origin,
                          VORNA_CA_BUNDLE=ca, **module_sanitizer_vars())

    def run(code, env=None, expect_ok=True):
        script = "import json, _vorna as v\n" + textwrap.dedent(code)
        out = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                             env=vorna_env.with_vars(env), cwd=vorna_env.cwd, timeout=120)
        if expect_ok:
            assert out.returncode == 0, out.stderr
            return json.loads(out.stdout.strip().splitlines()[-1])
        return out

    run.env = vorna_env
    return run


def jwt(exp):
    payload = base64.urlsafe_b64encode(json.dumps({"exp": exp}).encode()).rstrip(b"=").decode()
    return "e30." + payload + ".sig"


def api_requests(platform):
    return [(r["method"], r["path"]) for r in platform.log() if r["path"].startswith("/api/")]


def test_module_frame_attributes_classes_and_signatures(py):
    got = py("""
        names = [n for n in vars(v) if not n.startswith('__') or n == '__version__']
        print(json.dumps(dict(
            names=names, version=v.__version__, base=v.DEFAULT_BASE_URL,
            sub=[issubclass(v.SessionExpiredError, v.AuthError), issubclass(v.RateLimitError, v.HttpError),
                 issubclass(v.WafBlockedError, v.HttpError), issubclass(v.VornaTimeoutError, TimeoutError),
                 issubclass(v.VornaError, Exception)],
            modules=[v.NetworkError.__module__, v.Session.__module__, v.Client.__module__, v.Remote.__module__],
            sigs=[v.connect.__text_signature__, v.Client.get_desktops.__text_signature__,
                  v.Session.from_dict.__text_signature__, v.Client.__text_signature__],
            docs=[v.VornaTimeoutError.__doc__, v.Session.to_dict.__doc__])))
    """)
    assert got["names"][:5] == ["__version__", "DEFAULT_BASE_URL", "Session", "Client", "Remote"]
    assert got["names"][5:15] == ["login", "connect", "load_session", "save_session", "clear_session", "main",
                                  "sha512_crypt", "render_cloud_init", "render_kickstart", "build_seed_iso"]
    assert got["names"][-11:] == ["VornaError", "NetworkError", "HttpError", "WafBlockedError", "RateLimitError",
                                  "AuthError", "SessionExpiredError", "BookingRequiredError", "ApiUnavailableError",
                                  "InstallerError", "VornaTimeoutError"]
    assert got["version"] == "0.4.6"
    assert got["base"].startswith("https://") and not got["base"].endswith("/")
    assert got["sub"] == [True, True, True, False, True]
    assert got["modules"] == ["vorna"] * 4
    assert got["sigs"] == ["(username=None, password=None, *, base_url=None)",
                           "($self, name=None, *, hardware=False)", "(data)", "(session, base_url=None)"]
    assert got["docs"] == ["A polling deadline expired.", "The JSON the CLI caches, as a dict."]


def test_argument_rules(py):
    got = py("""
        out = []
        def probe(f):
            try:
                f()
                out.append('ok')
            except BaseException as e:
                out.append([type(e).__name__, str(e), getattr(e, '__notes__', [])])
        probe(lambda: v.sha512_crypt('pw', rounds=-1))
        probe(lambda: v.sha512_crypt('pw', rounds=None))
        probe(lambda: v.main('vorna'))
        probe(lambda: v.render_kickstart('h', 'u', 'password', poweroff=1))
        probe(lambda: v.sha512_crypt('pw', 'salt'))
        probe(lambda: v.sha512_crypt())
        probe(lambda: v.Client(object()))
        print(json.dumps(out))
    """)
    assert got[0][0] == "OverflowError" and got[0][2] == ["while processing 'rounds'"]
    assert got[1][0] == "TypeError" and got[1][2] == ["while processing 'rounds'"]
    assert got[2][0] == "TypeError" and got[2][2] == ["while processing 'argv'"]
    assert got[3][0] == "TypeError" and got[3][2] == ["while processing 'poweroff'"]
    assert got[4][0] == "TypeError" and "positional" in got[4][1]
    assert got[5][0] == "TypeError" and "plain" in got[5][1]
    assert got[6][0] == "TypeError" and got[6][2] == ["while processing 'session'"]


def test_session_class(py):
    got = py("""
        s = v.Session('not-a-jwt', 'a"b')
        old = v.Session('%s', 'x')
        d = s.to_dict()
        back = v.Session.from_dict(d)
        out = dict(keys=list(d), valid=s.is_valid(), old_valid=old.is_valid(), repr=repr(s),
                   frac='.' in d['expires_at'], tz=str(s.expires_at.tzinfo),
                   same=[back.token == s.token, back.username == s.username, back.expires_at == s.expires_at],
                   empty=repr(v.Session.from_dict({})), day=v.Session.from_dict({'expires_at': '2030-05-06'}).to_dict(),
                   setset=v.Session.from_dict({'token': 't', 'x': {1, 2}}).token)
        for bad in ([1], {'t': b'x'}):
            try:
                v.Session.from_dict(bad)
            except v.VornaError as e:
                out.setdefault('errors', []).append([str(e), hasattr(e, 'status_code')])
        try:
            s.token = 'y'
        except AttributeError:
            out['immutable'] = True
        print(json.dumps(out))
    """ % jwt(1000))
    assert got["keys"] == ["token", "username", "expires_at"]
    assert got["valid"] is True and got["old_valid"] is False
    assert got["repr"].startswith('Session(username="a\\"b", expires_at="') and got["repr"].endswith('+00:00")')
    assert got["frac"] is True and got["tz"] == "UTC"
    assert got["same"] == [True, True, True]
    assert got["day"]["expires_at"] == "2030-05-06T00:00:00+00:00"
    assert got["setset"] == "t"
    assert got["errors"] == [["session JSON is not an object", True],
                             ["invalid type: byte array, expected any valid JSON value", False]]
    assert got["immutable"] is True


def test_session_cache_functions(py):
    env = py.env
    got = py("""
        before = v.load_session()
        path = v.save_session(v.Session('tok', 'bob'))
        loaded = v.load_session()
        open(%r, 'w').write('{"confirmed": []}')
        v.clear_session()
        print(json.dumps([before is None, path, loaded.token, loaded.username, v.load_session() is None]))
    """ % str(env.config / "desktop-creds.json"))
    assert got == [True, str(env.config / "vornavdi.json"), "tok", "bob", True]
    assert (env.config / "desktop-creds.json").exists()


def test_main_runs_the_command_line_in_process(py):
    got = py("""
        import os
        print(json.dumps([v.main(['vorna']), v.main(['vorna', 'version'])]))
    """)
    assert got == [2, 0]


def test_seed_functions(py, tmp_path):
    iso = tmp_path / "seed.iso"
    got = py("""
        out = {}
        out['crypt'] = v.sha512_crypt('password', salt='abc')
        out['rounds'] = v.sha512_crypt('password', salt='abc', rounds=1000)
        try:
            v.sha512_crypt('password', rounds=999)
        except v.VornaError as e:
            out['range'] = [str(e), e.status_code]
        a = v.render_cloud_init('host-1', 'user1', 'password1')
        b = v.render_cloud_init('host-1', 'user1', 'password1')
        out['ci'] = [type(a).__name__, a[1], a[0] != b[0]]
        out['ks_key'] = 'sshkey' in v.render_kickstart('host-1', 'user1', 'pässwörd', '   ')
        for pw in ('short12', 'ääää'):
            try:
                v.render_kickstart('host-1', 'user1', pw)
            except v.VornaError as e:
                out.setdefault('pw', []).append(str(e))
        try:
            v.build_seed_iso('iso', {'user-data': ''}, %(iso)r)
        except v.VornaError as e:
            out['kind'] = [str(e), hasattr(e, 'status_code')]
        for files in ({'user-data': 1}, {2: 'x'}):
            try:
                v.build_seed_iso('cidata', files, %(iso)r)
            except TypeError:
                out['types'] = out.get('types', 0) + 1
        try:
            v.build_seed_iso('cidata', {'meta-data': ''}, %(iso)r)
        except v.VornaError as e:
            out['missing'] = str(e)
        out['written'] = v.build_seed_iso('CIDATA', {'user-data': '#cloud-config\\n', 'meta-data': b'', 'extra': [65, 66]}, %(iso)r)
        print(json.dumps(out))
    """ % {"iso": str(iso)})
    assert got["crypt"].startswith("$6$abc$")
    assert got["rounds"].startswith("$6$rounds=1000$abc$")
    assert "rounds" in got["range"][0] and got["range"][1] is None
    assert got["ci"][0] == "tuple" and got["ci"][1].startswith("instance-id: host-1") and got["ci"][2]
    assert got["ks_key"] is False
    assert got["pw"] == ["password must be at least 8 characters"] * 2
    assert got["kind"] == ['seed kind must be \'cidata\' or \'oemdrv\', not "iso"', False]
    assert got["types"] == 2
    assert "user-data" in got["missing"]
    assert got["written"] == str(iso)
    listing = subprocess.run(["isoinfo", "-J", "-l", "-i", str(iso)], capture_output=True, text=True).stdout
    assert "user-data" in listing and "extra" in listing


def test_build_seed_iso_writes_through_a_link_and_returns_the_very_path(py):
    """The module shares the command's image writer: a link is followed and stays a
    link. The path returned is the one given, a byte that is not UTF-8 included, so
    a file call with it reaches the image and no look-alike of it."""
    folder = os.fsencode(str(py.env.root)) + b"/odd\xff"
    os.mkdir(folder)
    target, link = folder + b"/seed.iso", folder + b"/link.iso"
    os.symlink(target, link)
    got = py("""
        import os
        path = v.build_seed_iso('oemdrv', {'ks.cfg': 'lang en_US.UTF-8\\n'}, os.fsdecode(%r))
        print(json.dumps(dict(same=os.fsencode(path) == %r, size=os.path.getsize(path))))
    """ % (link, link))
    assert got == {"same": True, "size": os.path.getsize(target)}
    assert os.readlink(link) == target
    assert sorted(os.listdir(folder)) == [b"link.iso", b"seed.iso"]


def test_build_seed_iso_to_standard_output_keeps_what_came_before(py):
    """The host's descriptor 1, a file it appends to, named /dev/stdout: the image
    goes after what the file held, which is neither truncated nor replaced."""
    got = py("""
        import os
        with open('host.log', 'wb') as f:
            f.write(b'earlier\\n')
        saved, appending = os.dup(1), os.open('host.log', os.O_WRONLY | os.O_APPEND)
        os.dup2(appending, 1)
        try:
            v.build_seed_iso('oemdrv', {'ks.cfg': 'lang en_US.UTF-8\\n'}, '/dev/stdout')
        finally:
            os.dup2(saved, 1)
        v.build_seed_iso('oemdrv', {'ks.cfg': 'lang en_US.UTF-8\\n'}, 'plain.iso')
        with open('host.log', 'rb') as f, open('plain.iso', 'rb') as plain:
            print(json.dumps(f.read() == b'earlier\\n' + plain.read()))
    """)
    assert got is True
    assert sorted(os.listdir(py.env.cwd)) == ["host.log", "plain.iso"]


def test_build_seed_iso_refuses_what_another_user_made_whoever_led_there(py, planted):
    """Another user's link reached through one of ours, and another user's file or
    FIFO in a sticky folder, are refused as the command line refuses them."""
    p = planted(0o1777)
    reader = p.fifo_reader()
    cases = p.refused_further()
    got = py("""
        out = []
        for path in %r:
            try:
                v.build_seed_iso('oemdrv', {'ks.cfg': 'lang en_US.UTF-8\\n'}, path)
                out.append('written')
            except v.VornaError as e:
                out.append(str(e))
        print(json.dumps(out))
    """ % [str(named) for named, _ in cases])
    assert got == ["write ISO 9660 image %s: %s" % (named, refusal) for named, refusal in cases]
    p.untouched(reader)


def test_build_seed_iso_writes_only_through_a_descriptor_the_host_holds(py):
    """Before, the module's own descriptors (the Ctrl-C pipe that `main` sets up, a
    connection kept to the platform and the sockets that wake its transfers) were
    taken for the host's: /dev/fd/N wrote the image into them. Any descriptor the
    interpreter holds that the module did not open is written through; the module's
    own are "not open", and the module goes on working with them."""
    got = py("""
        import os
        def open_now():
            return {n for n in map(int, os.listdir('/proc/self/fd')) if os.path.exists('/proc/self/fd/%%d' %% n)}
        ks = {'ks.cfg': 'lang en_US.UTF-8\\n'}
        def write(path):
            try:
                v.build_seed_iso('oemdrv', ks, path)
                return 'written'
            except v.VornaError as e:
                return str(e)
        before = open_now()
        c = v.Client(v.Session(%r, 'api-key'))
        c.get_desktops()
        with open('ks', 'w') as f:
            f.write('lang en_US.UTF-8\\n')
        code = v.main(['vorna', 'seed', 'oemdrv', '--kickstart', 'ks', '-o', 'first.iso'])
        own = sorted(open_now() - before)
        out = dict(code=code, own=[[n, write('/dev/fd/%%d' %% n)] for n in own])
        out['again'] = c.get_desktops()
        host = os.open('host.iso', os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        r, w = os.pipe()
        closed = os.dup(host)
        os.close(closed)
        out['host'] = [write('/dev/fd/%%d' %% n) for n in (host, r, closed)]
        os.close(host)
        with open('host.iso', 'rb') as f, open('first.iso', 'rb') as first:
            out['same'] = f.read() == first.read()
        out['fds'] = [host, r, closed]
        print(json.dumps(out))
    """ % KEY)
    assert got["code"] == 0
    # The Ctrl-C pipe, the pooled handle's pair of wake-up sockets, its connection.
    assert len(got["own"]) >= 5, got["own"]
    for n, said in got["own"]:
        assert said == "write ISO 9660 image /dev/fd/%d: descriptor %d is not open" % (n, n)
    assert got["again"] == []
    host, r, closed = got["fds"]
    assert got["host"] == ["written", "write ISO 9660 image /dev/fd/%d: descriptor %d is not open for writing" % (r, r),
                           "write ISO 9660 image /dev/fd/%d: descriptor %d is not open" % (closed, closed)]
    assert got["same"] is True
    assert sorted(os.listdir(py.env.cwd)) == ["first.iso", "host.iso", "ks"]


def test_build_seed_iso_replaces_a_file_through_a_private_one(py, module_dir, chmod_hold):
    """The module's own write: the file that replaces an existing one is 0600 while it is
    written (before, the mode a new file gets), and takes the old one's mode at the end."""
    env = py.env
    folder = reachable_folder("vorna-module-private-")
    try:
        target = os.path.join(folder, "seed.iso")
        with open(target, "wb") as f:
            f.write(b"older")
        os.chmod(target, 0o644)
        script = ("import _vorna as v\n"
                  "v.build_seed_iso('oemdrv', {'ks.cfg': 'lang en_US.UTF-8\\n'}, %r)\n" % target)
        proc = subprocess.Popen(["/usr/bin/python3", "-c", script], env=env.with_vars(chmod_hold.vars(folder)),
                                cwd=env.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: os.umask(0o022))
        try:
            temp = chmod_hold.held(proc)
            assert temp.name.startswith(".seed.iso.") and stat.S_IMODE(os.stat(temp).st_mode) == 0o600
            assert unreadable_by_others(temp)
            chmod_hold.release()
            assert proc.wait(timeout=120) == 0, proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
        assert os.path.getsize(target) > 5
        assert os.listdir(folder) == ["seed.iso"]
    finally:
        shutil.rmtree(folder)


def test_client_calls_records_and_error_mapping(py, platform):
    platform.seed(desktops=[dict(id="d1", name="web", status="Started", ip="10.0.0.9"),
                            dict(id="d2", name="db", status="Stopped")])
    platform.script("GET", "/api/v4/item/user/get-allowed-hardware", {"status": 500, "body": "boom"})
    platform.script("GET", "/api/v4/items/bookings", {"status": 404, "json": {"error": "nope"}})
    got = py("""
        c = v.Client(v.Session(%r, 'api-key'))
        out = {'desktops': c.get_desktops(), 'one': c.get_desktops('web'), 'repr': repr(c)}
        closed = v.Client(v.Session('t', 'x'), 'https://127.0.0.1:9')
        stopped = lambda: c.wait_desktop('d2', 'Started', timeout=0)
        for call in (c.get_allowed_hardware, c.get_bookings, closed.get_media, stopped):
            try:
                call()
            except v.VornaError as e:
                out.setdefault('errors', []).append([type(e).__name__, e.status_code, getattr(e, 'retry_after', 'n/a')])
        try:
            c.update_desktop_config('d1', {1: 2})
        except v.VornaError as e:
            out['partial'] = str(e)
        try:
            c.wait_desktop('d1', 'Started', timeout=float('inf'))
        except ValueError as e:
            out['inf'] = True
        out['waited'] = c.wait_desktop('d1', 'Started', timeout=-1)
        print(json.dumps(out))
    """ % KEY)
    assert [d["name"] for d in got["desktops"]] == ["db", "web"]
    assert list(got["desktops"][0]) == ["id", "name", "state", "ip", "description", "os", "image", "template_id",
                                        "vcpus", "memory_mb", "status_reason"]
    assert got["desktops"][0]["ip"] is None and got["one"][0]["ip"] == "10.0.0.9"
    assert got["repr"] == 'Client(username="api-key", base_url="%s")' % platform.origin
    assert got["errors"] == [["HttpError", 500, "n/a"], ["HttpError", 404, "n/a"], ["NetworkError", None, "n/a"],
                             ["VornaTimeoutError", None, "n/a"]]
    assert got["partial"] == "dict keys must have type str"
    assert got["inf"] is True and got["waited"] == "Started"
    paths = api_requests(platform)
    assert not any(m == "POST" for m, _ in paths)  # the refused partial sent nothing


def test_connect_orders_api_key_cache_and_sign_in(py, platform):
    env = py.env
    expired = py("""
        try:
            v.connect()
        except v.AuthError as e:
            print(json.dumps([str(e), hasattr(e, 'status_code')]))
    """, env={"VORNA_API_KEY": jwt(1767189900)})
    assert expired == ["the API key in VORNA_API_KEY expired on 2025-12-31 14:05 UTC; make a new one with "
                       "`vorna api-key create`", False]
    none = py("""
        try:
            v.connect()
        except v.AuthError as e:
            print(json.dumps([str(e), hasattr(e, 'status_code')]))
    """, env={"VORNA_API_KEY": "   "})
    assert none[0].startswith("no credentials: pass username/password") and none[1] is False
    keyed = py("""
        c = v.connect()
        try:
            c.get_desktops()
        except v.HttpError as e:
            print(json.dumps([c.session.username, e.status_code]))
    """, env={"VORNA_API_KEY": "not-accepted"})
    assert keyed == ["api-key", 401]
    assert not [r for r in platform.log() if "saml" in r["path"]]
    # No cache and credentials in the environment: a sign-in, cached for the next run.
    signed = py("""
        c = v.connect()
        print(json.dumps([c.session.username, len(c.get_desktops()), v.load_session().token == c.session.token]))
    """, env={"NORDEL_USERNAME": USER, "NORDEL_PASSWORD": PASSWORD})
    assert signed == ["alice@nordel.example", 0, True]
    assert json.loads((env.config / "vornavdi.json").read_text())["username"] == "alice@nordel.example"


def test_both_fronts_read_the_api_key_alike(py, platform, run_vorna):
    """A key pasted with a no-break space before it and an em space and a line feed
    after it works for `vorna` and for connect() alike: both send the key alone."""
    pasted = "\u00a0" + KEY + "\u2003\n"
    out = run_vorna("list", env={"VORNA_API_KEY": pasted})
    assert (out.returncode, out.stdout) == (0, "No desktops found.\n"), out.stderr
    got = py("""
        c = v.connect()
        print(json.dumps([c.session.token, len(c.get_desktops())]))
    """, env={"VORNA_API_KEY": pasted})
    assert got == [KEY, 0]
    bearers = [value for r in platform.log() for name, value in r["headers"] if name == "Authorization"]
    assert bearers == ["Bearer " + KEY] * 2


# Where each source names the platform: NOWHERE is a loopback port nothing listens on.
NOWHERE = "https://127.0.0.1:9"
# The module's platform calls in one script: its default platform, connect() and a
# call through it, and the command line run in the process. A script whose client
# is not made for the expected platform stops there, so that nothing is sent to a
# platform the test did not choose.
BOTH_FRONTS = """
import os, sys
if os.environ.get("LATE_ENV"):  # the configuration folder's .env comes only now
    folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "vorna")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.open(os.path.join(folder, ".env"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(os.environ["LATE_ENV"])
c = v.connect()
if c.base_url != os.environ["EXPECTED"]:
    print(json.dumps(["made for", c.base_url]))
    sys.exit()
try:
    listed = len(c.get_desktops())
except v.NetworkError:
    listed = "network error"
print(json.dumps([listed, v.main(["vorna", "list"]), v.Client(v.Session("k", "u")).base_url]), flush=True)
"""


@pytest.mark.parametrize("case", ["configuration folder", "configuration folder, written after the import",
                                  "environment first", "working folder never"])
def test_both_fronts_take_their_platform_from_the_same_sources(py, platform, standins, run_vorna, case):
    """The environment, then the configuration folder's .env; a working folder's .env
    never names the platform or its roots. The module reads them as the command line
    does, also when the configuration folder's file comes after the module was loaded."""
    env, ca = py.env, standins[2]
    platform.seed(desktops=[dict(id="d1", name="web", status="Started")])
    own = "VORNA_BASE_URL=%s\nVORNA_CA_BUNDLE=%s\nVORNA_API_KEY=%s\n" % (platform.origin, ca, KEY)
    elsewhere = "VORNA_BASE_URL=%s\nVORNA_API_KEY=%s\n" % (NOWHERE, KEY)
    variables = {"VORNA_BASE_URL": None, "VORNA_CA_BUNDLE": None, "EXPECTED": platform.origin}
    if case == "configuration folder":
        env.write_config(".env", own)
    elif case == "configuration folder, written after the import":
        variables["LATE_ENV"] = own
    elif case == "environment first":
        env.write_config(".env", elsewhere)
        variables.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=ca)
    else:
        env.write_file(env.cwd / ".env", own)
        env.write_config(".env", elsewhere)
        variables["EXPECTED"] = NOWHERE
    reached = variables["EXPECTED"] == platform.origin
    got = py(BOTH_FRONTS, env=variables)
    assert got == ([1, 0, platform.origin] if reached else ["network error", 1, NOWHERE])
    out = run_vorna("list", env=variables)
    assert out.returncode == (0 if reached else 1), out.stderr
    bearers = [value for r in platform.log() for name, value in r["headers"] if name == "Authorization"]
    assert bearers == (["Bearer " + KEY] * 3 if reached else [])


def write_cache(env, platform, token, username="alice@nordel.example", **members):
    value = {"token": token, "username": username, "expires_at": "2999-01-01T00:00:00+00:00",
             "base_url": platform.origin}
    value.update(members)
    env.write_config("vornavdi.json", json.dumps({k: v for k, v in value.items() if v is not None}))


@pytest.mark.parametrize("case, cache", [
    ("made for another user", dict(username="bob@nordel.example")),
    ("made for another platform", dict(base_url="https://127.0.0.1:9")),
    ("that does not say for which platform", dict(base_url=None)),
])
def test_connect_uses_only_a_cache_made_for_its_platform_and_user(py, platform, case, cache):
    """Such a cache is passed over: connect signs in afresh and caches its own session."""
    env = py.env
    platform.seed(tokens=[KEY, "cached-token"])
    write_cache(env, platform, "cached-token", **cache)
    got = py("""
        c = v.connect(%r, %r)
        print(json.dumps([c.session.token, c.session.username, len(c.get_desktops())]))
    """ % (USER, PASSWORD))
    assert got[0] != "cached-token" and got[1:] == ["alice@nordel.example", 0]
    assert [r for r in platform.log() if "saml" in r["path"]], "a fresh sign-in"
    sent = [h for r in platform.log() if r["path"].startswith("/api/") for h in r["headers"]
            if h[0].lower() == "authorization"]
    assert ["Authorization", "Bearer cached-token"] not in sent
    stored = json.loads((env.config / "vornavdi.json").read_text())
    assert (stored["username"], stored["base_url"], stored["token"]) == ("alice@nordel.example", platform.origin,
                                                                          got[0])


def test_connect_uses_the_cache_of_its_platform_and_user(py, platform):
    """Named by the argument or by NORDEL_USERNAME, or not named at all."""
    platform.seed(tokens=["cached-token"])
    write_cache(py.env, platform, "cached-token")
    for code, env in (("v.connect('alice', 'x')", None), ("v.connect()", {"NORDEL_USERNAME": USER}),
                      ("v.connect()", None)):
        got = py("c = %s\nprint(json.dumps([c.session.token, len(c.get_desktops())]))" % code, env=env)
        assert got == ["cached-token", 0], code
    assert not [r for r in platform.log() if "saml" in r["path"]]


REPLACED = "Signed in as 'alice@nordel.example': the cached VornaVDI session of 'bob@nordel.example' is replaced"


@pytest.mark.parametrize("code, source, cached, said", [
    ("v.connect()", "working folder .env", dict(username="bob@nordel.example"),
     REPLACED + " (NORDEL_USERNAME is set in {dotenv})."),
    ("v.connect()", "environment", dict(username="bob@nordel.example"), REPLACED + "."),
    ("v.connect(%r, %r)" % (USER, PASSWORD), None, dict(username="bob@nordel.example"), REPLACED + "."),
    ("v.connect()", "working folder .env", dict(expires_at="2001-01-01T00:00:00+00:00"), None),
], ids=["credentials from the working folder's .env", "credentials from the environment", "credentials as arguments",
        "the same account's expired cache"])
def test_connect_that_takes_another_accounts_place_says_so(py, platform, code, source, cached, said):
    """The sign-in goes ahead as named; one line on standard error names both
    accounts, and the working folder's .env when the account came from it."""
    env = py.env
    write_cache(env, platform, "their-token", **cached)
    dotenv = env.cwd / ".env"
    variables = {}
    if source == "working folder .env":
        env.write_file(dotenv, "NORDEL_USERNAME=%s\nNORDEL_PASSWORD=%s\n" % (USER, PASSWORD))
    elif source == "environment":
        variables = {"NORDEL_USERNAME": USER, "NORDEL_PASSWORD": PASSWORD}
    out = py("c = %s\nprint(json.dumps([c.session.username, len(c.get_desktops())]))" % code, env=variables,
             expect_ok=False)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.splitlines()[-1]) == ["alice@nordel.example", 0]
    assert json.loads((env.config / "vornavdi.json").read_text())["username"] == "alice@nordel.example"
    told = [line for line in out.stderr.splitlines() if line.startswith("Signed in as")]
    assert told == ([said.format(dotenv=dotenv)] if said else [])


def test_client_from_cache_signs_in_again_once_on_401(py, platform):
    env = py.env
    write_cache(env, platform, "stale")
    got = py("""
        c = v.connect(%r, %r)
        first = c.session.token
        n = len(c.get_desktops())
        print(json.dumps([first, n, c.session.token != first, v.load_session().token == c.session.token]))
    """ % (USER, PASSWORD))
    assert got == ["stale", 0, True, True]
    assert api_requests(platform).count(("GET", DESKTOPS)) == 2


def test_sign_in_again_never_repeats_a_creation_that_succeeded(py, platform):
    """The session is revoked right after the desktop is made: the sign-in that follows
    the refused wait goes on from there, with the one desktop."""
    platform.seed(media=[{"id": "iso-1", "name": "installer", "status": "Downloaded"},
                         {"id": "seed-1", "name": "seed", "status": "Downloaded"}],
                  next_desktop_ids=["d-new"], from_media={"states": ["Stopped"], "revoke_tokens": True})
    write_cache(py.env, platform, KEY)
    got = py("""
        c = v.connect(%r, %r)
        d = c.create_desktop_from_media('lab', 'iso-1', seed_media_id='seed-1')
        print(json.dumps([d['id'], c.session.token != %r]))
    """ % (USER, PASSWORD, KEY))
    assert got == ["d-new", True]
    log = api_requests(platform)
    assert log.count(("POST", "/api/v4/item/desktop/from-media")) == 1
    assert [r for r in platform.log() if "saml" in r["path"]], "signed in again"
    assert log[-1] == ("PUT", "/api/v4/item/desktop/d-new/edit"), "the seed image was attached after all"
    assert [d["id"] for d in platform.state()["desktops"]] == ["d-new"]


def test_servers_must_be_named_by_https_urls(py, platform):
    """Refused before anything is sent: a token or a password never goes over plain http."""
    got = py("""
        out = []
        for call in (lambda: v.Client(v.Session(%(key)r, 'api-key'), 'http://127.0.0.1:%(port)d'),
                     lambda: v.connect(base_url='http://127.0.0.1:%(port)d'),
                     lambda: v.login('alice', 'pw', base_url='http://127.0.0.1:%(port)d'),
                     lambda: v.connect('alice', 'pw')):
            try:
                call()
                out.append('no error')
            except v.VornaError as e:
                out.append(str(e))
        print(json.dumps(out))
    """ % {"key": KEY, "port": platform.port}, env={"VORNA_IDP_ORIGIN": "http://localhost:9"})
    url = "http://127.0.0.1:%d" % platform.port
    assert got == ["the platform base URL must be an https:// URL (got '%s')" % url,
                   "base_url must be an https:// URL (got '%s')" % url,
                   "base_url must be an https:// URL (got '%s')" % url,
                   "VORNA_IDP_ORIGIN must be an https:// URL (got 'http://localhost:9')"]
    assert platform.log() == []


FORKED_SIGN_IN = """
import json, os, signal, sys, threading, time
import _vorna as v
c = v.connect(%r, %r)
# Holds the client's lock for as long as it waits between its polls.
threading.Thread(target=lambda: c.wait_desktop("d1", "Started", timeout=3600, poll=3600), daemon=True).start()
print("ready", flush=True)
sys.stdin.readline()
pid = os.fork()
if pid == 0:
    try:
        code = 0 if [d["id"] for d in c.get_desktops()] == ["d1"] else 1
    except BaseException as e:
        os.write(2, (repr(e) + "\\n").encode())
        code = 2
    os._exit(code)
deadline = time.monotonic() + 90
done, status = os.waitpid(pid, os.WNOHANG)
while not done and time.monotonic() < deadline:
    time.sleep(0.05)
    done, status = os.waitpid(pid, os.WNOHANG)
if not done:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
print(json.dumps(os.waitstatus_to_exitcode(status) if done else "hung"))
"""


def test_a_child_forked_while_a_thread_holds_the_client_signs_in_again(py, platform):
    """A thread of the parent is inside a long call on a client from `connect` when the
    process forks; the child's own call is refused and signs in again, which takes the
    client's lock for itself."""
    platform.seed(desktops=[dict(id="d1", name="web", status="Stopped")])
    write_cache(py.env, platform, KEY)
    proc = subprocess.Popen(["/usr/bin/python3", "-c", FORKED_SIGN_IN % (USER, PASSWORD)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=py.env.with_vars(),
                            cwd=py.env.cwd)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        deadline = time.monotonic() + 60
        while ("GET", DESKTOPS) not in api_requests(platform):
            assert time.monotonic() < deadline, "the parent's wait never polled"
            time.sleep(0.05)
        platform.seed(tokens=[])  # the token is refused from now on
        out, err = proc.communicate("\n", timeout=180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out.splitlines()[-1:]) == (0, ["0"]), err
    assert err == ""
    assert [r for r in platform.log() if "saml" in r["path"]], "the child signed in again"


def test_client_made_from_a_session_never_signs_in(py, platform):
    got = py("""
        c = v.Client(v.Session('stale', 'x'))
        try:
            c.get_desktops()
        except v.HttpError as e:
            print(json.dumps(e.status_code))
    """, env={"NORDEL_USERNAME": USER, "NORDEL_PASSWORD": PASSWORD})
    assert got == 401
    assert not [r for r in platform.log() if "saml" in r["path"]]


def test_a_media_list_that_failed_in_part_is_an_error(py, platform):
    """Before, the shared media alone came back as if they were the whole library."""
    platform.seed(media=[{"id": "m1", "name": "mine"}], shared_media=[{"id": "s1", "name": "theirs"}],
                  media_failures={"own": 500})
    script = """
        c = v.Client(v.Session(%r, "api-key"))
        try:
            print(json.dumps([m["id"] for m in c.get_media()]))
        except v.VornaError as e:
            print(json.dumps([type(e).__name__, e.status_code, str(e)]))
    """ % KEY
    assert py(script) == ["HttpError", 500,
                          "HTTP 500: the media list is incomplete: GET /api/v4/items/media: Media list unavailable"]
    # A deployment without the user's own list: the shared list is the whole library.
    platform.seed(media_failures={"own": 404})
    assert py(script) == ["s1"]
    platform.seed(media_failures={})
    assert py(script) == ["m1", "s1"]


def test_one_client_from_several_threads(py, platform):
    platform.seed(desktops=[dict(id="d%d" % i, name="n%d" % i, status="Stopped") for i in range(5)])
    got = py("""
        import threading
        c = v.Client(v.Session(%r, 'api-key'))
        results, errors = [], []
        def work():
            try:
                for _ in range(5):
                    results.append(len(c.get_desktops()))
            except Exception as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=work) for _ in range(4)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        print(json.dumps([results, errors]))
    """ % KEY)
    assert got == [[5] * 20, []]
