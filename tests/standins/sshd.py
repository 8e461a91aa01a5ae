"""A real OpenSSH sshd on a loopback address, port 443, playing the platform's SSH bastion.

The bastion host of the command line is the host of the platform's base URL, and its
port is 443: a test serves the stand-in platform on the same address as this sshd
(`Sshd.address`, a 127.0.0.N that no other test holds meanwhile) so the two meet.

- Login users are the bastion target ids the stand-in platform hands out ("bt-" and
  the desktop id). `add_user(name)` makes a throwaway account (no password, shell
  /bin/sh, home under the fixture's folder); `desktop_id(suffix)` gives desktop ids
  whose target ids are unique to this fixture's address, so parallel tests never meet.
- The authorized keys of user U are the file `keys_dir`/U. The stand-in platform
  writes it when a key is armed on a bastion whose SSH part is on (see
  platform_bastion.py: `PlatformServer.bastion_keys_dir`); `authorize(user, keys)`
  writes it directly.
- Every session runs a forced command that plays the bastion: an optional greeting on
  standard output, then the guest command through the guest's `sh` (this machine, as
  the login user). `play(user, ...)` scripts it: a greeting text; sessions that are
  accepted but never reach the guest ("silent", exit 0 without output); failures with
  the bastion's text on standard error and an exit status; each either for a number
  of sessions or always. A "guest" play file replaces the guest's sh with a script of
  the test's own (to record what reaches the guest instead of running it).
- A recording guest ready made: `play(user, record=True, answers=[...])` installs a
  "guest" script that runs nothing but `echo` commands, records every session's
  command line and standard input, and ends each with status 0, or with the code and
  standard-error text of the first answer (shell pattern, code, text) whose pattern
  matches the command line. `recorded(user)` gives the sessions as (command, stdin)
  pairs. Tests that configure a guest use it, so that nothing they send (sudo,
  package managers, system settings) runs on this machine.
- Client side: the system `ssh` finds ~/.ssh through the user database, not $HOME, so
  the fixture's `bin` folder holds wrapper `ssh` and `scp` programs that read only the
  fixture's client configuration: known hosts in $HOME/.ssh/known_hosts when HOME is
  set to something other than the account's real home (the test's own home), else in
  the fixture's folder; no agent, no default identities. Put `bin` first on PATH
  (`client_path()`); the machine's real ~/.ssh is never read or written. The wrappers
  name every program they run by its full path, so they also work on a PATH that
  holds nothing else.

Run as a module it starts one sshd with one user whose key it authorizes, prints
{"address", "port", "user", "key", "bin", "play", "keys", "known_hosts", "host_key"}
as one line once it is ready, and cleans everything up (sshd, user, files) when its
standard input closes.

Needs root (accounts, port 443). Everything is removed by `close()`: the sshd, the
accounts, the folder and the address lock. /run/sshd, which sshd requires and the
openssh-server package normally makes at boot, is made when missing and left in place.
"""
import argparse
import json
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import time

from tests.standins.folders import reachable_folder

PORT = 443
SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
SCP = "/usr/bin/scp"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"

# The forced command: the bastion as a test plays it. Play files of user U live in
# PLAY/U: "greeting" (text sent first), "silent" and "fail" with "fail.code": a count
# of sessions still to treat so, or "always"; "guest": a script that /bin/sh runs in
# place of the guest's own sh, the command in SSH_ORIGINAL_COMMAND (a test's
# recording guest).
BASTION = r"""#!/bin/sh
play="@PLAY@/$(id -un)"
take() {
    # Uses up one session of the play file $1: true while it applies.
    [ -f "$play/$1" ] || return 1
    n=$(cat "$play/$1")
    [ "$n" = always ] && return 0
    [ "$n" -gt 0 ] 2>/dev/null || return 1
    echo $((n - 1)) > "$play/$1.next" && mv -f "$play/$1.next" "$play/$1"
    return 0
}
passes() {
    # Uses up one session of the count in $1.skip: true while sessions are still
    # let through before the play file $1 applies.
    [ -f "$play/$1.skip" ] || return 1
    n=$(cat "$play/$1.skip")
    [ "$n" -gt 0 ] 2>/dev/null || return 1
    echo $((n - 1)) > "$play/$1.skip.next" && mv -f "$play/$1.skip.next" "$play/$1.skip"
    return 0
}
if [ -f "$play/greeting" ]; then cat "$play/greeting"; fi
if ! passes silent && take silent; then exit 0; fi
if take fail; then
    cat "$play/fail.text" >&2
    exit "$(cat "$play/fail.code")"
fi
if [ -f "$play/guest" ]; then exec /bin/sh "$play/guest"; fi
case "$SSH_ORIGINAL_COMMAND" in
    "") exec /bin/sh -i ;;
    internal-sftp|sftp) exec @SFTP@ ;;
    *) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
"""

# The ready-made recording guest (play(record=True)): the session's command line and
# standard input kept as sessions/N.cmd and sessions/N.in, echo commands run, every
# other command answered from the "answers" play file (pattern TAB code TAB text),
# or else with exit 0 and, for a step of the build, the word it ends with.
RECORDING_GUEST = r"""play=$(dirname "$0")
n=$(( $(ls "$play/sessions" | wc -l) / 2 + 1 ))
printf '%s' "$SSH_ORIGINAL_COMMAND" > "$play/sessions/$n.cmd"
cat > "$play/sessions/$n.in"
case "$SSH_ORIGINAL_COMMAND" in
    "echo "*) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" </dev/null ;;
esac
tab=$(printf '\t')
while IFS="$tab" read -r pattern code text; do
    case "$SSH_ORIGINAL_COMMAND" in
        $pattern) printf '%s\n' "$text" >&2; exit "$code" ;;
    esac
done < "$play/answers"
# The words the build's guest steps end with once they ran.
case "$SSH_ORIGINAL_COMMAND" in
    *" && echo vorna-sudo-ok") echo vorna-sudo-ok ;;
    *" && echo vorna-sudo-granted'") echo vorna-sudo-granted ;;
    *" && echo vorna-password-set") echo vorna-password-set ;;
    "sudo bash -s") echo '==> provisioning complete' ;;
esac
exit 0
"""

CLIENT = r"""#!/bin/sh
# @PROG@ reading only the test's client configuration, never the account's ~/.ssh.
real_home=$(/usr/bin/getent passwd "$(/usr/bin/id -u)" | /usr/bin/cut -d: -f6)
if [ -n "$HOME" ] && [ "$HOME" != "$real_home" ] && [ "$HOME" != / ]; then
    known="$HOME/.ssh/known_hosts"
    /bin/mkdir -p "$HOME/.ssh" && /bin/chmod 700 "$HOME/.ssh"
else
    known="@ROOT@/client/known_hosts"
fi
unset SSH_AUTH_SOCK
exec @REAL@ -F "@ROOT@/client/ssh_config" -o "UserKnownHostsFile=$known" "$@"
"""


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def _end_sessions_of(name):
    """Kills, by process id, what still runs as the throwaway account (a guest command
    a test left behind): only processes of that account, which only our sessions start."""
    try:
        uid = pwd.getpwnam(name).pw_uid
    except KeyError:
        return
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid == uid:
                os.kill(int(entry), 9)
        except OSError:
            pass


def _allocate_address():
    """A 127.0.0.N held by no other test, whose port 443 is free. The hold is an
    abstract unix socket named after the address: no file to clean up, and it goes
    away with the process that holds it. Returns (address, the holding socket)."""
    candidates = list(range(2, 255))
    random.shuffle(candidates)
    for n in candidates:
        address = "127.0.0.%d" % n
        hold = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            hold.bind("\0vorna-loopback-" + address)
        except OSError:
            hold.close()
            continue
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind((address, PORT))
        except OSError:
            hold.close()
            continue
        finally:
            probe.close()
        return address, hold
    raise RuntimeError("no free loopback address for an sshd")


class Sshd:
    def __init__(self):
        if os.geteuid() != 0:
            raise PermissionError("the sshd fixture needs root (accounts, port 443)")
        self.address, self._lock = _allocate_address()
        self.port = PORT
        self.tag = "v%s" % self.address.rsplit(".", 1)[1]
        # The login users read their keys and play files below it, and sshd reads
        # their authorized keys as them: a folder every user can reach.
        self.root = reachable_folder("vorna-sshd-")
        self.keys_dir = self._folder("keys", 0o755)
        self.play_dir = self._folder("play", 0o755)
        self.homes = self._folder("homes", 0o755)
        self.bin = self._folder("client/bin", 0o755)
        self.users = []
        self.proc = None
        self._log = os.path.join(self.root, "sshd.log")
        self.host_key = os.path.join(self.root, "host_ed25519")
        self.known_hosts = os.path.join(self.root, "client", "known_hosts")
        self._new_host_key()
        self._write(os.path.join(self.root, "bastion.sh"),
                    BASTION.replace("@PLAY@", self.play_dir).replace("@SFTP@", SFTP_SERVER), 0o755)
        self._write(os.path.join(self.root, "sshd_config"), self._sshd_config(), 0o644)
        self._write(os.path.join(self.root, "client", "ssh_config"),
                    "GlobalKnownHostsFile /dev/null\nIdentitiesOnly yes\nIdentityAgent none\n"
                    "UpdateHostKeys no\nCheckHostIP no\n", 0o644)
        for prog, real in (("ssh", SSH), ("scp", SCP)):
            self._write(os.path.join(self.bin, prog),
                        CLIENT.replace("@PROG@", prog).replace("@REAL@", real).replace("@ROOT@", self.root), 0o755)

    # ---- set-up ----------------------------------------------------------------
    def _folder(self, name, mode):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    @staticmethod
    def _write(path, text, mode):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def _new_host_key(self):
        for p in (self.host_key, self.host_key + ".pub"):
            if os.path.exists(p):
                os.remove(p)
        _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "standin-bastion", "-f", self.host_key)

    def _sshd_config(self):
        return "\n".join([
            "ListenAddress %s:%d" % (self.address, self.port),
            "HostKey %s" % self.host_key,
            "PidFile %s" % os.path.join(self.root, "sshd.pid"),
            "AuthorizedKeysFile %s/%%u" % self.keys_dir,
            "AllowUsers bt-%s-*" % self.tag,
            "ForceCommand %s" % os.path.join(self.root, "bastion.sh"),
            "Subsystem sftp internal-sftp",
            "UsePAM no",
            "StrictModes no",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PermitRootLogin no",
            "UseDNS no",
            "PrintMotd no",
            "PrintLastLog no",
            "X11Forwarding no",
            "AllowTcpForwarding no",
            "AllowAgentForwarding no",
            "PermitTunnel no",
            "MaxStartups 100",
            "LogLevel ERROR",
            "",
        ])

    def desktop_id(self, suffix):
        """A desktop id whose bastion target id ("bt-" + id) is a login user of this fixture."""
        return "%s-%s" % (self.tag, suffix)

    def add_user(self, name):
        """A throwaway login account; `name` must be "bt-" + a desktop_id of this fixture."""
        if not name.startswith("bt-%s-" % self.tag):
            raise ValueError("login users of this sshd are named bt-%s-..." % self.tag)
        if _user_exists(name):
            # Left by a run that was killed: the address lock says no one else uses it.
            subprocess.run(["userdel", "-f", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        home = os.path.join(self.homes, name)
        _run("useradd", "-M", "-d", home, "-s", "/bin/sh", "-p", "*", name)
        self.users.append(name)
        entry = pwd.getpwnam(name)
        for path in (home, os.path.join(self.play_dir, name)):
            os.makedirs(path, exist_ok=True)
            os.chown(path, entry.pw_uid, entry.pw_gid)
            os.chmod(path, 0o755)
        self.authorize(name, [])
        return name

    def authorize(self, user, keys):
        self._write(os.path.join(self.keys_dir, user), "".join(k.strip() + "\n" for k in keys), 0o644)

    def play(self, user, greeting=None, silent=None, fail=None, code=255, times="always", record=False,
             answers=(), silent_after=0, guest=None):
        """Scripts the bastion for `user`. greeting: text sent before every session's
        output (None: none). silent: sessions accepted without reaching the guest (a
        count or "always"; None: none), after `silent_after` sessions (scp's
        included) that go through as usual. fail: the bastion's error text for failed
        sessions, ending with `code`, for `times` sessions (a count or "always").
        record: the ready-made recording guest (see the module's text), answering with
        `answers`, a list of (shell pattern, exit code, standard-error text); its
        record starts empty. guest: a script of the test's own that /bin/sh runs in place
        of the guest's sh (the command in SSH_ORIGINAL_COMMAND)."""
        folder = os.path.join(self.play_dir, user)
        for name in ("greeting", "silent", "silent.skip", "fail", "fail.text", "fail.code", "guest", "answers"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        shutil.rmtree(os.path.join(folder, "sessions"), ignore_errors=True)
        entry = pwd.getpwnam(user)

        def put(name, text):
            path = os.path.join(folder, name)
            self._write(path, text, 0o644)
            os.chown(path, entry.pw_uid, entry.pw_gid)  # the counters are rewritten by the session

        if greeting is not None:
            put("greeting", greeting)
        if silent is not None:
            put("silent", str(silent))
            put("silent.skip", str(silent_after))
        if fail is not None:
            put("fail.text", fail if fail.endswith("\n") else fail + "\n")
            put("fail.code", str(code))
            put("fail", str(times))
        if guest is not None:
            put("guest", guest)
        if record:
            sessions = os.path.join(folder, "sessions")
            os.makedirs(sessions)
            os.chown(sessions, entry.pw_uid, entry.pw_gid)
            put("answers", "".join("%s\t%d\t%s\n" % (pattern, code, text) for pattern, code, text in answers))
            put("guest", RECORDING_GUEST)

    def recorded(self, user):
        """The sessions of the recording guest, in order: (command line, standard input)."""
        folder = os.path.join(self.play_dir, user, "sessions")
        out = []
        for n in range(1, len(os.listdir(folder)) // 2 + 1):
            with open(os.path.join(folder, "%d.cmd" % n), errors="replace") as f:
                command = f.read()
            with open(os.path.join(folder, "%d.in" % n), errors="replace") as f:
                out.append((command, f.read()))
        return out

    def client_path(self, rest="/usr/local/bin:/usr/bin:/bin"):
        """PATH for the client side: the wrapper ssh and scp first."""
        return self.bin + ":" + rest

    def client_key(self, name="id_ed25519", folder=None):
        """Generates an ed25519 key pair (in the fixture's client folder by default);
        returns (private key path, public key text)."""
        folder = folder or os.path.join(self.root, "client")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vorna-test", "-f", path)
        with open(path + ".pub") as f:
            return path, f.read().strip()

    # ---- running -----------------------------------------------------------------
    def start(self, timeout=120):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        log = open(self._log, "ab")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(self.root, "sshd_config")],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("sshd ended at start: " + self.log_text())
            try:
                with socket.create_connection((self.address, self.port), timeout=1) as s:
                    s.recv(4)  # the server's version line: it is answering
                return self
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("sshd did not start listening: " + self.log_text())
                time.sleep(0.05)

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None

    def change_host_key(self):
        """Restarts the sshd with a new host key, as a bastion that is not the one recorded."""
        self.stop()
        self._new_host_key()
        self.start()

    def log_text(self):
        try:
            with open(self._log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        self.stop()
        for name in self.users:
            _end_sessions_of(name)
            subprocess.run(["userdel", "-f", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.users = []
        shutil.rmtree(self.root, ignore_errors=True)
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="a real sshd on loopback playing the platform's bastion")
    ap.add_argument("--suffix", default="unit", help="desktop id suffix of the one login user")
    args = ap.parse_args(argv)
    sshd = Sshd()
    try:
        user = sshd.add_user("bt-" + sshd.desktop_id(args.suffix))
        key, public = sshd.client_key()
        sshd.authorize(user, [public])
        sshd.start()
        print(json.dumps({"address": sshd.address, "port": sshd.port, "user": user, "key": key, "bin": sshd.bin,
                          "play": os.path.join(sshd.play_dir, user), "keys": sshd.keys_dir,
                          "known_hosts": sshd.known_hosts, "host_key": sshd.host_key}), flush=True)
        try:
            sys.stdin.read()
        except KeyboardInterrupt:
            pass
    finally:
        sshd.close()


if __name__ == "__main__":
    main()
