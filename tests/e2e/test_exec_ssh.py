"""`vorna exec` and `vorna ssh` end to end through a real sshd playing the bastion:
standard output and the exit status are the guest command's, everything the command
line says goes to standard error."""
import json
import os
import re
import shlex
import socket
import subprocess
import threading

import pytest

API = "/api/v4"


def cached_routes(vorna_env):
    path = vorna_env.config / "routes.json"
    return json.loads(path.read_text()) if path.exists() else {}


@pytest.fixture
def box(guest_world, vorna_env, run_vorna):
    """A running desktop whose route `up` has cached."""
    d = guest_world.up(vorna_env, run_vorna, "ex", "box")
    guest_world.platform.reset()
    return d


def test_exec_gives_the_guest_commands_output_and_status(guest_world, vorna_env, run_vorna, box):
    out = run_vorna("exec", "box", "--", "printf", "'%s|'", "a  b", "$HOME;", "echo", "err", ">&2;", "exit", "3")
    assert out.returncode == 3
    # The words are joined by blanks and read by the guest's shell as written.
    assert out.stdout == "a|b|%s/%s|" % (guest_world.sshd.homes, guest_world.user(box))
    assert out.stderr == "err\n"
    assert guest_world.api_calls() == []  # the cached route: no platform call
    assert cached_routes(vorna_env)["box"]["os"] == "posix"  # learned on the way


def test_exec_stops_at_its_timeout_with_124(guest_world, vorna_env, run_vorna, box):
    # The guest's family is learned first: that check counts against the time too.
    assert run_vorna("exec", "box", "--", "true").returncode == 0
    # The time limit covers the connection too: long enough for a busy machine to get
    # as far as the guest's first line (1 s was not).
    out = run_vorna("exec", "box", "--timeout", "10", "--", "echo started; sleep 30")
    assert out.returncode == 124
    assert out.stdout == "started\n"
    assert out.stderr == "timed out after 10s\n"


def test_the_first_family_check_keeps_to_the_timeout(guest_world, vorna_env, run_vorna, box):
    # A bastion that holds the session open and never answers.
    guest_world.sshd.play(guest_world.user(box), record=True)
    with open(os.path.join(guest_world.sshd.play_dir, guest_world.user(box), "guest"), "w") as f:
        f.write("exec sleep 60\n")
    out = run_vorna("exec", "box", "--timeout", "2", "--", "true", timeout=25)
    assert (out.returncode, out.stdout, out.stderr) == (124, "", "timed out after 2s\n")


def test_exec_of_an_unreachable_guest_forgets_the_route(guest_world, vorna_env, run_vorna, box):
    routes = cached_routes(vorna_env)
    routes["box"]["port"] = 444  # nothing listens there
    routes["box"]["os"] = "posix"
    vorna_env.write_config("routes.json", json.dumps(routes))
    out = run_vorna("exec", "box", "--", "true")
    assert out.returncode == 255
    assert out.stdout == ""
    assert out.stderr.endswith("ssh could not reach box (exit 255). If it is stopped or was restarted from inside "
                               "the guest: vorna up box\n")
    assert "box" not in cached_routes(vorna_env)
    # The next command makes a fresh route through the platform and gets there.
    again = run_vorna("exec", "box", "--", "echo", "back")
    assert (again.returncode, again.stdout) == (0, "back\n"), again.stderr
    assert cached_routes(vorna_env)["box"]["port"] == 443


def test_exec_with_a_key_ssh_will_not_use_keeps_the_route_and_says_what_mends_it(guest_world, vorna_env, run_vorna,
                                                                                box):
    routes = cached_routes(vorna_env)
    key = routes["box"]["key"]
    with open(key) as f:
        good = f.read()
    locked = vorna_env.root / "locked"
    locked.write_text(good)
    os.chmod(locked, 0o600)
    subprocess.run(["ssh-keygen", "-q", "-p", "-P", "", "-N", "pass phrase", "-f", str(locked)], check=True)
    cases = [
        # (key text, mode, ssh's own words, the reason, what mends it)
        (good, 0o644, "UNPROTECTED PRIVATE KEY FILE",
         "ssh ignores the key %s because others can read it (mode 0644)" % key, "chmod 600 %s" % key),
        # A copy with CR LF line ends: readable, but no key ssh can load.
        (good.replace("\n", "\r\n"), 0o600, 'Load key "%s": error in libcrypto' % key,
         'ssh could not load the key %s (Load key "%s": error in libcrypto)' % (key, key),
         "replace it with a whole copy of the key, with Unix line ends (ssh-keygen -y -f %s reads it then), or arm "
         "another one: vorna up box -i <key>" % key),
        # Batch-mode ssh says no more than "Permission denied" of a key behind a passphrase.
        (locked.read_text(), 0o600, "Permission denied (publickey)",
         "ssh cannot use the key %s: it is protected by a passphrase, no agent holds it, and ssh never asks for a "
         "passphrase here" % key,
         'add the key to your agent, ssh-add %s (start one first when none runs: eval "$(ssh-agent)"), or arm a '
         "key without a passphrase: vorna up box -i <key>" % key),
    ]
    for text, mode, words, reason, mend in cases:
        with open(key, "w") as f:
            f.write(text)
        os.chmod(key, mode)
        out = run_vorna("exec", "box", "--", "echo", "never")
        assert out.returncode == 255
        assert out.stdout == ""
        assert words in out.stderr  # ssh's own
        assert out.stderr.endswith("ssh could not log in to box: the fault is on this machine, not in the guest: %s\n"
                                   "To mend it: %s\n" % (reason, mend)), out.stderr
        assert "vorna up box\n" not in out.stderr
        assert cached_routes(vorna_env) == routes
        assert guest_world.api_calls() == []

    with open(key, "w") as f:
        f.write(good)
    os.chmod(key, 0o600)
    again = run_vorna("exec", "box", "--", "echo", "mended")
    assert (again.returncode, again.stdout) == (0, "mended\n"), again.stderr


def test_exec_with_a_locked_key_whose_agent_is_gone_keeps_the_route(guest_world, vorna_env, run_vorna, box):
    # Before, a key behind a passphrase whose public half could not be learned (a PEM
    # key without its .pub) was never blamed while SSH_AUTH_SOCK was set, however
    # dead the agent it named: exec forgot the route and sent the user to `up`.
    locked = str(vorna_env.root / "pem_locked")
    subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "pass phrase", "-C", "t", "-f", locked],
                   check=True)
    os.remove(locked + ".pub")
    routes = cached_routes(vorna_env)
    routes["box"]["key"] = locked
    vorna_env.write_config("routes.json", json.dumps(routes))
    out = run_vorna("exec", "box", "--", "echo", "never", env={"SSH_AUTH_SOCK": str(vorna_env.root / "gone.sock")})
    assert out.returncode == 255
    assert out.stdout == ""
    assert out.stderr.endswith(
        "ssh could not log in to box: the fault is on this machine, not in the guest: ssh cannot use the key %s: it "
        "is protected by a passphrase, no agent holds it, and ssh never asks for a passphrase here\n"
        'To mend it: add the key to your agent, ssh-add %s (start one first when none runs: eval "$(ssh-agent)"), '
        "or arm a key without a passphrase: vorna up box -i <key>\n" % (locked, locked)), out.stderr
    assert cached_routes(vorna_env) == routes
    assert guest_world.api_calls() == []


def test_a_cached_key_that_would_hold_ssh_is_refused_before_ssh_runs(guest_world, vorna_env, run_vorna, box):
    # Before, ssh opened the FIFO and waited for a writer that never came: exec never ended.
    fifo = str(vorna_env.root / "fifo")
    os.mkfifo(fifo, 0o600)
    routes = cached_routes(vorna_env)
    routes["box"]["key"] = fifo
    vorna_env.write_config("routes.json", json.dumps(routes))
    out = run_vorna("exec", "box", "--", "echo", "never")
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == ("\u2717 box: ssh cannot read the key %s: it is not a regular file\n"
                          "To mend it: make the key readable, or arm another one: vorna up box -i <key>\n" % fifo)
    assert cached_routes(vorna_env) == routes
    assert guest_world.api_calls() == []


def test_a_changed_bastion_host_key_is_refused_named_and_the_route_kept(guest_world, vorna_env, run_vorna, box):
    routes = cached_routes(vorna_env)
    guest_world.sshd.change_host_key()
    out = run_vorna("exec", "box", "--", "echo", "should not run")
    assert out.returncode == 255
    assert out.stdout == ""
    assert out.stderr.endswith(guest_world.host_key_changed(vorna_env, "box")), out.stderr
    assert "vorna up" not in out.stderr
    assert cached_routes(vorna_env) == routes
    assert guest_world.api_calls() == []

    # Once the change is known to be expected, the advice given mends it.
    advice = out.stderr.splitlines()[-1].strip()
    subprocess.run(shlex.split(advice), check=True, capture_output=True)
    again = run_vorna("exec", "box", "--", "echo", "the new key")
    assert (again.returncode, again.stdout) == (0, "the new key\n"), again.stderr


def test_a_cached_route_that_could_reach_ssh_as_an_option_is_never_used(guest_world, vorna_env, run_vorna, box,
                                                                          tmp_path):
    planted = tmp_path / "planted"
    routes = cached_routes(vorna_env)
    routes["box"]["host"] = "-oProxyCommand=touch " + str(planted)
    vorna_env.write_config("routes.json", json.dumps(routes))
    out = run_vorna("exec", "box", "--", "echo", "safe")
    assert (out.returncode, out.stdout) == (0, "safe\n"), out.stderr
    assert not planted.exists()
    assert cached_routes(vorna_env)["box"]["host"] == guest_world.sshd.address  # made afresh


def test_exec_needs_a_command(run_vorna):
    # No word at all is a usage error; a lone "--" after the separator is nothing to run.
    assert run_vorna("exec", "box", "--").returncode == 2
    out = run_vorna("exec", "box", "--", "--")
    assert out.returncode == 1
    assert out.stderr == "error: nothing to run: vorna exec NAME -- COMMAND\n"


def test_ssh_with_a_command_prints_only_the_guests_output(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("ss", "shell-box")
    guest_world.setup(vorna_env, [d])
    key = guest_world.user_key(vorna_env)
    out = run_vorna("ssh", "shell-box", "--", "echo", "hello", "--", "world;", "exit", "7")
    assert out.returncode == 7, out.stderr
    assert out.stdout == "hello -- world\n"
    assert ("Connecting: ssh -o StrictHostKeyChecking=accept-new -p 443 -i %s -o ConnectTimeout=30 -o ControlMaster=no "
            "-o ControlPath=none "
            "-o BatchMode=yes bt-%s@%s echo hello -- world; exit 7\n" % (key, d["id"], guest_world.sshd.address)
            ) in out.stderr
    assert "\u2713 SSH bastion ready for shell-box" in out.stderr
    with open(vorna_env.config / "desktop-creds.json") as f:
        assert json.load(f) == {"confirmed": [d["id"]]}


@pytest.mark.parametrize("how", ["command", "shell", "terminal"])
def test_ssh_names_a_changed_host_key_and_clears_nothing(guest_world, vorna_env, run_vorna, pty_vorna, how):
    # Before, a shell (with or without a terminal) dropped the confirmed credentials
    # and printed the hint for setting up the guest's SSH server.
    d = guest_world.desktop("s4" + how[0], "moved")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    guest_world.record_other_host_key(vorna_env)
    if how == "terminal":
        vorna_env.write_config("desktop-creds.json", json.dumps({"confirmed": [d["id"]]}))  # no question
        p = pty_vorna("ssh", "moved")
        assert p.wait() == 255
        said = re.sub("\x1b\\[[0-9;]*[A-Za-z]", "", p.text().replace("\r\n", "\n"))  # without its colours
    else:
        words = ["--", "echo", "should not run"] if how == "command" else []
        out = run_vorna("ssh", "moved", *words, input="echo should not run\n")
        assert out.returncode == 255
        assert "should not run" not in out.stdout
        said = out.stderr
    assert "REMOTE HOST IDENTIFICATION HAS CHANGED" in said  # ssh's own words pass through
    assert said.endswith(guest_world.host_key_changed(vorna_env, "moved")), said
    assert "Connection refused" not in said and "ssh exited 255" not in said
    with open(vorna_env.config / "desktop-creds.json") as f:
        assert json.load(f) == {"confirmed": [d["id"]]}


def test_ssh_through_a_bastion_that_never_greets_ends(guest_world, vorna_env, vorna_bin):
    # Before, the system ssh waited for the bastion's greeting for ever: a script
    # that ran `vorna ssh NAME -- cmd` (or a shell without a terminal) hung.
    d = guest_world.desktop("s6", "mute")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    vorna_env.write_config("desktop-creds.json", json.dumps({"confirmed": [d["id"]]}))
    guest_world.sshd.stop()
    listener = socket.create_server((guest_world.sshd.address, 443))
    held = []  # accepted and never written to

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    acceptor = threading.Thread(target=accept)
    acceptor.start()
    try:
        # A guest command and a shell fed from a pipe, side by side.
        runs = [subprocess.Popen([vorna_bin, "ssh", "mute", *words], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=vorna_env.with_vars(), cwd=vorna_env.cwd)
                for words in (["--", "echo", "never"], [])]
        said = [run.communicate(input="echo never\n", timeout=120) for run in runs]
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        acceptor.join()
        for conn in held:
            conn.close()
        guest_world.sshd.start()
    assert held, "ssh never reached the bastion"
    for run, (out, err) in zip(runs, said):
        assert run.returncode == 255, err
        assert "never" not in out
        assert "Connection to %s port 443 timed out" % guest_world.sshd.address in err, err


def test_ssh_in_a_terminal_is_the_guests_shell(guest_world, vorna_env, pty_vorna):
    d = guest_world.desktop("s5", "termbox")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    vorna_env.write_config("desktop-creds.json", json.dumps({"confirmed": [d["id"]]}))
    p = pty_vorna("ssh", "termbox", rows=33, columns=101)
    p.expect("$ ")  # the guest's shell prompt
    p.send("stty size; ls /no-such-file\r")  # the guest's error output reaches the terminal too
    p.expect("33 101")
    p.expect("No such file")
    p.send("exit 3\r")
    assert p.wait() == 3


def test_ssh_exit_255_drops_the_confirmation_and_shows_the_hint(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("s2", "failing")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    guest_world.sshd.play(guest_world.user(d), fail="ssh: connect to host 10.20.0.9 port 22: Connection refused")
    out = run_vorna("ssh", "failing", "--", "true")
    assert out.returncode == 255
    assert out.stdout == ""
    assert "ssh exited 255" not in out.stderr
    assert "If ssh reported 'Connection refused', the desktop has no SSH server yet." in out.stderr
    assert "sudo sh -s vorna <password>" in out.stderr
    with open(vorna_env.config / "desktop-creds.json") as f:
        assert json.load(f) == {"confirmed": []}


def test_ssh_dry_run_changes_nothing_and_prints_the_invocation(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("s3", "dry", status="Stopped")
    guest_world.setup(vorna_env, [d])
    key = guest_world.user_key(vorna_env)
    out = run_vorna("ssh", "dry", "--dry-run")
    assert out.returncode == 0, out.stderr
    # Without a guest command the messages meant for standard output stay there.
    assert out.stdout.endswith("\nConnecting: ssh -o StrictHostKeyChecking=accept-new bt-%s@%s -p 443 -i %s "
                               "-o ConnectTimeout=30\n" % (d["id"], guest_world.sshd.address, key))
    assert ("Dry run: a real run would add your key to the bastion, enable SSH on the bastion, start the desktop.\n"
            in out.stderr)
    assert [m for m, _ in guest_world.api_calls() if m != "GET"] == []
    assert not (vorna_env.config / "desktop-creds.json").exists()
