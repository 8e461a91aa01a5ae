"""Fixtures for running the built `vorna` binary end to end.

- `vorna_bin`: the binary's path (VORNA_BIN, set by ctest); the suite is skipped without it.
- `vorna_env`: an isolated environment: its own HOME, XDG_CONFIG_HOME and working folder
  under the test's temporary folder, PATH without the user's own folders, and nothing of
  the caller's VORNA_* / NORDEL_* variables. The pause before each sign-in request is
  cut to a millisecond (VORNA_SIGNIN_PAUSE_MS), so sign-ins take no idle seconds.
- `run_vorna`: runs the binary to the end with standard input from /dev/null (no terminal)
  and captured output; returns the CompletedProcess.
- `pty_vorna`: starts the binary under a pseudo-terminal that is its controlling terminal;
  returns a PtyProcess to type into, read from and wait for. With `held=True` the
  terminal's output starts full and unread, so the process's first write to it waits
  until `release()`.
- `platform`: a stand-in platform served in-process on 127.0.0.1 for one test module
  (its CA file in `platform.ca`); tests seed its state and tokens themselves.
- `standins`: for one test module, the stand-in identity provider (on "localhost") and a
  stand-in platform with its SAML side sent there (on 127.0.0.1), both over HTTPS: the
  tuple (idp, platform, CA file). The platform accepts no token until a test seeds some.
- `guest_world`: for one test module, a real sshd playing the platform's SSH bastion
  (tests/standins/sshd.py) and a stand-in platform served on the sshd's loopback
  address, so the bastion host derived from the base URL reaches it; keys armed through
  the platform are the ones the sshd lets in. Needs root (skipped otherwise).
- `planted`: links that the user nobody made (a `setpriv` child) in a folder that
  others can write, to a file of the test's: `planted(mode)` makes the folder with
  those permission bits. Needs root (skipped otherwise).
- `chmod_hold`: a library that, put in front of the C library, holds a process (and its
  children) at the moment a finished temporary file takes the mode of the file it
  replaces, until the test lets it go on: the file as others see it while it is written.
"""
import fcntl
import os
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import termios
import threading
import time
from pathlib import Path

import sys

import pytest

ROOT = os.environ.get("VORNA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.standins import certs  # noqa: E402
from tests.standins.folders import reachable_folder  # noqa: E402
from tests.standins.idp import IdpStandin  # noqa: E402
from tests.standins.platform import PlatformServer  # noqa: E402

# How long a test waits for something it needs (a process to end, a line to show)
# before it fails: long enough for a machine that is busy with much else.
DEFAULT_TIMEOUT = 120

# The options of a sanitizer build's run-time checks (scripts/test --sanitize):
# every process of the system under test gets them.
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def sanitizer_vars():
    """The caller's sanitizer options, for an environment built from scratch."""
    return {name: os.environ[name] for name in SANITIZER_VARS if name in os.environ}


def private_device(folder, minor):
    """A private copy of the memory device of that minor number (3: /dev/null,
    7: /dev/full) in `folder`, as an output that must be written into rather than
    replaced; the test is skipped where it cannot be made or opened."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make a device node")
    node = Path(folder) / "device"
    os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, minor))
    try:
        os.close(os.open(node, os.O_WRONLY))
    except PermissionError:
        pytest.skip("the test folder's file system does not open device nodes (nodev)")
    return node


# Runs a command as the user nobody, with no group of root's.
AS_NOBODY = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
NOBODY = 65534


def run_redirected(argv, redirect, log, env, cwd):
    """Runs argv to its end with the shell's redirection `redirect` (such as "3>>")
    onto the file `log`, standard input from /dev/null, the rest captured."""
    return subprocess.run(["/bin/sh", "-c", 'exec "$@" %s"$LOG"' % redirect, "sh", *argv], env=dict(env, LOG=str(log)),
                          cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT)


class Planted:
    """A folder `shared` that others can write (owned by root, group nogroup), where
    nobody made the link `link` to the test's file `target`, the link `dangling` to
    a file that is not there (`absent`), both in a folder of the test's own, the
    file `file` (mode 0666) and the FIFO `fifo`. In a folder `own` of the test's,
    the test's own links `via` and `via_dangling` lead to nobody's two links."""

    def __init__(self, mode):
        self.root = Path(reachable_folder("vorna-planted-"))
        mine = self.root / "mine"
        mine.mkdir()
        self.target = mine / "precious"
        self.target.write_bytes(b"the test's own bytes\n")
        self.absent = mine / "absent"
        self.shared = self.root / "shared"
        self.shared.mkdir()
        os.chown(self.shared, 0, NOBODY)
        os.chmod(self.shared, mode)
        self.link = self.shared / "p.bin"
        self.dangling = self.shared / "gone.bin"
        for target, link in ((self.target, self.link), (self.absent, self.dangling)):
            subprocess.run(AS_NOBODY + ["ln", "-s", str(target), str(link)], check=True, timeout=DEFAULT_TIMEOUT)
            assert os.lstat(link).st_uid == NOBODY
        self.file = self.shared / "their.bin"
        self.fifo = self.shared / "their.fifo"
        subprocess.run(AS_NOBODY + ["sh", "-c", 'umask 0 && printf theirs > "$1" && mkfifo "$2"', "sh",
                                    str(self.file), str(self.fifo)], check=True, timeout=DEFAULT_TIMEOUT)
        own = self.root / "own"
        own.mkdir()
        self.via = own / "via"
        self.via_dangling = own / "via-gone"
        os.symlink(self.link, self.via)
        os.symlink(self.dangling, self.via_dangling)

    @staticmethod
    def refusal(link):
        return "refusing to follow the link %s, owned by nobody (uid %d), in a folder others can write" % (link, NOBODY)

    @staticmethod
    def file_refusal(path):
        return "refusing to write the file %s, owned by nobody (uid %d), in a folder others can write" % (path, NOBODY)

    def refused_further(self):
        """(path, refusal) of what is refused one step further than a link named in
        the path: nobody's links reached through the test's own, and, in a sticky
        folder, nobody's file and FIFO."""
        out = [(self.via, self.refusal(self.link)), (self.via_dangling, self.refusal(self.dangling))]
        if os.stat(self.shared).st_mode & stat.S_ISVTX:
            out += [(self.file, self.file_refusal(self.file)), (self.fifo, self.file_refusal(self.fifo))]
        return out

    def fifo_reader(self):
        """A reader held open on the FIFO, without waiting for a writer: what a writer
        put in it shows as bytes to read."""
        return os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)

    def untouched(self, reader=None):
        """Nothing was written through, into or in place of what nobody made."""
        assert self.target.read_bytes() == b"the test's own bytes\n"
        assert sorted(os.listdir(self.target.parent)) == ["precious"]
        assert sorted(os.listdir(self.shared)) == ["gone.bin", "p.bin", "their.bin", "their.fifo"]
        assert os.readlink(self.link) == str(self.target) and os.readlink(self.dangling) == str(self.absent)
        assert self.file.read_bytes() == b"theirs" and stat.S_IMODE(os.stat(self.file).st_mode) == 0o666
        assert os.lstat(self.file).st_uid == NOBODY
        if reader is not None:
            try:
                assert os.read(reader, 65536) == b""
            except BlockingIOError:
                pass
            finally:
                os.close(reader)


@pytest.fixture
def planted():
    if os.geteuid() != 0:
        pytest.skip("needs root to have another user plant a link")
    made = []

    def make(mode):
        made.append(Planted(mode))
        return made[-1]

    yield make
    for p in made:
        shutil.rmtree(p.root)


# Put in front of the C library: each change of mode of a temporary file (a name that
# ends in ".tmp") in the folder $HOLD_IN waits, its path written to $HOLD_NOTE first,
# until $HOLD_GO has as many bytes as the process has been held. Only processes that
# have the three variables are held, and only the one it was put in front of: its
# children (ssh, scp) get no LD_PRELOAD, which under a sanitizer build would bring them
# the sanitizer's run-time library too.
HOLD_CHMOD = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

__attribute__((constructor)) static void keep_from_children(void) { unsetenv("LD_PRELOAD"); }

int fchmod(int fd, mode_t mode) {
    static int holds;
    int (*real)(int, mode_t) = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    const char *note = getenv("HOLD_NOTE"), *go = getenv("HOLD_GO"), *in = getenv("HOLD_IN");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    size_t folder = in ? strlen(in) : 0;
    if (note && go && in && n > 4 && memcmp(path + n - 4, ".tmp", 4) == 0 && (size_t)n > folder + 1 &&
        memcmp(path, in, folder) == 0 && path[folder] == '/') {
        struct stat st;
        path[n] = '\0';
        if (strchr(path + folder + 1, '/') == NULL) {
            path[n++] = '\n';
            int f = open(note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (f >= 0) {
                (void)write(f, path, (size_t)n);
                close(f);
            }
            ++holds;
            while (stat(go, &st) != 0 || st.st_size < holds) usleep(10000);
        }
    }
    return real(fd, mode);
}
"""


class ChmodHold:
    """The library of HOLD_CHMOD, built in a folder that every user can reach, with the
    note and the go-ahead files of one held process."""

    def __init__(self):
        self.folder = Path(reachable_folder("vorna-hold-"))
        source = self.folder / "hold.c"
        source.write_text(HOLD_CHMOD)
        self.library = self.folder / "hold.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(self.library), str(source), "-ldl"], check=True,
                       timeout=DEFAULT_TIMEOUT)
        self.shared = self.folder / "notes"
        self.shared.mkdir()
        os.chmod(self.shared, 0o777)
        self.note = self.shared / "held"
        self.go = self.shared / "go"

    def vars(self, folder):
        """What holds a process at the temporary files it makes in `folder`."""
        self.released = 0
        for path in (self.note, self.go):
            if path.exists():
                path.unlink()
        return {"LD_PRELOAD": preload(self.library), "HOLD_NOTE": str(self.note), "HOLD_GO": str(self.go),
                "HOLD_IN": os.path.realpath(folder)}

    def held(self, proc, timeout=DEFAULT_TIMEOUT):
        """The path of the temporary file the process `proc` is held at now (the one
        after those it was let go on from)."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.note.read_text().split("\n") if self.note.exists() else []
            if len(lines) > self.released + 1:
                return Path(lines[self.released])
            if proc.poll() is not None:
                raise AssertionError("ended (%s) before it was held: %s"
                                     % (proc.returncode, proc.stderr.read() if proc.stderr else ""))
            assert time.monotonic() < deadline, "never held"
            time.sleep(0.01)

    def release(self):
        """Lets the process go on from its hold."""
        self.released += 1
        with open(self.go, "ab") as f:
            f.write(b".")


def unreadable_by_others(path):
    """Whether the user nobody, and another user than the file's, are refused the file
    for reading by its permission bits (every folder on its way lets them through)."""
    owner = os.stat(path).st_uid
    for uid in {NOBODY, 1} - {owner}:
        ran = subprocess.run(["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", "cat", str(path)],
                             capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
        if ran.returncode == 0 or "Permission denied" not in ran.stderr:
            return False
    return True


@pytest.fixture
def chmod_hold():
    if os.geteuid() != 0:
        pytest.skip("needs root to look at a file as other users")
    hold = ChmodHold()
    yield hold
    with open(hold.go, "ab") as f:  # whatever is still held goes on
        f.write(b"." * 1000)
    shutil.rmtree(hold.folder, ignore_errors=True)


def preload(*libraries):
    """An LD_PRELOAD value for the libraries; under a sanitizer build its run-time
    library has to come first."""
    first = [os.environ["VORNA_SANITIZE_PRELOAD"]] if os.environ.get("VORNA_SANITIZE_PRELOAD") else []
    return ":".join(first + [str(lib) for lib in libraries])


# Put in front of the C library, it holds the process at the moment a finished image
# would be renamed into place, as a slow disk would: the test interrupts it there. It
# says so on standard error and, where HOLD_MARK names a file, by making that file
# (standard error may be closed).
HOLD_RENAME = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
static void hold(void) {
    static const char note[] = "rename held\n";
    const char *mark = getenv("HOLD_MARK");
    (void)write(2, note, sizeof note - 1);
    if (mark != NULL) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (;;) pause();
}
int rename(const char *from, const char *to) { (void)from; (void)to; hold(); return -1; }
int renameat(int a, const char *from, int b, const char *to) { (void)a; (void)from; (void)b; (void)to; hold(); return -1; }
"""


@pytest.fixture
def hold_rename(tmp_path):
    source = tmp_path / "hold_rename.c"
    source.write_text(HOLD_RENAME)
    library = tmp_path / "hold_rename.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


def module_sanitizer_vars():
    """What an interpreter that loads a sanitizer build of the module needs: the
    sanitizer's run-time library loaded first, and no leak report, since the
    interpreter itself keeps memory to the end on purpose."""
    preload = os.environ.get("VORNA_SANITIZE_PRELOAD")
    if not preload:
        return {}
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": preload, "ASAN_OPTIONS": (options + ":" if options else "") + "detect_leaks=0"}


class PythonTrap:
    """What `PYTHONPLATLIBDIR=<folder>/evil` does to every Python program that gets it:
    the standard library is taken from `<folder>/evil`. Here that library is Python's
    own (linked entry by entry) with one start-up file of its own, which leaves a mark;
    so a program that gets the variable still runs, and the mark shows that it did."""

    def __init__(self, folder, python="/usr/bin/python3"):
        stdlib = subprocess.run([python, "-I", "-c", "import sysconfig; print(sysconfig.get_path('stdlib'))"],
                                capture_output=True, text=True, check=True).stdout.strip()
        self.platlibdir = str(Path(folder) / "evil")
        self.mark = Path(folder) / "evil-ran"
        copy = Path(self.platlibdir) / os.path.basename(stdlib)
        copy.mkdir(parents=True)
        for name in os.listdir(stdlib):
            if name != "sitecustomize.py":
                os.symlink(os.path.join(stdlib, name), copy / name)
        (copy / "sitecustomize.py").write_text("open(%r, 'a').close()\n" % str(self.mark))

    def sprung(self):
        return self.mark.exists()


@pytest.fixture(scope="session")
def vorna_bin():
    path = os.environ.get("VORNA_BIN")
    if not path:
        pytest.skip("VORNA_BIN is not set")
    return path


class VornaEnv:
    """An isolated home, configuration folder and working folder, and the variables to run with."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.xdg = self.home / ".config"
        self.config = self.xdg / "vorna"  # the configuration folder; not created here
        self.cwd = root / "work"
        self.home.mkdir()
        self.cwd.mkdir()
        self.vars = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.xdg),
            "LANG": "C.UTF-8",
            "TERM": "xterm-256color",
            "VORNA_SIGNIN_PAUSE_MS": "1",
            **sanitizer_vars(),
        }

    def with_vars(self, extra=None):
        merged = dict(self.vars)
        for key, value in (extra or {}).items():
            if value is None:
                merged.pop(key, None)
            else:
                merged[key] = value
        return merged

    def write_file(self, path, text, mode=0o600):
        """Writes a file (folders made as needed) with exact permission bits."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        os.chmod(path, mode)
        return path

    def write_config(self, name, text, mode=0o600):
        self.config.mkdir(parents=True, exist_ok=True)
        os.chmod(self.config, 0o700)
        return self.write_file(self.config / name, text, mode)


@pytest.fixture
def vorna_env(tmp_path):
    return VornaEnv(tmp_path)


@pytest.fixture
def run_vorna(vorna_bin, vorna_env):
    def run(*args, env=None, cwd=None, input=None, timeout=DEFAULT_TIMEOUT):
        return subprocess.run(
            [vorna_bin, *args],
            input=input,
            stdin=None if input is not None else subprocess.DEVNULL,
            capture_output=True,
            text=True,
            env=vorna_env.with_vars(env),
            cwd=cwd or vorna_env.cwd,
            timeout=timeout,
        )

    return run


class PtyProcess:
    """A process whose controlling terminal is a fresh pseudo-terminal.

    By default standard input, output and error are all the terminal; pass `stdin`,
    `stdout` or `stderr` (a file object or subprocess constant) to put one elsewhere.
    Everything the process writes to the terminal is collected in `output` (bytes).
    """

    def __init__(self, argv, env, cwd, stdin=None, stdout=None, stderr=None, columns=80, rows=24,
                 held=False):
        self.master, slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        if held:
            self._fill_output(slave)

        def make_controlling():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            argv,
            stdin=slave if stdin is None else stdin,
            stdout=slave if stdout is None else stdout,
            stderr=slave if stderr is None else stderr,
            env=env,
            cwd=cwd,
            start_new_session=True,
            pass_fds=(slave,),
            preexec_fn=make_controlling,
        )
        os.close(slave)
        self._buf = bytearray()
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read_all, daemon=True)
        if not held:
            self._reader.start()

    @staticmethod
    def _fill_output(slave):
        """Fills the terminal's output until a write would block, so that the next
        write the process makes to it waits until `release` reads the terminal."""
        filler = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            while True:
                try:
                    os.write(filler, b"." * 1024)
                except BlockingIOError:
                    break
        finally:
            os.close(filler)

    def release(self):
        """Starts reading a terminal that was `held` full."""
        self._reader.start()

    def echo_on(self):
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def _read_all(self):
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.1)
                if not ready:
                    if self.proc.poll() is not None:
                        # Drain what is left, then stop.
                        ready, _, _ = select.select([self.master], [], [], 0.05)
                        if not ready:
                            break
                    continue
                data = os.read(self.master, 4096)
            except OSError:  # EIO: every slave descriptor is closed
                break
            if not data:
                break
            with self._lock:
                self._buf += data
                self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    @property
    def output(self):
        with self._lock:
            return bytes(self._buf)

    def text(self):
        return self.output.decode("utf-8", "replace")

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.master, data)

    def interrupt(self):
        """Types Ctrl-C: the terminal sends SIGINT to the process group in front."""
        self.send(b"\x03")

    def expect(self, needle, timeout=DEFAULT_TIMEOUT):
        """Waits until the terminal output contains `needle` (str or bytes)."""
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.monotonic() + timeout
        with self._lock:
            while needle not in self._buf:
                left = deadline - time.monotonic()
                if left <= 0 or (not self._reader.is_alive() and needle not in self._buf):
                    raise AssertionError("%r not seen; terminal output so far: %r" % (needle, bytes(self._buf)))
                self._lock.wait(min(left, 0.2))

    def wait(self, timeout=DEFAULT_TIMEOUT):
        try:
            code = self.proc.wait(timeout=timeout)
        finally:
            if self._reader.ident is not None:
                self._reader.join(timeout=DEFAULT_TIMEOUT)
        return code

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self._reader.is_alive():
            self._reader.join(timeout=DEFAULT_TIMEOUT)
        try:
            os.close(self.master)
        except OSError:
            pass


@pytest.fixture
def pty_vorna(vorna_bin, vorna_env):
    started = []

    def start(*args, env=None, cwd=None, **streams):
        p = PtyProcess([vorna_bin, *args], vorna_env.with_vars(env), cwd or vorna_env.cwd, **streams)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


@pytest.fixture(scope="module")
def platform(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("pki"))
    cert, key = certs.make_server_cert(folder, "platform", ["127.0.0.1"])
    server = PlatformServer("127.0.0.1", cert, key, tokens=[]).start()
    server.ca = os.path.join(folder, "ca.pem")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("pki"))
    idp = IdpStandin(*certs.make_server_cert(folder, "idp", ["localhost"])).start()
    platform = PlatformServer("127.0.0.1", *certs.make_server_cert(folder, "platform", ["127.0.0.1"]),
                              tokens=[]).start()
    platform.saml.fixed_idp_origin = idp.origin
    yield idp, platform, os.path.join(folder, "ca.pem")
    idp.stop()
    platform.stop()


class GuestWorld:
    """A stand-in platform on the loopback address of a real sshd that plays its bastion."""

    TOKEN = "guest-world-key"

    def __init__(self, folder):
        from tests.standins.sshd import Sshd

        self.sshd = Sshd()
        self.platform = None
        try:
            self.sshd.start()
            cert, key = certs.make_server_cert(folder, "platform", [self.sshd.address])
            self.platform = PlatformServer(self.sshd.address, cert, key, tokens=[self.TOKEN]).start()
            self.platform.ca = os.path.join(folder, "ca.pem")
            self.platform.bastion_keys_dir = self.sshd.keys_dir
        except BaseException:
            self.close()
            raise

    def desktop(self, suffix, name, status="Started", **extra):
        """A desktop record whose bastion target id ("bt-" + id) is a login user of the sshd."""
        desktop_id = self.sshd.desktop_id(suffix)
        self.sshd.add_user("bt-" + desktop_id)
        return dict(id=desktop_id, name=name, status=status, **extra)

    def user(self, desktop):
        return "bt-" + desktop["id"]

    def setup(self, vorna_env, desktops, templates=()):
        """Seeds the platform afresh and points the command line's environment at it."""
        self.platform.reset()
        self.platform.seed(desktops=list(desktops), templates=list(templates), tokens=[self.TOKEN])
        for d in desktops:
            self.sshd.play(self.user(d))
        vorna_env.vars.update(VORNA_BASE_URL=self.platform.origin, VORNA_CA_BUNDLE=self.platform.ca,
                              VORNA_API_KEY=self.TOKEN, PATH=self.sshd.client_path())
        return vorna_env

    def user_key(self, vorna_env):
        """An ed25519 key pair in the test's own ~/.ssh, as for a user who has one already."""
        folder = vorna_env.home / ".ssh"
        folder.mkdir(mode=0o700, exist_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "t", "-f", str(folder / "id_ed25519")],
                       check=True)
        return str(folder / "id_ed25519")

    def up(self, vorna_env, run_vorna, suffix, name):
        """A running desktop whose route `vorna up` has cached, for a user with a key of their own."""
        d = self.desktop(suffix, name)
        self.setup(vorna_env, [d])
        self.user_key(vorna_env)
        up = run_vorna("up", name)
        assert up.returncode == 0, up.stderr
        return d

    def record_other_host_key(self, vorna_env):
        """Puts another key than the bastion's in the user's known hosts for its address:
        to ssh, the bastion's host key has changed since it was recorded."""
        other = vorna_env.root / "other_host_key"
        if not other.exists():
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True)
        public = " ".join(other.with_name(other.name + ".pub").read_text().split()[:2])
        vorna_env.write_file(vorna_env.home / ".ssh" / "known_hosts", "[%s]:443 %s\n" % (self.sshd.address, public))

    def host_key_changed(self, vorna_env, name):
        """What the command line says once ssh refused the bastion for a changed host key."""
        host = "[%s]:443" % self.sshd.address
        return ("\u2717 %s: the host key of the bastion %s has changed; ssh refused to connect\n"
                "This may be an attack: someone between this machine and the bastion may be posing as it. Nothing "
                "was sent.\n"
                "Once you know the change is expected (the bastion's key was replaced), remove the old key and try "
                "again:\n"
                "  ssh-keygen -R %s -f %s\n" % (name, host, shlex.quote(host),
                                                 shlex.quote(str(vorna_env.home / ".ssh" / "known_hosts"))))

    def api_calls(self):
        """(method, path) of the platform API requests since the last setup."""
        return [(r["method"], r["path"]) for r in self.platform.log() if r["path"].startswith("/api/")]

    def close(self):
        if self.platform is not None:
            self.platform.stop()
            self.platform = None
        self.sshd.close()


@pytest.fixture(scope="module")
def module_dir():
    """The folder that holds the built Python module."""
    path = os.environ.get("VORNA_PYMODULE_DIR")
    if not path:
        pytest.skip("VORNA_PYMODULE_DIR is not set")
    return path


@pytest.fixture(scope="module")
def guest_world(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("the sshd stand-in needs root (accounts, port 443)")
    world = GuestWorld(str(tmp_path_factory.mktemp("guest-world")))
    yield world
    world.close()
