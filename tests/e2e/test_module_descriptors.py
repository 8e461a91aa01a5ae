"""The module's own descriptors are known by what they are, not by their numbers, while
the host's threads open and close descriptors of their own around the module's calls.
A host thread makes and closes pairs of sockets while twelve others call the platform
with fresh clients (each new connection handle makes a pair of libcurl's wake-up
sockets); then the host opens files and names each as the output of build_seed_iso.

Before, the wake-up sockets were found by listing the process's descriptors around
libcurl's call: a host socket made in that moment was taken for the library's, and a
file the host opened later on its number was refused ("descriptor N is not open");
and a host socket closed in that moment gave its number to the pair, which was then
not counted, so an image named to it went into libcurl's socket."""
from test_module import KEY, platform, py  # noqa: F401

SECONDS = 5


def test_host_descriptors_are_written_and_the_modules_refused_under_churn(py):
    got = py("""
        import os, socket, threading, time
        ks = {'ks.cfg': 'lang en_US.UTF-8\\n'}

        def write(path):
            try:
                v.build_seed_iso('oemdrv', ks, path)
                return 'written'
            except v.VornaError as e:
                return str(e)

        stop = threading.Event()
        calls = [0]
        failures = []

        def churn():
            while not stop.is_set():
                a, b = socket.socketpair()
                a.close()
                b.close()

        def call():
            while not stop.is_set():
                try:
                    v.Client(v.Session(%r, 'api-key')).get_desktops()
                    calls[0] += 1
                except Exception as e:
                    failures.append(repr(e))

        threads = [threading.Thread(target=churn)] + [threading.Thread(target=call) for _ in range(12)]
        for t in threads:
            t.start()
        time.sleep(%d)
        stop.set()
        for t in threads:
            t.join()

        files = [os.open('host%%d.iso' %% i, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644) for i in range(40)]
        host = {n: write('/dev/fd/%%d' %% n) for n in files}
        sizes = sorted({os.fstat(n).st_size for n in files})
        for n in files:
            os.close(n)
        # The host holds no socket now: every one open is the module's (pooled
        # connections and the wake-up pairs of their handles).
        own = [n for n in map(int, os.listdir('/proc/self/fd'))
               if os.path.exists('/proc/self/fd/%%d' %% n) and os.readlink('/proc/self/fd/%%d' %% n).startswith('socket:')]
        print(json.dumps(dict(calls=calls[0], failures=failures[:3], sizes=sizes,
                              host=[n for n, said in host.items() if said != 'written'],
                              own=len(own), own_taken=[n for n in own if write('/dev/fd/%%d' %% n) == 'written'])))
    """ % (KEY, SECONDS))
    assert got["failures"] == [] and got["calls"] > 12, got
    assert got["host"] == [], "the host's files refused"
    assert len(got["sizes"]) == 1 and got["sizes"][0] > 0
    assert got["own"] >= 3, got  # at least one pooled handle: its connection and its pair
    assert got["own_taken"] == [], "the module's sockets written into"
