"""The module's calls that release the interpreter lock, made from eight threads at once,
each give every thread what the same call gives alone. A library that keeps state for
the whole process (libisofs did: two images built at once crashed the interpreter in
iso_image_unref) shows here as a crash, a wrong result or an exception.

One script in a fresh interpreter makes each call alone first (the reference), then
from eight threads that start every round together behind a barrier, several rounds
each, and reports what differs from the reference and every exception."""
import json

from test_module import KEY, PASSWORD, USER, platform, py  # noqa: F401

THREADS, ROUNDS = 8, 5

DESKTOPS = [dict(id="d%d" % i, name="lab-%02d" % i, status="Started" if i % 2 else "Stopped", ip="10.0.0.%d" % i,
                 os="fedora", template="t%d" % (i % 3)) for i in range(10)]
TEMPLATES = [{"id": "t%d" % i, "name": "T%d" % i, "description": "template %d" % i, "enabled": True,
              "_details": {"vcpus": i + 1, "memory": 2 * (i + 1)}} for i in range(3)]
MEDIA = [{"id": "m1", "name": "fedora-42", "status": "Downloaded", "kind": "iso"},
         {"id": "m2", "name": "seed", "status": "Downloaded", "kind": "iso"}]
SHARED_MEDIA = [{"id": "s1", "name": "ubuntu-24.04", "status": "Downloaded", "kind": "iso"}]
INSTALLS = [{"id": "fedora42", "name": "Fedora 42"}, {"id": "ubuntu24.04", "name": "Ubuntu 24.04"}]
READY = [{"id": "s-d1", "domains": [{"id": "d1"}]}, {"id": "s-d3", "domains": [{"id": "d3"}]}]
BOOKINGS = [{"id": "b-1", "element_type": "desktop", "element_id": "d1", "start": "2030-01-01T10:00+0000",
             "end": "2030-01-01T11:00+0000"}]
KEY_STATUS = {"exists": True, "expires": 1924992000}  # 2031-01-01

# The Client methods that only read, on one client shared by all the threads:
# (method, arguments, keyword arguments, what the lone call gives). The wait is for a
# state the desktop is in already. The stand-in has no route for the bookings: a
# scripted answer plays it. The methods that change something are left out: their
# results differ from call to call by design.
READS = [
    ("get_desktops", [], {}, lambda r: [d["id"] for d in r] == [d["id"] for d in DESKTOPS]),
    ("get_desktops", ["lab-03"], {}, lambda r: [(d["id"], d["ip"]) for d in r] == [("d3", "10.0.0.3")]),
    ("get_desktops", [], {"hardware": True},
     lambda r: [(d["vcpus"], d["memory_mb"]) for d in r] == [(i % 3 + 1, (i % 3 + 1) * 2048) for i in range(10)]),
    ("get_templates", [], {}, lambda r: [(t["id"], t["description"]) for t in r] == [
        (t["id"], t["description"]) for t in TEMPLATES]),
    ("get_media", [], {}, lambda r: [m["id"] for m in r] == ["m1", "m2", "s1"]),
    ("get_media_installs", [], {}, lambda r: r == INSTALLS),
    ("get_ready_storage", [], {}, lambda r: r == [{"id": "s-d1", "domain_ids": ["d1"]},
                                                   {"id": "s-d3", "domain_ids": ["d3"]}]),
    ("find_media_by_name", ["ubuntu-24.04"], {}, lambda r: r["id"] == "s1"),
    ("get_bookings", [], {}, lambda r: r == BOOKINGS),
    ("get_domain_info", ["d5"], {}, lambda r: r["id"] == "d5" and r["name"] == "lab-05"),
    ("get_spice_file", ["d1"], {}, lambda r: "password=standin-d1\n" in r),
    ("get_bastion", ["d7"], {}, lambda r: (r["id"], r["desktop_id"]) == ("bt-d7", "d7")),
    ("ssh_command", ["d3"], {}, lambda r: r[0] == "ssh" and any("bt-d3" in a for a in r)),
    ("get_allowed_hardware", [], {}, lambda r: r["vcpus"] == [1, 2, 4, 8]),
    ("get_vpn_config", [], {}, lambda r: r["content"].startswith("[Interface]\n") and r["ext"] == "conf"),
    ("get_api_key_status", [], {}, lambda r: r == {"exists": True, "expires": "2031-01-01T00:00:00Z"}),
    ("wait_desktop", ["d9", "Started"], {"timeout": 60, "poll": 0.1}, lambda r: r == "Started"),
]

SCRIPT = r"""
import collections, faulthandler, os, re, threading
faulthandler.enable()  # a crash names the call each thread was in
THREADS, ROUNDS, KEY, USER, PASSWORD, READS = json.loads(%r)

# main writes the command's own lines to descriptor 1: they go to a file, and the
# report to a copy of the descriptor the interpreter was given.
report = os.dup(1)
os.dup2(os.open('command-output', os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644), 1)

KS = 'lang en_US.UTF-8\nrootpw --lock\n'
with open('ks.cfg', 'w') as f:
    f.write(KS)
SEEDS = {'cidata': {'user-data': '#cloud-config\nhostname: lab\n', 'meta-data': 'instance-id: lab\n'},
         'oemdrv': {'ks.cfg': KS}}


def taken(path):
    # The file's bytes, and the file gone: a later call that writes nothing shows.
    with open(path, 'rb') as f:
        data = f.read()
    os.unlink(path)
    return data


def to_path(kind):
    def call(tag):
        path = '%%s-%%s.iso' %% (kind, tag)
        v.build_seed_iso(kind, SEEDS[kind], path)
        return taken(path)
    return call


def to_descriptor(kind):
    def call(tag):
        path = '%%s-fd-%%s.iso' %% (kind, tag)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            v.build_seed_iso(kind, SEEDS[kind], '/dev/fd/%%d' %% fd)
        finally:
            os.close(fd)
        return taken(path)
    return call


def main_seed(tag):
    path = 'main-%%s.iso' %% tag
    code = v.main(['vorna', 'seed', 'oemdrv', '--kickstart', 'ks.cfg', '-o', path])
    return code, taken(path) if os.path.exists(path) else None


tokens = []


def login(tag):
    s = v.login(USER, PASSWORD)
    tokens.append(s.token)  # differs by sign-in
    return s.username, s.is_valid()


def connect(tag):
    c = v.connect(USER, PASSWORD)
    return c.session.username, len(c.get_desktops())


shared = v.Client(v.Session(KEY, 'api-key'))


def read(method, args, kwargs):
    return lambda tag: getattr(shared, method)(*args, **kwargs)


CASES = [('build_seed_iso cidata to a path', to_path('cidata')),
         ('build_seed_iso oemdrv to a path', to_path('oemdrv')),
         ('build_seed_iso cidata to /dev/fd/N', to_descriptor('cidata')),
         ('build_seed_iso oemdrv to /dev/fd/N', to_descriptor('oemdrv')),
         ('main seed oemdrv', main_seed),
         ('main version', lambda tag: v.main(['vorna', 'version'])),
         ('login', login),
         ('connect', connect),
         ('get_desktops, a client per call', lambda tag: v.Client(v.Session(KEY, 'api-key')).get_desktops())]
CASES += [(json.dumps([m, a, k]), read(m, a, k)) for m, a, k in READS]


def shown(value):
    # An image by its size and volume label (the primary volume descriptor is sector 16).
    if isinstance(value, bytes):
        return {'image': len(value), 'label': value[32808:32840].decode('ascii', 'replace').strip()}
    if isinstance(value, tuple):
        return [shown(x) for x in value]
    return value


def printed():
    # The lines written to descriptor 1 since the last look, each call's own file
    # name made alike.
    with open('command-output') as f:
        lines = [re.sub(r'-(alone|t\d+)\.iso', '-N.iso', line) for line in f.read().splitlines()]
    os.ftruncate(1, 0)
    return lines


def together(call):
    results, errors = [], []
    barrier = threading.Barrier(THREADS)

    def work(t):
        for _ in range(ROUNDS):
            try:
                barrier.wait(timeout=120)
                results.append(call('t%%d' %% t))
            except BaseException as e:
                errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, errors


out, alone = {}, {}
for name, call in CASES:
    printed()
    try:
        alone[name] = call('alone')
    except BaseException as e:
        out[name] = dict(alone=repr(e))
        continue
    alone_printed = printed()
    results, errors = together(call)
    differ = [shown(r) for r in results if r != alone[name]]
    out[name] = dict(reference=shown(alone[name]), calls=len(results), errors=errors[:3], differ=differ[:3],
                     same=len(results) - len(differ), printed=[alone_printed, collections.Counter(printed())])
image = alone.get('build_seed_iso oemdrv to a path')
out['one oemdrv image'] = (image is not None and alone.get('main seed oemdrv', (None, None))[1] == image ==
                           alone.get('build_seed_iso oemdrv to /dev/fd/N'))
out['tokens'] = tokens
out['version'] = v.__version__
os.write(report, (json.dumps(out, default=str) + '\n').encode())
"""

def iso(label):
    return lambda r: isinstance(r, dict) and r["image"] > 32840 and r["label"] == label


# What each case gives alone (an image by its size and label), the reads' included.
LONE = {
    "build_seed_iso cidata to a path": iso("CIDATA"),
    "build_seed_iso oemdrv to a path": iso("OEMDRV"),
    "build_seed_iso cidata to /dev/fd/N": iso("CIDATA"),
    "build_seed_iso oemdrv to /dev/fd/N": iso("OEMDRV"),
    "main seed oemdrv": lambda r: r[0] == 0 and iso("OEMDRV")(r[1]),
    "main version": lambda r: r == 0,
    "login": lambda r: r == ["alice@nordel.example", True],
    "connect": lambda r: r == ["alice@nordel.example", len(DESKTOPS)],
    "get_desktops, a client per call": READS[0][3],
}
LONE.update({json.dumps([m, a, k]): check for m, a, k, check in READS})


def signed_in(platform):
    return len(platform.control_saml_signed_in(None))


def test_calls_from_threads_give_what_the_lone_call_gives(py, platform):
    platform.seed(desktops=DESKTOPS, templates=TEMPLATES, media=MEDIA, shared_media=SHARED_MEDIA, installs=INSTALLS,
                  ready_storage=READY)
    platform.api_key = dict(KEY_STATUS)
    platform.script("GET", "/api/v4/items/bookings", {"json": BOOKINGS})
    # A folder where the session cache would go: no session is kept, so that every
    # connect signs in rather than taking the session an earlier one cached.
    py.env.config.mkdir(parents=True, mode=0o700)
    (py.env.config / "vornavdi.json").mkdir()
    before = signed_in(platform)
    got = py(SCRIPT % json.dumps([THREADS, ROUNDS, KEY, USER, PASSWORD, [case[:3] for case in READS]]))

    calls = THREADS * ROUNDS
    problems = []
    for name, check in LONE.items():
        case = got[name]
        if "alone" in case:
            problems.append("%s alone: %s" % (name, case["alone"]))
            continue
        if not check(case["reference"]):
            problems.append("%s alone gave %.300r" % (name, case["reference"]))
        if case["same"] != calls:
            problems.append("%s from %d threads: %d of %d calls gave the lone call's result; errors %s; other "
                            "results %.600r" % (name, THREADS, case["same"], calls, case["errors"], case["differ"]))
        if name.startswith("main"):
            lines, counted = case["printed"]
            if not lines or counted != {line: calls for line in lines}:
                problems.append("%s printed %r alone, %r from the threads" % (name, lines, counted))
    assert problems == [], "\n".join(problems)
    assert got["main version"]["printed"][0] == ["vorna " + got["version"]]
    assert got["one oemdrv image"] is True
    # Every login and connect signed in, each with a session of its own.
    assert signed_in(platform) - before == 2 * (calls + 1)
    assert len(set(got["tokens"])) == calls + 1


def test_a_child_forked_while_threads_build_images_builds_its_own(py):
    """Images are made one at a time under a lock, and a fork never cuts through that:
    a child forked while other threads build images finds the lock free and libisofs
    whole, and builds its own image, the lone image byte for byte."""
    got = py("""
        import os, threading
        KS = {'ks.cfg': 'x\\n'}
        v.build_seed_iso('oemdrv', KS, 'lone.iso')
        lone = open('lone.iso', 'rb').read()
        stop = threading.Event()
        def build(n):
            while not stop.is_set():
                v.build_seed_iso('oemdrv', KS, 'busy%d.iso' % n)
        threads = [threading.Thread(target=build, args=(n,)) for n in range(4)]
        [t.start() for t in threads]
        children = []
        for i in range(20):
            pid = os.fork()
            if pid == 0:
                try:
                    v.build_seed_iso('oemdrv', KS, 'child%d.iso' % i)
                    os._exit(0 if open('child%d.iso' % i, 'rb').read() == lone else 1)
                except BaseException:
                    os._exit(2)
            children.append(pid)
        # A child that hangs on a lock held across the fork shows as a timeout here.
        statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
        stop.set()
        [t.join() for t in threads]
        print(json.dumps(statuses))
    """)
    assert got == [0] * 20
