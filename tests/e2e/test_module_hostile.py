"""The module `_vorna` at its edges: hostile argument objects (a table of odd mappings,
sequences, `__index__` objects and texts holding NUL), use from a subinterpreter, and
Ctrl-C during the long waits. Each script runs in a fresh interpreter with an isolated
home, against the stand-in platform (and, for `Remote`, a real sshd as its bastion)."""
import concurrent.futures
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import module_sanitizer_vars

# The running child processes of a process, by their /proc entries (read in this
# process and in the child interpreters).
CHILDREN_OF = r'''
def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:  # gone meanwhile
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found
'''
exec(CHILDREN_OF)

KEY = "hostile-api-key"
NUL = "embedded null character"

# Classes the cases build their arguments from, defined in the child interpreter.
PRELUDE = r'''
import collections, collections.abc, json, os, pathlib, sys
import _vorna as v

class Idx:
    """An integer only through __index__, as NumPy's integers are."""
    def __init__(self, n): self.n = n
    def __index__(self): return self.n

class BadIdx:
    def __index__(self): raise ArithmeticError("no index here")

class ItemsDict(dict):
    """A dict whose items() answers what it was given."""
    def __init__(self, items):
        super().__init__(token="t")
        self._items = items
    def items(self): return self._items

class ItemsMapping:
    """Registered as a Mapping without deriving from it."""
    def __init__(self, items): self._items = items
    def __getitem__(self, key): raise KeyError(key)
    def __len__(self): return 1
    def __iter__(self): return iter(["token"])
    def items(self): return self._items
collections.abc.Mapping.register(ItemsMapping)

class Strings(collections.abc.Sequence):
    """A sequence of str that is neither a list nor a tuple."""
    def __init__(self, *items): self._items = items
    def __getitem__(self, i): return self._items[i]
    def __len__(self): return len(self._items)

class Failing(collections.abc.Sequence):
    def __getitem__(self, i): raise LookupError("no items here")
    def __len__(self): return 2

class Emptying(collections.abc.Sequence):
    """File content that empties the files dict while it is read."""
    def __init__(self, files): self.files = files
    def __getitem__(self, i):
        if i >= 2: raise IndexError(i)
        self.files.clear()
        return 65
    def __len__(self): return 2

class Shrinking:
    """A byte whose __index__ empties the list it sits in."""
    def __init__(self, owner): self.owner = owner
    def __index__(self):
        self.owner.clear()
        return 66

def outcome(f):
    try:
        value = f()
    except BaseException as e:
        return [type(e).__name__, str(e), getattr(e, "__notes__", [])]
    return ["ok", value]
'''


def run_script(env, code, timeout=120):
    script = PRELUDE + textwrap.dedent(code)
    return subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                          env=env.with_vars(), cwd=env.cwd, timeout=timeout)


def last_json(out):
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture
def env(module_dir, vorna_env, platform, tmp_path):
    """The stand-in platform with a desktop "d1" and the key KEY; a cached route to "box"
    whose ssh and scp are stubs that only record that they ran; TMPDIR of its own."""
    platform.reset()
    platform.seed(desktops=[dict(id="d1", name="web", status="Started")], tokens=[KEY],
                  media=[{"id": "iso-1", "name": "installer", "status": "Downloaded"}], next_desktop_ids=["d-new"],
                  from_media={})
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    vorna_env.ran = tmp_path / "ran"
    for program in ("ssh", "scp"):
        (stubs / program).write_text("#!/bin/sh\necho %s >> %s\nexit 0\n" % (program, vorna_env.ran))
        os.chmod(stubs / program, 0o755)
    vorna_env.write_config("routes.json", json.dumps({"box": {
        "name": "box", "desktop_id": "d1", "target_id": "bt-d1", "host": "127.0.0.1", "port": 443,
        "key": str(vorna_env.home / "key"), "os": "posix"}}))
    (vorna_env.cwd / "job.sh").write_text("true\n")
    (vorna_env.cwd / "tree").mkdir()
    vorna_env.tmp = tmp_path / "tmp"
    vorna_env.tmp.mkdir()
    vorna_env.vars.update(PYTHONPATH=module_dir, VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca,
                          PATH="%s:%s" % (stubs, vorna_env.vars["PATH"]), TMPDIR=str(vorna_env.tmp),
                          KEY=KEY, **module_sanitizer_vars())
    return vorna_env


def refused(kind, message, note):
    return [kind, message, ["while processing '%s'" % note]]


def vorna_error(message):
    return ["VornaError", message, []]


PAIRS = "mapping items must be (key, value) pairs"

# (case, expression evaluated in the child, what it gives). None of them may reach the
# platform or run ssh or scp: each is refused while its arguments are converted.
REFUSED = [
    # Mappings whose items() does not yield pairs, through both JSON conversions.
    ("dict items not pairs", "v.Session.from_dict(ItemsDict([1, 2]))", vorna_error(PAIRS)),
    ("dict items lists", "v.Session.from_dict(ItemsDict([['token', 'v']]))", vorna_error(PAIRS)),
    ("dict items one-tuples", "v.Session.from_dict(ItemsDict([('token',)]))", vorna_error(PAIRS)),
    ("dict items triples", "v.Session.from_dict(ItemsDict([('token', 'v', 'w')]))", vorna_error(PAIRS)),
    ("mapping items not pairs", "v.Session.from_dict(ItemsMapping([1, 2]))", vorna_error(PAIRS)),
    ("mapping items one-tuples", "v.Session.from_dict(ItemsMapping([('k',)]))", vorna_error(PAIRS)),
    ("mapping items not iterable", "v.Session.from_dict(ItemsMapping(5))",
     vorna_error("ItemsMapping.items() returned a non-iterable (type int)")),
    ("nested odd mapping", "v.Session.from_dict({'token': 't', 'x': [ItemsDict([('k',)])]})", vorna_error(PAIRS)),
    ("config partial odd dict", "c.update_desktop_config('d1', ItemsDict([1, 2]))", vorna_error(PAIRS)),
    ("config partial odd mapping", "c.update_desktop_config('d1', ItemsMapping([['k', 'v']]))", vorna_error(PAIRS)),
    # Sequences that fail or are no sequences of str.
    ("argv sequence failing", "v.main(Failing())", refused("LookupError", "no items here", "argv")),
    ("argv iterator", "v.main(iter(['vorna']))",
     refused("TypeError", "'list_iterator' object is not an instance of 'Sequence'", "argv")),
    ("argv bytes", "v.main(b'vorna')", refused("TypeError", "'int' object is not an instance of 'str'", "argv")),
    ("session None", "v.save_session(None)", refused("TypeError", "'None' is not an instance of 'Session'", "session")),
    ("client session None", "v.Client(None)", refused("TypeError", "'None' is not an instance of 'Session'", "session")),
    ("client session str", "v.Client('token')",
     refused("TypeError", "'str' object is not an instance of 'Session'", "session")),
    ("job args failing", "r.job('job.sh', 'out', args=Failing())", refused("LookupError", "no items here", "args")),
    ("file bytes failing", "v.build_seed_iso('cidata', {'user-data': Failing(), 'meta-data': ''}, 'x.iso')",
     refused("LookupError", "no items here", "files")),
    # Integers: __index__ is asked, and its failures and ranges count.
    ("rounds index failing", "v.sha512_crypt('password', rounds=BadIdx())",
     refused("ArithmeticError", "no index here", "rounds")),
    ("rounds index negative", "v.sha512_crypt('password', rounds=Idx(-1))",
     refused("OverflowError", "out of range integral type conversion attempted", "rounds")),
    ("rounds float", "v.sha512_crypt('password', rounds=1000.0)",
     refused("TypeError", "'float' object is not an instance of 'int'", "rounds")),
    ("minutes index too large", "c.generate_api_key(Idx(2**32))",
     refused("OverflowError", "out of range integral type conversion attempted", "minutes")),
    ("vcpus index too large", "c.create_desktop_from_media('lab', 'iso-1', vcpus=Idx(2**63))",
     refused("OverflowError", "out of range integral type conversion attempted", "vcpus")),
    ("byte index too large", "v.build_seed_iso('cidata', {'user-data': [Idx(256)], 'meta-data': ''}, 'x.iso')",
     refused("OverflowError", "byte must be in range(0, 256)", "files")),
    ("poll beyond 2**64", "c.wait_desktop('d1', 'Started', poll=float(2**64))",
     ["ValueError", "poll must be a finite number of seconds that a deadline can hold", []]),
    # A NUL would cut the text where it becomes a C string, a path or a command.
    ("main argv", "v.main(['vorna', 'version\\0--bogus'])", refused("ValueError", NUL, "argv")),
    ("main argv sequence", "v.main(Strings('vorna', 'ver\\0sion'))", refused("ValueError", NUL, "argv")),
    ("crypt plain", "v.sha512_crypt('pass\\0word')", refused("ValueError", NUL, "plain")),
    ("crypt salt", "v.sha512_crypt('password', salt='ab\\0c')", refused("ValueError", NUL, "salt")),
    ("kickstart password", "v.render_kickstart('host-1', 'user1', 'pass\\0word1')",
     refused("ValueError", NUL, "password")),
    ("cloud-init locale", "v.render_cloud_init('host-1', 'user1', 'password1', locale='C\\0x')",
     refused("ValueError", NUL, "locale")),
    ("seed file name", "v.build_seed_iso('cidata', {'user-data\\0x': '', 'meta-data': ''}, 'x.iso')",
     refused("ValueError", NUL, "files")),
    ("seed output", "v.build_seed_iso('cidata', {'user-data': '', 'meta-data': ''}, 'x.iso\\0y')",
     refused("ValueError", NUL, "output")),
    ("seed output path", "v.build_seed_iso('cidata', {'user-data': '', 'meta-data': ''}, pathlib.Path('x\\0.iso'))",
     refused("ValueError", NUL, "output")),
    ("session token", "v.Session('tok\\0en', 'u')", refused("ValueError", NUL, "token")),
    ("client base url", "v.Client(v.Session(os.environ['KEY'], 'api-key'), os.environ['VORNA_BASE_URL'] + '\\0x')",
     refused("ValueError", NUL, "base_url")),
    ("login user", "v.login('alice\\0', 'pw')", refused("ValueError", NUL, "username")),
    ("connect base url", "v.connect(base_url=os.environ['VORNA_BASE_URL'] + '\\0x')",
     refused("ValueError", NUL, "base_url")),
    ("desktop id", "c.start_desktop('d1\\0')", refused("ValueError", NUL, "desktop_id")),
    ("desktop name", "c.get_desktops('web\\0')", refused("ValueError", NUL, "name")),
    ("wait state", "c.wait_desktop('d1', 'Started\\0')", refused("ValueError", NUL, "state")),
    ("vgpus", "c.update_desktop_reservables('d1', ['a\\0'])", refused("ValueError", NUL, "vgpus")),
    ("remote name", "v.Remote('box\\0')", refused("ValueError", NUL, "name")),
    ("run command", "r.run('echo kept\\0; rm -rf x')", refused("ValueError", NUL, "command")),
    ("get path", "r.get('a\\0b')", refused("ValueError", NUL, "path")),
    ("put path", "r.put(b'x', 'a\\0b')", refused("ValueError", NUL, "path")),
    ("exists path", "r.exists('a\\0')", refused("ValueError", NUL, "path")),
    ("push source", "r.push('tree\\0')", refused("ValueError", NUL, "source")),
    ("push dest", "r.push('tree', 'dest\\0')", refused("ValueError", NUL, "dest")),
    ("job script", "r.job('job.sh\\0', 'out')", refused("ValueError", NUL, "script")),
    ("job result", "r.job('job.sh', 'out\\0')", refused("ValueError", NUL, "result")),
    ("job label", "r.job('job.sh', 'out', label='l\\0')", refused("ValueError", NUL, "label")),
    ("job args", "r.job('job.sh', 'out', args=Strings('a', 'b\\0'))", refused("ValueError", NUL, "args")),
    ("job folder", "r.job('job.sh', 'out', job_dir='d\\0')", refused("ValueError", NUL, "job_dir")),
]

# Accepted: (case, expression, what it gives).
ACCEPTED = [
    ("mapping with pairs", "v.Session.from_dict(ItemsMapping([('token', 't'), ('username', 'u')])).username",
     ["ok", "u"]),
    ("dict with pairs", "v.Session.from_dict(ItemsDict([('token', 't2')])).token", ["ok", "t2"]),
    ("rounds index", "v.sha512_crypt('password', salt='abc', rounds=Idx(1000)) == "
                     "v.sha512_crypt('password', salt='abc', rounds=1000)", ["ok", True]),
    ("minutes index", "len(c.generate_api_key(Idx(60))) > 0", ["ok", True]),
    ("sizes index", "c.create_desktop_from_media('lab', 'iso-1', vcpus=Idx(2), memory_mb=Idx(4096), "
                    "disk_gb=Idx(50))['id']", ["ok", "d-new"]),
    ("poll 2**64-1", "c.wait_desktop('d1', 'Started', poll=2**64 - 1)", ["ok", "Started"]),
    # Minus infinity is a negative time like any other: no wait at all.
    ("wait -inf", "c.wait_desktop('d1', 'Started', timeout=float('-inf'), poll=float('-inf'))", ["ok", "Started"]),
    # The message shows the timeout the wait kept to.
    ("wait -inf not reached", "c.wait_desktop('d1', 'Stopped', timeout=float('-inf'))",
     ["VornaTimeoutError", "timeout: Desktop 'd1' did not reach state 'Stopped' within 0s (last state: 'Started')",
      []]),
    ("wait NaN not reached", "c.wait_desktop('d1', 'Stopped', timeout=float('nan'), poll=float('nan'))",
     ["VornaTimeoutError", "timeout: Desktop 'd1' did not reach state 'Stopped' within 0s (last state: 'Started')",
      []]),
    ("media wait -inf", "c.wait_for_media_downloaded('iso-1', timeout=float('-inf'), poll=float('-inf'))['id']",
     ["ok", "iso-1"]),
    ("poll just below 2**64", "c.wait_desktop('d1', 'Started', poll=18446744073709549568.0)", ["ok", "Started"]),
    ("file bytes index", "os.path.basename(v.build_seed_iso('cidata', {'user-data': [Idx(65), Idx(66)], "
                         "'meta-data': ''}, 'a.iso'))", ["ok", "a.iso"]),
    ("files emptied while read", "os.path.basename(v.build_seed_iso('cidata', files_emptied(), 'b.iso'))",
     ["ok", "b.iso"]),
    ("bytes list shrinking", "os.path.basename(v.build_seed_iso('cidata', bytes_shrinking(), 'c.iso'))",
     ["ok", "c.iso"]),
]

CASES_SCRIPT = '''
def files_emptied():
    # Names made at run time: the dict holds their only reference.
    files = {"-".join(["meta", "data"]): ""}
    files["-".join(["user", "data"])] = Emptying(files)
    files["".join(["ex", "tra"])] = "x" * 3
    return files

def bytes_shrinking():
    content = [65]
    content.append(Shrinking(content))
    return {"user-data": content, "meta-data": ""}

c = v.Client(v.Session(os.environ["KEY"], "api-key"))
r = v.Remote("box")
results = []
for name, expression in json.loads(sys.argv[1]):
    print(name, file=sys.stderr, flush=True)  # the last case named, should one crash
    results.append(outcome(lambda: eval(expression)))
print(json.dumps(results))
'''


def run_cases(env, cases):
    script = PRELUDE + textwrap.dedent(CASES_SCRIPT)
    out = subprocess.run(["/usr/bin/python3", "-c", script, json.dumps([[n, e] for n, e, _ in cases])],
                         capture_output=True, text=True, env=env.with_vars(), cwd=env.cwd, timeout=120)
    got = last_json(out)
    return {name: result for (name, _, _), result in zip(cases, got)}


def test_hostile_arguments_are_refused_before_anything_is_done(env, platform):
    got = run_cases(env, REFUSED)
    for name, _, expected in REFUSED:
        assert got[name] == expected, name
    assert platform.log() == [], "a refused call reached the platform"
    assert not env.ran.exists(), "a refused call ran " + env.ran.read_text()


def test_odd_but_sound_arguments_are_taken(env, platform):
    got = run_cases(env, ACCEPTED)
    for name, _, expected in ACCEPTED:
        assert got[name] == expected, name
    [created] = platform.request_bodies("POST", "/api/v4/item/desktop/from-media")
    hardware = created["hardware"]
    assert (hardware["vcpus"], hardware["memory"], hardware["disk_size"]) == (2, 4, 50)
    [key] = [r for r in platform.log() if r["path"].endswith("/authentication/api-key")]
    assert json.loads(key["body"]) == {"expiration_minutes": 60}
    # What the emptied dict held when the call began went into the image.
    listing = subprocess.run(["isoinfo", "-J", "-l", "-i", str(env.cwd / "b.iso")], capture_output=True,
                             text=True).stdout
    assert "user-data" in listing and "extra" in listing


# (character, how `repr` of a Client and of a Remote shows it inside a name): every
# character that str.isprintable calls not printable is escaped, the rest stays.
REPR_CHARACTERS = [
    ("\u202e", "\\u{202e}"),  # right-to-left override
    ("\u200b", "\\u{200b}"),  # zero width space
    ("\ufeff", "\\u{feff}"),  # byte order mark
    ("\U000e0001", "\\u{e0001}"),  # language tag
    ("\u2028", "\\u{2028}"),  # line separator
    ("\u2029", "\\u{2029}"),  # paragraph separator
    ("\xa0", "\\u{a0}"),  # no-break space
    ("\u3000", "\\u{3000}"),  # ideographic space
    ("\ue000", "\\u{e000}"),  # private use
    ("\u0378", "\\u{378}"),  # unassigned
    ("\x85", "\\u{85}"),  # C1 control
    ("\x1b", "\\u{1b}"),
    ("\x7f", "\\u{7f}"),
    ("\t", "\\t"),
    ("\n", "\\n"),
    ('"', '\\"'),
    ("\\", "\\\\"),
    (" ", " "),
    ("\xe9", "\xe9"),
    ("e\u0301", "e\u0301"),  # a combining accent
    ("\u65e5", "\u65e5"),
    ("\U0001f600", "\U0001f600"),
]


def test_repr_of_client_and_remote_escapes_what_is_not_printable(env, platform):
    routes = {"r%d" % i: {"name": "a%sb" % c, "desktop_id": "d1", "target_id": "bt-d1", "host": "127.0.0.1",
                          "port": 443, "key": str(env.home / "key"), "os": "posix"}
              for i, (c, _) in enumerate(REPR_CHARACTERS)}
    env.write_config("routes.json", json.dumps(routes))
    out = run_script(env, '''
        shown = []
        for i, c in enumerate(json.loads(%r)):
            client = v.Client(v.Session(os.environ["KEY"], "a%%sb" %% c))
            shown.append([repr(client), repr(v.Remote("r%%d" %% i))])
        print(json.dumps(shown))
    ''' % json.dumps([c for c, _ in REPR_CHARACTERS]))
    for (c, escaped), (client, remote) in zip(REPR_CHARACTERS, last_json(out), strict=True):
        assert client == 'Client(username="a%sb", base_url="%s")' % (escaped, platform.origin), repr(c)
        assert remote == 'Remote("a%sb")' % escaped, repr(c)


# The messages of each call, in a script: every text of CALLER_TEXTS is given to
# `calls` (a list of one-argument lambdas, in the script's words); the text each
# call's VornaError carried, in order.
MESSAGES = '''
def message(f):
    try:
        f()
    except v.VornaError as e:
        return str(e)
session = v.Session(os.environ["KEY"], "api-key")
texts = json.loads(%r) + ["x" * 300, "y" * 10_000_000]
calls = [%s]
print(json.dumps([[message(lambda: call(t)) for call in calls] for t in texts]))
'''


def caller_text_messages(env, *calls):
    return last_json(run_script(env, MESSAGES % (json.dumps(["a%sb" % c for c, _ in REPR_CHARACTERS]),
                                                 ", ".join(calls))))


# How those texts show: escaped as repr does (a quote character stays as it is: the
# text is not quoted) and cut short when long.
SHOWN = ["a%sb" % (c if c == '"' else escaped) for c, escaped in REPR_CHARACTERS] + [
    "x" * 200 + "\u2026 (cut from 300 bytes)", "y" * 200 + "\u2026 (cut from 10000000 bytes)"]


def test_messages_show_a_callers_text_escaped_and_cut(env, platform):
    """A name or URL the caller gave, repeated in an exception's message; nothing is sent."""
    got = caller_text_messages(env, "lambda t: v.Remote(t)", "lambda t: v.connect(base_url='http://' + t)",
                               "lambda t: v.Client(session, 'http://' + t)")
    urls = ["http://" + t for t in SHOWN[:-2]]
    urls += ["http://" + "x" * 193 + "\u2026 (cut from 307 bytes)",
             "http://" + "y" * 193 + "\u2026 (cut from 10000007 bytes)"]
    for name, url, messages in zip(SHOWN, urls, got, strict=True):
        assert messages == ["no cached route to %s: run `vorna up %s` first" % (name, name),
                            "base_url must be an https:// URL (got '%s')" % url,
                            "the platform base URL must be an https:// URL (got '%s')" % url], name
    assert platform.log() == []


def test_a_waits_message_shows_the_callers_text_escaped_and_cut(env, platform):
    """The same for the desktop id, the state and the media id a wait was given; the
    state the platform reported stays as it was."""
    got = caller_text_messages(env, "lambda t: v.Client(session).wait_desktop('d1', t, timeout=0)",
                               "lambda t: v.Client(session).wait_desktop(t, 'Started', timeout=0)",
                               "lambda t: v.Client(session).wait_for_media_downloaded(t, timeout=0)")
    for text, messages in zip(SHOWN, got, strict=True):
        assert messages == [
            "timeout: Desktop 'd1' did not reach state '%s' within 0s (last state: 'Started')" % text,
            "timeout: Desktop '%s' did not reach state 'Started' within 0s (last state: 'Unknown')" % text,
            "Media id '%s' disappeared during download" % text], text


def shown(text, quote=None):
    """How a message repeats a caller's text: cut after 200 characters (saying how many
    bytes the whole held), then escaped as repr does, a quote character left as it is
    unless it is the `quote` the text stands between."""
    note = ""
    if len(text) > 200:
        text, note = text[:200], "\u2026 (cut from %d bytes)" % len(text.encode())
    named = {"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0", "\\": "\\\\"}
    if quote:
        named[quote] = "\\" + quote
    return "".join(named.get(c) or (c if c.isprintable() else "\\u{%x}" % ord(c)) for c in text) + note


SEED_AND_GUEST = r"""
def message(f):
    try:
        f()
    except v.VornaError as e:
        return str(e)
files = {"user-data": "", "meta-data": ""}
r = v.Remote("box")
out = []
for t in json.loads(os.environ["TEXTS"]):
    out.append([message(lambda: v.build_seed_iso(t, files, "x.iso")),
                message(lambda: v.build_seed_iso("cidata", dict(files, **{"." + t: ""}), "x.iso")),
                message(lambda: v.build_seed_iso("cidata", files, os.path.join("job.sh", t, "x.iso"))),
                message(lambda: r.exists(t)),
                message(lambda: r.push(t)),
                message(lambda: r.job(t + ".zzz", "out"))])
c = v.Client(v.Session(os.environ["KEY"], "api-key"))
print(json.dumps([out, message(lambda: c.start_desktop("y" * 5000))]))
"""


def test_seed_image_guest_and_platform_messages_show_a_callers_text_escaped_and_cut(env, platform):
    """The kind, a file name and the output path given to build_seed_iso, a guest path
    given to Remote.exists (whose ssh fails here), the source of a push and the script
    of a job, and an id that ends up in a refused request's path."""
    (env.root / "stubs" / "ssh").write_text("#!/bin/sh\nexit 1\n")
    texts = ["a%sb" % c for c, _ in REPR_CHARACTERS] + ["x" * 300, "y" * 5000, "\x1b\u202e\n" * 1700]
    env.vars["TEXTS"] = json.dumps(texts)
    got, refused = last_json(run_script(env, SEED_AND_GUEST))
    for text, messages in zip(texts, got, strict=True):
        messages[2] = messages[2][:messages[2].rfind(": ") + 2]
        assert messages == [
            "seed kind must be 'cidata' or 'oemdrv', not \"%s\"" % shown(text.lower(), quote='"'),
            "seed filename `%s` must be a simple, non-hidden basename" % shown("." + text),
            "create directory %s: " % shown(os.path.join("job.sh", text)),  # then the system's reason
            "box: checking %s failed (exit 1)" % shown(text),
            "%s does not exist" % shown(text),
            "no runner for %s: use .ps1, .py, .sh, .bat or .cmd" % shown(text + ".zzz")], text
    assert not os.path.exists(env.cwd / "x.iso")
    path = "/api/v4/item/desktop/%s/start" % ("y" * 5000)
    detail = "Desktop %s not found" % ("y" * 5000)
    assert refused == "HTTP 404: PUT %s: %s" % (shown(path), detail[:1000] + "\u2026 (cut from 5018 bytes)")


SUBINTERPRETER = '''
import collections, json, _vorna as v

out = []
try:
    v.sha512_crypt("password", rounds=999)
except v.VornaError as e:
    out.append(["mapped", "rounds" in str(e), e.status_code])
try:
    v.Client(v.Session("t", "x"), "https://127.0.0.1:9").get_media()
except v.NetworkError as e:
    out.append(["network", e.status_code])
out.append(v.Session.from_dict(collections.UserDict(token="sub", username="u")).token)
out.append(v.Session.from_dict({"token": "t", "x": collections.deque([1])}).token)
out.append(str(v.Session("t", "u").expires_at.tzinfo))
RESULT = json.dumps(out)
'''


def test_the_module_in_a_subinterpreter_and_after_it(env):
    """Imported first in a subinterpreter, which raises mapped errors and converts odd
    sequences, mappings and dates; after that interpreter is gone, the main one does
    the same."""
    out = run_script(env, r'''
        import _xxsubinterpreters as interpreters
        code = %r
        sub = interpreters.create()
        interpreters.run_string(sub, code + "\nopen('sub.json', 'w').write(RESULT)\n")
        interpreters.destroy(sub)
        in_sub = json.load(open("sub.json"))
        main = {}
        exec(code, main)
        print(json.dumps([in_sub, json.loads(main["RESULT"]), v.Session.__module__]))
    ''' % SUBINTERPRETER, timeout=60)
    in_sub, in_main, module = last_json(out)
    assert in_sub == in_main == [["mapped", True, None], ["network", None], "sub", "t", "UTC"]
    assert module == "vorna"


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "never saw " + what
        time.sleep(0.05)


INTERRUPTED = r'''
import signal, time
print("ready", flush=True)
try:
    CALL
    print(json.dumps(["returned"]))
except KeyboardInterrupt:
    caught = time.time()
    print(json.dumps(["interrupted", caught, children_of(os.getpid())]))
'''


def interrupt_during(env, setup, call, underway):
    """Starts `call` in a fresh interpreter, waits until `underway(pid)` says the call is
    in its wait, sends SIGINT and gives what the interpreter reported and how long the
    KeyboardInterrupt took."""
    script = PRELUDE + CHILDREN_OF + textwrap.dedent(setup) + INTERRUPTED.replace("CALL", call)
    proc = subprocess.Popen(["/usr/bin/python3", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env.with_vars(), cwd=env.cwd)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        wait_for(lambda: underway(proc.pid), "the call under way")
        sent = time.time()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    got = json.loads(out.strip().splitlines()[-1])
    assert got[0] == "interrupted", got
    return got[1] - sent, got[2]


@pytest.mark.parametrize("case", ["desktop", "media"])
def test_ctrl_c_ends_a_client_wait(env, platform, case):
    platform.seed(desktops=[dict(id="d1", name="web", status="Stopped")],
                  media=[{"id": "m1", "name": "big", "status": "Downloading"}])
    path, call = {
        "desktop": ("/api/v4/item/user/desktops", "c.wait_desktop('d1', 'Started', timeout=300, poll=1)"),
        "media": ("/api/v4/items/media", "c.wait_for_media_downloaded('m1', timeout=3600, poll=10)"),
    }[case]
    took, children = interrupt_during(
        env, 'c = v.Client(v.Session(os.environ["KEY"], "api-key"))', call,
        lambda pid: any(r["path"] == path for r in platform.log()))
    assert took < 2, "KeyboardInterrupt came %.1f s after SIGINT" % took
    assert children == []


class SilentServer:
    """A TCP server on loopback that accepts every connection and never says a word:
    a TLS handshake with it waits for as long as the client does."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.origin = "https://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.held = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                self.held.append(self.listener.accept()[0])
            except socket.timeout:
                pass

    def close(self):
        self.stopped.set()
        self.thread.join()
        for s in self.held + [self.listener]:
            s.close()


@pytest.fixture
def silent(env):
    server = SilentServer()
    env.vars.update(SILENT=server.origin, VORNA_IDP_ORIGIN=server.origin)
    yield server
    server.close()


@pytest.mark.parametrize("call", [
    "c.get_desktops()",
    "c.wait_desktop('d1', 'Started', timeout=300, poll=1)",
    "v.connect('alice', 'pw', base_url=os.environ['SILENT'])",
    "v.login('alice', 'pw', base_url=os.environ['SILENT'])",
])
def test_ctrl_c_ends_a_call_whose_server_never_answers(env, silent, call):
    """The request waits for the server's first word, well within its 30-second limit,
    when Ctrl-C comes: the call ends with KeyboardInterrupt, not with the request's
    error once it has timed out. A sign-in likewise, with no try made again."""
    took, children = interrupt_during(
        env, 'c = v.Client(v.Session(os.environ["KEY"], "api-key"), os.environ["SILENT"])', call,
        lambda pid: silent.held != [])
    assert took < 2, "KeyboardInterrupt came %.1f s after SIGINT" % took
    assert children == []
    assert len(silent.held) == 1


@pytest.mark.parametrize("argv, code", [
    (["vorna", "version"], 0),
    (["vorna", "--help"], 0),
    (["vorna"], 2),
    (["vorna", "--no-such-option"], 2),
])
def test_ctrl_c_after_main_ends_the_process_whatever_main_ran(env, argv, code):
    """The first `main` leaves the command line's Ctrl-C handler in place also when
    it only showed the version, a help page or a usage error."""
    out = run_script(env, r'''
        import signal, threading
        print(json.dumps(v.main(%r)), flush=True)
        os.kill(os.getpid(), signal.SIGINT)
        threading.Event().wait(120)  # the handler ends the process meanwhile
        print("still running", flush=True)
    ''' % argv, timeout=180)
    assert out.returncode == 130, out.stderr
    assert out.stdout.splitlines()[-1] == str(code)
    assert out.stderr.endswith("\nAborted.\n")


# A daemon thread that is inside a call, over and over, when the program ends: each
# poll of the wait takes the interpreter lock back for a moment (to look for Ctrl-C),
# and each platform call gives it up and takes it back.
IN_FLIGHT = r'''
import sys, threading
c = v.Client(v.Session(os.environ["KEY"], "api-key"))
def work():
    CALL
threading.Thread(target=work, daemon=True).start()
print("ready", flush=True)
sys.stdin.readline()
'''


@pytest.mark.parametrize("call", [
    "c.wait_desktop('d1', 'Started', timeout=3600, poll=0)",
    "for _ in iter(int, 1): c.get_desktops()",
])
def test_a_program_ends_cleanly_while_a_daemon_thread_is_in_a_call(env, platform, call):
    platform.seed(desktops=[dict(id="d1", name="web", status="Stopped")])
    script = PRELUDE + textwrap.dedent(IN_FLIGHT).replace("CALL", call)
    polls = lambda: sum(r["path"] == "/api/v4/item/user/desktops" for r in platform.log())
    # The shutdown meets the thread at a different point in each run.
    for run in range(10):
        proc = subprocess.Popen(["/usr/bin/python3", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env.with_vars(), cwd=env.cwd)
        try:
            assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
            before = polls()
            wait_for(lambda: polls() >= before + 2, "the thread's calls")
            _, err = proc.communicate("\n", timeout=60)  # the main thread returns
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert (proc.returncode, err) == (0, ""), "run %d" % run


# Four daemon threads inside changing requests, each of which opens a TLS connection
# of its own, when the main thread returns: the process ends while they build their
# next TLS context.
CHANGING = r'''
import random, threading, time
c = v.Client(v.Session(os.environ["KEY"], "api-key"))
def work():
    while True:
        c.update_desktop_config("d1", {"name": "web"})
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(random.uniform(0.1, 0.5))
'''


@pytest.mark.parametrize("first", [
    "",
    # The program's own TLS and hashing set OpenSSL up before the module does.
    "import hashlib, ssl\nhashlib.sha256(b'x')\nssl.create_default_context()\n",
], ids=["module first", "ssl first"])
def test_a_program_ends_cleanly_while_daemon_threads_change_a_desktop(env, platform, first):
    script = first + PRELUDE + textwrap.dedent(CHANGING)

    def run(_):
        out = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                             env=env.with_vars(), cwd=env.cwd, timeout=120)
        return out.returncode, out.stderr

    # The end meets the threads at a different point in each run; the runs go side
    # by side to keep the time down.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        ends = list(pool.map(run, range(64)))
    failed = [end for end in ends if end != (0, "")]
    assert failed == [], "%d of %d runs failed, the first: %r" % (len(failed), len(ends), failed[0])
    assert ("PUT", "/api/v4/item/desktop/d1/edit") in [(r["method"], r["path"]) for r in platform.log()]


# Four threads call the platform over and over while the main thread forks, each time
# one of their calls has ended (so the others are inside theirs); each child makes one
# call of its own. Whatever a thread held at the moment of a fork (a lock of the module,
# of libcurl's shared data, of OpenSSL), the child's call must end, and end well. A
# child still running at its deadline is killed and counted as hung.
FORK_DURING_CALLS = r'''
import signal, threading, time
FORKS, AT_ONCE, DEADLINE = %d, 8, 30
c = v.Client(v.Session(os.environ["KEY"], "api-key"))
calls = [0]
def work():
    while True:
        c.get_desktops()
        calls[0] += 1
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()

def child():
    try:
        code = 0 if [d["id"] for d in c.get_desktops()] == ["d1"] else 1
    except BaseException as e:
        os.write(2, (repr(e) + "\n").encode())
        code = 2
    os._exit(code)

running, ends, forked = {}, [], 0
while forked < FORKS or running:
    if forked < FORKS and len(running) < AT_ONCE:
        seen = calls[0]
        while calls[0] == seen:
            time.sleep(0.001)
        pid = os.fork()
        if pid == 0:
            child()
        running[pid] = time.monotonic() + DEADLINE
        forked += 1
    else:
        time.sleep(0.005)
    for pid, deadline in list(running.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if not done and time.monotonic() < deadline:
            continue
        if not done:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        ends.append(os.waitstatus_to_exitcode(status) if done else "hung")
        del running[pid]
print(json.dumps([forked, ends.count("hung"), sorted(set(map(str, ends)))]))
'''
FORKS_DURING_CALLS = 400


def test_a_child_forked_while_threads_are_in_calls_makes_calls_of_its_own(env, platform):
    if os.environ.get("VORNA_SANITIZE_PRELOAD"):
        # This compiler's AddressSanitizer takes no lock of its allocator around a
        # fork: a child forked while another thread is inside malloc waits forever on
        # the allocator's own lock, whatever the module does.
        pytest.skip("the sanitizer's allocator is not fork-safe in a threaded process")
    out = run_script(env, FORK_DURING_CALLS % FORKS_DURING_CALLS, timeout=300)
    forked, hung, ends = last_json(out)
    assert (forked, hung, ends) == (FORKS_DURING_CALLS, 0, ["0"]), out.stderr
    assert out.stderr == ""


# Each call a library user may make from code that runs while the interpreter is
# being finalised, its outcome written without names that may be gone by then.
FINALISING = r'''
import gc, types
c = v.Client(v.Session(os.environ["KEY"], "api-key"))

# Mappings and sequences that are neither dicts nor lists: classes of collections.abc
# by registration (mappingproxy, range) or by derivation (UserDict, UserList).
ODD = [types.MappingProxyType({"token": "proxy"}), collections.UserDict(token="user")]
PARTIAL = types.MappingProxyType({"name": "web", "image": collections.UserDict(
    ids=collections.UserList(["a"]), more=range(1, 3))})
CALLS = [
    ("main", lambda: v.main(["vorna", "version"])),
    ("seed image", lambda: os.path.basename(v.build_seed_iso("cidata", {"user-data": "", "meta-data": ""}, "x.iso"))),
    ("desktops", lambda: [d["id"] for d in c.get_desktops()]),
    ("wait", lambda: c.wait_desktop("d1", "Started", timeout=0)),
    ("stop", lambda: c.stop_desktop("d1")),
    ("expiry", lambda s=c.session: str(s.expires_at.tzinfo)),
    ("odd mappings", lambda odd=ODD: [v.Session.from_dict(m).token for m in odd]),
    ("odd partial", lambda p=PARTIAL: c.update_desktop_config("d1", p)),
]
def report(write=os.write, dumps=json.dumps, calls=CALLS, outcome=outcome):
    write(1, (dumps([[name, outcome(f)] for name, f in calls]) + "\n").encode())
'''
# The __del__ of an object a global names.
AT_GLOBAL = "class A:\n    def __del__(self, report=report): report()\na = A()\n"


@pytest.mark.parametrize("place", [
    AT_GLOBAL,
    # The __del__ of an object in a reference cycle, collected only at the end.
    "gc.disable()\nclass A:\n    def __del__(self, report=report): report()\na = A()\na.me = a\ndel a\n",
    # The finally of a generator that is closed when its global goes.
    "def g(report=report):\n    try:\n        yield\n    finally:\n        report()\nit = g()\nnext(it)\n",
    # The __del__ of an object that the main thread's thread-local data holds.
    "import threading\nclass A:\n    def __del__(self, report=report): report()\n"
    "local = threading.local()\nlocal.a = A()\n",
    # The __del__ of a global of a subinterpreter, as that interpreter is destroyed.
    "import _xxsubinterpreters as interpreters\nsub = interpreters.create()\n"
    "interpreters.run_string(sub, %r)\ninterpreters.destroy(sub)\n" % (PRELUDE + FINALISING + AT_GLOBAL),
], ids=["global", "cycle", "generator", "thread-local", "subinterpreter"])
def test_a_call_made_while_the_interpreter_finalises_runs(env, platform, place):
    out = run_script(env, FINALISING + place, timeout=60)  # the timeout guards against a hang
    assert (out.returncode, out.stderr) == (0, "")
    assert json.loads(out.stdout.splitlines()[-1]) == [
        ["main", ["ok", 0]], ["seed image", ["ok", "x.iso"]], ["desktops", ["ok", ["d1"]]],
        ["wait", ["ok", "Started"]], ["stop", ["ok", "Stopping"]], ["expiry", ["ok", "UTC"]],
        ["odd mappings", ["ok", ["proxy", "user"]]], ["odd partial", ["ok", None]]]
    edits = [json.loads(r["body"]) for r in platform.log() if r["path"] == "/api/v4/item/desktop/d1/edit"]
    assert [e["image"] for e in edits] == [{"ids": ["a"], "more": [1, 2]}]


# Stands in for a terminal: runs PARENT in a process group of its own, which runs the
# command line once (its Ctrl-C handler stays) and then forks. This process adopts
# the forked children when their parent has gone (a child subreaper), so it sees how
# each one ended; one still running after 30 s is killed and reported as such.
FORKING = r'''
import ctypes, json, os, signal, subprocess, sys, time
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
PARENT = """
import json, os, signal, sys, time
import _vorna as v
v.main(["vorna", "version"])
ready, told = os.pipe()  # a child writes a byte once it is ready for the signal
def fork():
    pid = os.fork()
    if pid == 0:
        # Off the parent's pipes, which are to close when the parent ends.
        quiet = os.open(os.devnull, os.O_RDWR)
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
        if sys.argv[1] == "child main":
            v.main(["vorna", "version"])  # the child's own handler from now on
        os.write(told, b".")
        while True:
            time.sleep(60)
    return pid
if sys.argv[1].startswith("child"):
    child = fork()
    os.close(told)
    print(json.dumps([child]), flush=True)
    if sys.argv[1] == "child main":
        os.read(ready, 1)  # until the child has run the command line (or has ended)
    os.kill(child, signal.SIGINT)
    _, status = os.waitpid(child, 0)
    print(json.dumps(["parent goes on", os.waitstatus_to_exitcode(status)]), flush=True)
else:
    print(json.dumps([fork() for _ in range(3)]), flush=True)
    while True:
        time.sleep(60)
"""
# Unbuffered, so that the lines read one by one here leave the rest in the pipe for
# communicate(), which reads the pipe itself, past any buffer of the file object.
parent = subprocess.Popen([sys.executable, "-c", PARENT, sys.argv[1]], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, bufsize=0, start_new_session=True)
line = parent.stdout.readline().decode()
while not line.startswith("["):  # the version comes first
    line = parent.stdout.readline().decode()
children = json.loads(line)
if sys.argv[1] == "group":
    os.killpg(parent.pid, signal.SIGINT)  # Ctrl-C on the terminal
out, err = (b.decode() for b in parent.communicate(timeout=60))
ends = {}
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    try:
        pid, status = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:  # none left
        break
    if pid:
        ends[pid] = os.waitstatus_to_exitcode(status)
    else:
        time.sleep(0.05)
for pid in children:
    try:
        if pid not in ends and os.waitpid(pid, os.WNOHANG) == (0, 0):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            ends[pid] = "ran on"
    except ChildProcessError:  # its parent collected it
        pass
print(json.dumps([parent.returncode, out.splitlines(), err, [ends.get(pid) for pid in children]]))
'''


@pytest.mark.parametrize("case", ["child", "child main", "group"])
def test_ctrl_c_in_a_forked_child_ends_that_child(env, case):
    out = subprocess.run(["/usr/bin/python3", "-c", FORKING, case], capture_output=True, text=True,
                         env=env.with_vars(), cwd=env.cwd, timeout=180)
    code, stdout, stderr, children = last_json(out)
    if case.startswith("child"):
        # The parent, which received no signal, goes on and sees its child end by it:
        # by the signal, or as the command line ends, when the child ran one itself.
        assert (code, stderr) == (0, "")
        ended = -signal.SIGINT if case == "child" else 130
        assert stdout[-1] == json.dumps(["parent goes on", ended])
        assert children == [None], "the child was its parent's to collect"
    else:
        # Each process of the group ends by the signal it received.
        assert (code, stderr) == (130, "\nAborted.\n")
        assert children == [-signal.SIGINT] * 3


@pytest.fixture
def box(guest_world, vorna_env, run_vorna, module_dir, tmp_path):
    """A running desktop named "Box" whose route `up` has cached, and TMPDIR of its own."""
    d = guest_world.up(vorna_env, run_vorna, "hostile", "Box")
    vorna_env.tmp = tmp_path / "tmp"
    vorna_env.tmp.mkdir()
    vorna_env.vars.update(PYTHONPATH=module_dir, TMPDIR=str(vorna_env.tmp), **module_sanitizer_vars())
    (vorna_env.home / "slow.sh").write_text('touch "$HOME/job-started"; sleep 15\n')
    vorna_env.guest_home = pwd.getpwnam(guest_world.user(d)).pw_dir
    return vorna_env


@pytest.mark.parametrize("case", ["run", "job"])
def test_ctrl_c_ends_a_guest_command_and_its_child(box, case):
    marker = os.path.join(box.guest_home, "job-started")
    if os.path.exists(marker):
        os.remove(marker)
    call, underway = {
        # ssh is running the guest command.
        "run": ("r.run('sleep 15')", lambda pid: children_of(pid) != []),
        # The detached job has started: the call polls for its result.
        "job": ("r.job('~/slow.sh', 'never.txt', timeout=3600, poll=10)", lambda pid: os.path.exists(marker)),
    }[case]
    took, children = interrupt_during(box, 'r = v.Remote("box")', call, underway)
    assert took < 2, "KeyboardInterrupt came %.1f s after SIGINT" % took
    assert children == [], "child processes left running"
    assert os.listdir(box.tmp) == [], "temporary files left behind"
