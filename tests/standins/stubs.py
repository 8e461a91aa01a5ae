"""Stand-ins for the system programs vorna runs: package managers, sudo, the
WireGuard tools and the SPICE viewer. Each program in tests/standins/bin/ is a
small script that runs main() here with its own name. They need nothing from
PATH, so a test's PATH can hold the stand-ins alone and never reach a real
package manager.

Every call is appended to the JSON-lines file named by STUB_LOG as
{"prog", "args", "stdin"} (standard input is read only when it is neither a terminal
nor passed on to another program). Behaviour is chosen by the test's environment:

  STUB_FAIL          patterns ("*" wildcards, separated by ";") matched against the
                     call's words joined by blanks; a matching call exits 1
  STUB_INSTALL_DIR   a folder on the test's PATH: installing wireguard-tools puts
                     wg-quick and wg there, installing virt-viewer remote-viewer
  STUB_SUDO_PASSWORD set: sudo wants a password, so "sudo -n ..." fails
  STUB_NETNS         set: wg-quick really adds (up) or deletes (down) a tun
                     interface named after the file; only inside a network
                     namespace of the test's own
  STUB_HOLD          a folder: wg-quick, before it reads its file, makes the file
                     "waiting" there and waits for a file "go" to appear (as if sudo
                     were asking for a password meanwhile)
  STUB_RECORD_ENV    set: every call also logs its environment as "env"
  STUB_VIEWER_VERSION          what "remote-viewer --version" prints (default
                               "remote-viewer version 11.0"; empty: nothing)
  STUB_VIEWER_NO_AUTO_RESIZE   set: "remote-viewer --help" does not offer --auto-resize

For a test that runs them as another user, `place_copies(folder)` copies them and this
module into a folder that user can reach.
"""
import fnmatch
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "bin")
INSTALLS = {"wireguard-tools": ["wg-quick", "wg"], "virt-viewer": ["remote-viewer"]}


def place_copies(folder):
    """Copies the stand-in programs into `folder`/bin and this module, which they run,
    into `folder` (every file readable by all, the programs executable); returns the
    folder of the copied programs. What a copy installs links to the copies."""
    from tests.standins.folders import place

    copies = os.path.join(folder, "bin")
    os.makedirs(copies, exist_ok=True)
    for path in (folder, copies):
        os.chmod(path, 0o755)
    place(os.path.abspath(__file__), folder, "stubs.py", 0o644)
    for name in os.listdir(BIN):
        place(os.path.join(BIN, name), copies)
    return copies


def read_stdin():
    try:
        if os.isatty(0):
            return None
        return sys.stdin.read()
    except (OSError, ValueError):
        return None


def record(prog, args, stdin, **extra):
    log = os.environ.get("STUB_LOG")
    if log:
        entry = dict(prog=prog, args=args, stdin=stdin, **extra)
        if os.environ.get("STUB_RECORD_ENV"):
            entry["env"] = dict(os.environ)
        with open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def failing(prog, args):
    line = " ".join([prog] + args)
    patterns = [p for p in os.environ.get("STUB_FAIL", "").split(";") if p]
    return any(fnmatch.fnmatchcase(line, p) for p in patterns)


def sudo(args):
    record("sudo", args, None)
    rest = list(args)
    non_interactive = False
    while rest and rest[0].startswith("-"):
        non_interactive = non_interactive or rest[0] == "-n"
        rest.pop(0)
    if failing("sudo", args) or (non_interactive and os.environ.get("STUB_SUDO_PASSWORD")):
        sys.exit(1)
    if not rest:
        sys.exit(1)
    if rest == ["true"]:
        sys.exit(0)
    os.execvp(rest[0], rest)


def package_manager(prog, args):
    record(prog, args, read_stdin())
    if failing(prog, args):
        sys.exit(1)
    target = os.environ.get("STUB_INSTALL_DIR")
    if "install" in args and target:
        for package, programs in INSTALLS.items():
            if package in args:
                for p in programs:
                    link = os.path.join(target, p)
                    if not os.path.lexists(link):
                        os.symlink(os.path.join(BIN, p), link)


def hold():
    """Waits, when the test asks for it, until the test lets the program go on."""
    folder = os.environ.get("STUB_HOLD")
    if not folder:
        return
    open(os.path.join(folder, "waiting"), "w").close()
    deadline = time.monotonic() + 600  # the test's own deadline ends it first
    while not os.path.exists(os.path.join(folder, "go")) and time.monotonic() < deadline:
        time.sleep(0.02)


def wg_quick(args):
    hold()
    config = None
    if len(args) == 2 and os.path.isfile(args[1]):
        with open(args[1]) as f:
            config = f.read()
    record("wg-quick", args, read_stdin(), config=config)
    if failing("wg-quick", args):
        sys.exit(1)
    if os.environ.get("STUB_NETNS") and len(args) == 2:
        name = os.path.basename(args[1])[:-len(".conf")]
        ip = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")
        if args[0] == "up":
            subprocess.run([ip, "tuntap", "add", "name", name, "mode", "tun"], check=True)
        else:
            subprocess.run([ip, "link", "delete", name], check=True)
    # A path that is not UTF-8 arrives with surrogate escapes: printed escaped.
    print("[#] stand-in wg-quick %s" % " ".join(args).encode("utf-8", "backslashreplace").decode())


def remote_viewer(args):
    if args == ["--version"]:
        record("remote-viewer", args, None)
        print(os.environ.get("STUB_VIEWER_VERSION", "remote-viewer version 11.0"))
        sys.exit(1 if failing("remote-viewer", args) else 0)
    if args == ["--help"]:
        record("remote-viewer", args, None)
        print("Usage:\n  remote-viewer [OPTION...] -- URI\n  -f, --full-screen  Open in full screen mode")
        if not os.environ.get("STUB_VIEWER_NO_AUTO_RESIZE"):
            print("  --auto-resize=<auto|always|never>  Automatically resize remote framebuffer")
        return
    content = None
    if args and os.path.isfile(args[-1]):
        with open(args[-1]) as f:
            content = f.read()
        mode = oct(os.stat(args[-1]).st_mode & 0o777)
    else:
        mode = None
    # Printed before the call is logged: once a test sees the call, the output is out.
    print("remote-viewer stand-in: connected", flush=True)
    print("remote-viewer stand-in: diagnostics", file=sys.stderr, flush=True)
    record("remote-viewer", args, None, file=content, mode=mode)
    sys.exit(1 if failing("remote-viewer", args) else 0)


def main(prog):
    args = sys.argv[1:]
    if prog == "sudo":
        sudo(args)
    elif prog in ("apt", "apt-get", "dnf", "brew", "winget"):
        package_manager(prog, args)
    elif prog == "wg-quick":
        wg_quick(args)
    elif prog == "remote-viewer":
        remote_viewer(args)
    else:
        record(prog, args, read_stdin())
        sys.exit(1 if failing(prog, args) else 0)

