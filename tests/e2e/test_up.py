"""`vorna up` and `vorna restart` end to end: a real sshd plays the bastion in front of
this machine's sh, the stand-in platform arms it with the key the command line chose.
Every message goes to standard error; standard output stays empty."""
import contextlib
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile

import pytest

API = "/api/v4"


def routes(vorna_env):
    with open(vorna_env.config / "routes.json") as f:
        return json.load(f)


def locked_copy(key, copy):
    """The text of the private key given the passphrase "pass phrase" (the key itself unchanged)."""
    with open(key) as f, open(copy, "w") as out:
        out.write(f.read())
    os.chmod(copy, 0o600)
    subprocess.run(["ssh-keygen", "-q", "-p", "-P", "", "-N", "pass phrase", "-f", str(copy)], check=True)
    with open(copy) as f:
        return f.read()


def crlf_copy(key, copy):
    """A copy of the private key with CR LF line ends, as a copy made on Windows has."""
    with open(key, newline="") as f, open(copy, "w", newline="") as out:
        out.write(f.read().replace("\n", "\r\n"))
    os.chmod(copy, 0o600)
    shutil.copy(key + ".pub", str(copy) + ".pub")
    return str(copy)


def new_key(path, *kind):
    subprocess.run(["ssh-keygen", "-q", *(kind or ("-t", "ed25519")), "-N", "", "-C", "t", "-f", str(path)],
                   check=True)
    return str(path)


def lock(key):
    """Gives the key the passphrase "pass phrase"; its .pub stays."""
    subprocess.run(["ssh-keygen", "-q", "-p", "-P", "", "-N", "pass phrase", "-f", key], check=True,
                   capture_output=True)
    return key


@contextlib.contextmanager
def client_config(guest_world, identities_only, identity_agent, identity_file=None):
    """The sshd fixture's client configuration with these IdentitiesOnly and
    IdentityAgent lines, and an IdentityFile line when one is given; as it was again
    afterwards (the fixture serves the module)."""
    path = os.path.join(guest_world.sshd.root, "client", "ssh_config")
    with open(path) as f:
        saved = f.read()
    assert "IdentitiesOnly yes\n" in saved and "IdentityAgent none\n" in saved
    changed = saved.replace("IdentitiesOnly yes\n", "IdentitiesOnly %s\n" % identities_only)
    changed = changed.replace("IdentityAgent none\n", "IdentityAgent %s\n" % identity_agent)
    if identity_file is not None:
        changed += "IdentityFile %s\n" % identity_file
    with open(path, "w") as f:
        f.write(changed)
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(saved)


@pytest.fixture
def agent():
    """A real ssh-agent on a socket of its own (a short path: sockets have a limit),
    ended by its process id. `agent.add(key...)` adds keys to it."""
    folder = tempfile.mkdtemp(prefix="vorna-agent-")
    socket = os.path.join(folder, "agent.sock")
    started = subprocess.run(["ssh-agent", "-s", "-a", socket], capture_output=True, text=True, check=True)
    pid = int(re.search(r"SSH_AGENT_PID=(\d+)", started.stdout).group(1))

    class Agent:
        path = socket

        @staticmethod
        def add(*keys):
            subprocess.run(["ssh-add", "-q", *keys], env=dict(os.environ, SSH_AUTH_SOCK=socket), check=True,
                           capture_output=True)

    try:
        yield Agent
    finally:
        os.kill(pid, signal.SIGTERM)
        shutil.rmtree(folder, ignore_errors=True)


def passphrase_refusal(name, key):
    """How `restart` refuses a key behind a passphrase that no agent signs for."""
    return ("\u2717 %s: ssh cannot use the key %s: it is protected by a passphrase, no agent holds it, and ssh never "
            "asks for a passphrase here\n"
            'To mend it: add the key to your agent, ssh-add %s (start one first when none runs: eval "$(ssh-agent)"), '
            "or arm a key without a passphrase: vorna up %s -i <key>\n" % (name, key, shlex.quote(key), name))


def assert_restart(out, calls, d, key, goes_on):
    """`restart` of the running desktop `d` with the key behind a passphrase `key`,
    given the platform calls it made: it went on (the bastion's keys read before the
    one stop, then one start, and the guest answered), or it refused the key before
    it changed anything."""
    name = d["name"]
    assert out.stdout == "", name
    if not goes_on:
        assert out.returncode == 1, (name, out.stderr)
        assert out.stderr.endswith(passphrase_refusal(name, key)), (name, out.stderr)
        assert [c for c in calls if c[0] != "GET"] == [], name
        return
    assert out.returncode == 0, (name, out.stderr)
    assert out.stderr.endswith("\u2713 %s is up and reachable\n" % name), (name, out.stderr)
    stop = ("PUT", API + "/item/desktop/%s/stop" % d["id"])
    assert ("GET", API + "/item/desktop/%s/bastion" % d["id"]) in calls[:calls.index(stop)], name
    assert calls.count(stop) == 1, name
    assert calls.count(("PUT", API + "/item/desktop/%s/start" % d["id"])) == 1, name


def test_a_running_reachable_desktop_is_armed_cached_and_probed(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up1", "Lab-One")
    guest_world.setup(vorna_env, [d])
    out = run_vorna("up", "lab-one", env={"USER": "tester"})
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    key = str(vorna_env.home / ".ssh" / "id_ed25519")
    lines = out.stderr.splitlines()
    assert lines[0] == "No SSH key found \u2014 generating %s..." % key
    assert "Generated SSH key: %s" % key in lines
    assert "\u2713 Bastion armed" in lines
    assert lines[-1] == "\u2713 Lab-One is up and reachable"
    with open(key + ".pub") as f:
        assert f.read().strip().endswith("tester@vorna")

    assert routes(vorna_env) == {"lab-one": {
        "name": "Lab-One", "desktop_id": d["id"], "target_id": "bt-" + d["id"], "host": guest_world.sshd.address,
        "port": 443, "key": key, "os": ""}}
    assert stat.S_IMODE(os.stat(vorna_env.config / "routes.json").st_mode) == 0o600
    # The bastion's host key is in the user's own known-hosts file.
    with open(vorna_env.home / ".ssh" / "known_hosts") as f:
        assert "[%s]:443 ssh-ed25519 " % guest_world.sshd.address in f.read()
    calls = guest_world.api_calls()
    assert ("PUT", API + "/item/desktop/%s/bastion/authorized-keys" % d["id"]) in calls
    assert ("PUT", API + "/item/desktop/%s/bastion" % d["id"]) in calls
    assert not any(path.endswith("/start") for _, path in calls)

    # Again: nothing new on the bastion, the route rewritten, still reachable.
    guest_world.platform.reset()
    again = run_vorna("up", "Lab-One")
    assert again.returncode == 0, again.stderr
    assert not [c for c in guest_world.api_calls() if c[0] == "PUT"]


def test_a_stopped_desktop_is_started_then_waited_for(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up2", "stopped-box", status="Stopped")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    out = run_vorna("up", "stopped-box", "--timeout", "60")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert "\u2713 Start request sent for stopped-box" in lines
    assert lines[-1] == "\u2713 stopped-box is up and reachable"
    calls = guest_world.api_calls()
    arm = calls.index(("PUT", API + "/item/desktop/%s/bastion/authorized-keys" % d["id"]))
    start = calls.index(("PUT", API + "/item/desktop/%s/start" % d["id"]))
    assert arm < start  # armed and cached before the desktop starts


def test_nothing_listening_in_the_guest_ends_with_2_and_the_set_up_guidance(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up3", "no sshd", status="Stopped")
    guest_world.setup(vorna_env, [d])
    guest_world.sshd.play(guest_world.user(d), fail="ssh: connect to host 10.20.0.7 port 22: Connection refused")
    guest_world.user_key(vorna_env)
    out = run_vorna("up", "no sshd", "--timeout", "1")
    assert out.returncode == 2, out.stderr
    assert out.stdout == ""
    err = out.stderr
    assert "\u2717 no sshd: nothing listened on port 22 for 1s\n" in err
    assert err.endswith(
        "The bastion reached the guest, but nothing answered on port 22 inside it.\n"
        "That is a one-time fix per template, in the desktop's own console (vorna view 'no sshd'):\n"
        "\n"
        "  Windows, in an Administrator PowerShell (paren form: | is unmapped in SPICE):\n"
        "      iex (irm https://vornavdi.nordel.example/guest-setup/guest.ps1)\n"
        "  Linux (Ubuntu or Fedora):\n"
        "      curl -fsSL https://vornavdi.nordel.example/guest-setup/guest.sh | sudo sh -s vorna <password>\n"
        "\n"
        "Both also create the account the bastion logs in as. Then: vorna up 'no sshd'\n")


def test_a_bastion_that_cannot_log_in_ends_at_once_with_3(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up4", "it's-win")
    guest_world.setup(vorna_env, [d])
    guest_world.sshd.play(guest_world.user(d), fail="Unable to authenticate to guest 10.20.0.8 as user 'user'",
                          code=1)
    guest_world.user_key(vorna_env)
    # The first probe fails without "permission denied": straight to the sshd wait,
    # whose first probe ends it (the timeout is never reached).
    out = run_vorna("up", "it's-win", "--timeout", "600")
    assert out.returncode == 3, out.stderr
    assert "\u2717 it's-win: sshd answered, but the bastion cannot log in\n" in out.stderr
    assert out.stderr.endswith(
        "  vorna ssh 'it'\"'\"'s-win' --user <user> --password <password> --dry-run   # restarts it\n"
        "  vorna up 'it'\"'\"'s-win'\n"
        "\n"
        "Or create the account in the guest's console (vorna view 'it'\"'\"'s-win').\n")


def test_a_refused_login_cycles_the_desktop_once(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up5", "cycler")
    guest_world.setup(vorna_env, [d])
    guest_world.sshd.play(guest_world.user(d), fail="bt: Permission denied (publickey,password).", times=1)
    guest_world.user_key(vorna_env)
    out = run_vorna("up", "cycler", "--timeout", "60")
    assert out.returncode == 0, out.stderr
    assert "cycler refused the login \u2014 restarting it to re-apply the key and guest credentials" in out.stderr
    calls = guest_world.api_calls()
    assert calls.count(("PUT", API + "/item/desktop/%s/stop" % d["id"])) == 1
    assert calls.count(("PUT", API + "/item/desktop/%s/start" % d["id"])) == 1
    assert out.stderr.endswith("\u2713 cycler is up and reachable\n")


def test_a_key_ssh_will_not_use_is_reported_and_never_restarts_the_desktop(guest_world, vorna_env, run_vorna):
    # The login fails on this machine, so no stop or start of the desktop mends it.
    # What the key file tells (its mode) is said before anything reaches the
    # platform; what only ssh tells (it could not load the key, or the key needs a
    # passphrase) leaves a running desktop alone, and a stopped one is started (as
    # asked) and the wait ends at once.
    key = guest_world.user_key(vorna_env)
    with open(key) as f:
        good = f.read()
    too_open = ("ssh ignores the key %s because others can read it (mode 0644)" % key,
                "To mend it: chmod 600 %s" % shlex.quote(key))
    # The same key behind a passphrase, which batch-mode ssh never asks for: it says
    # no more than "Permission denied (publickey)".
    locked = locked_copy(key, vorna_env.root / "locked")

    def needs_agent(suffix):
        return ("ssh cannot use the key %s: it is protected by a passphrase, no agent holds it, and ssh never asks "
                "for a passphrase here" % key,
                'To mend it: add the key to your agent, ssh-add %s (start one first when none runs: eval '
                '"$(ssh-agent)"), or arm a key without a passphrase: vorna up %s -i <key>' % (shlex.quote(key), suffix))

    cases = [
        # (desktop suffix, state, key text, mode, reason, line of what mends it, start requests, told beforehand)
        ("up11", "Started", good, 0o644) + too_open + (0, True),
        # The file is readable: its content is what ssh cannot load.
        ("up12", "Started", "not a key\n", 0o600, 'ssh could not load the key %s (Load key "%s": ' % (key, key),
         "To mend it: replace it with a whole copy of the key, with Unix line ends (ssh-keygen -y -f %s reads it "
         "then), or arm another one: vorna up up12 -i <key>" % shlex.quote(key), 0, False),
        ("up13", "Stopped", good, 0o644) + too_open + (0, True),
        ("up15", "Started", locked, 0o600) + needs_agent("up15") + (0, False),
        ("up19", "Stopped", locked, 0o600) + needs_agent("up19") + (1, False),
    ]
    for suffix, state, text, mode, reason, mend, starts, beforehand in cases:
        d = guest_world.desktop(suffix, suffix, status=state)
        guest_world.setup(vorna_env, [d])
        with open(key, "w") as f:
            f.write(text)
        os.chmod(key, mode)
        out = run_vorna("up", suffix, "--timeout", "300")
        assert out.returncode == 1, (suffix, out.stderr)
        where = "" if beforehand else "the login failed on this machine, not in the guest: "
        assert ("\u2717 %s: %s%s" % (suffix, where, reason)) in out.stderr, (suffix, out.stderr)
        assert out.stderr.endswith(mend + "\n"), (suffix, out.stderr)
        calls = guest_world.api_calls()
        assert not [c for c in calls if c[1].endswith("/stop")], suffix
        assert len([c for c in calls if c[1].endswith("/start")]) == starts, suffix
        if beforehand:
            assert [c for c in calls if c[0] != "GET"] == [], suffix  # not even armed

    # Mended as told, the desktop answers.
    with open(key, "w") as f:
        f.write(good)
    os.chmod(key, 0o600)
    again = run_vorna("up", "up13")
    assert again.returncode == 0, again.stderr


def test_a_key_file_this_machine_can_tell_is_unusable_stops_up_and_restart_before_the_platform(guest_world, vorna_env,
                                                                                                run_vorna):
    # Before, a .pub holding another key's public half was armed, ssh refused to sign
    # with the private key ("contents do not match public"), and `up` restarted a
    # running desktop and waited its whole timeout (`restart` too; `ssh` started the
    # desktop first); an identity that is a FIFO, or far larger than any key, held
    # each probe of ssh for 90 s.
    key = guest_world.user_key(vorna_env)
    own_pub = (vorna_env.home / ".ssh" / "id_ed25519.pub").read_text()
    other = vorna_env.root / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "o", "-f", str(other)], check=True)
    fifo = vorna_env.root / "fifo"
    os.mkfifo(fifo, 0o600)
    huge = vorna_env.root / "huge"
    with open(huge, "wb") as f:
        f.truncate(300 << 20)  # sparse: no disk is spent
    os.chmod(huge, 0o600)
    for path in (fifo, huge):  # with a public half beside them, the bastion would be armed
        (vorna_env.root / (path.name + ".pub")).write_text(own_pub)
    mismatch = ("ssh cannot use the key %s: %s.pub beside it is the public half of another key" % (key, key),
                "To mend it: write the key's own public half beside it, ssh-keygen -y -f %s > %s, or arm another "
                "key: vorna up %%s -i <key>" % (shlex.quote(key), shlex.quote(key + ".pub")))
    cases = [
        # (command, desktop suffix, state, more words, reason, what mends it)
        ("up", "up20", "Started", []) + mismatch,
        ("restart", "up21", "Started", []) + mismatch,
        ("up", "up22", "Stopped", []) + mismatch,
        ("ssh", "up25", "Stopped", ["--", "true"]) + mismatch,
        ("up", "up23", "Started", ["-i", str(fifo)], "ssh cannot read the key %s: it is not a regular file" % fifo,
         "To mend it: make the key readable, or arm another one: vorna up %s -i <key>"),
        ("restart", "up24", "Started", ["-i", str(huge)],
         "ssh cannot use the key %s: at 314572800 bytes it is far larger than any key" % huge,
         "To mend it: make the key readable, or arm another one: vorna up %s -i <key>"),
    ]
    (vorna_env.home / ".ssh" / "id_ed25519.pub").write_text((vorna_env.root / "other.pub").read_text())
    for command, suffix, state, words, reason, mend in cases:
        d = guest_world.desktop(suffix, suffix, status=state)
        guest_world.setup(vorna_env, [d])
        out = run_vorna(command, suffix, "--timeout", "20", *words)
        assert out.returncode == 1, (suffix, out.stderr)
        assert out.stdout == ""
        assert out.stderr.endswith("\u2717 %s: %s\n%s\n" % (suffix, reason, mend % suffix)), (suffix, out.stderr)
        # Nothing armed, stopped or started.
        assert [c for c in guest_world.api_calls() if c[0] != "GET"] == [], suffix

    # Its own public half written back as told, the desktop answers.
    (vorna_env.home / ".ssh" / "id_ed25519.pub").write_text(own_pub)
    again = run_vorna("up", "up20")
    assert again.returncode == 0, again.stderr


def test_a_changed_bastion_host_key_ends_the_wait_at_once_and_acts_on_nothing_more(guest_world, vorna_env,
                                                                                     run_vorna):
    # Before, the probe was refused again and again until the deadline (here 300 s,
    # beyond the harness's patience) and ended on "not reachable".
    guest_world.user_key(vorna_env)
    cases = [
        # (command, desktop suffix, state, stop requests, start requests): restart stops first, as ever.
        ("up", "up16", "Started", 0, 0),
        ("up", "up17", "Stopped", 0, 1),
        ("restart", "up18", "Started", 1, 1),
    ]
    for command, suffix, state, stops, starts in cases:
        d = guest_world.desktop(suffix, suffix, status=state)
        guest_world.setup(vorna_env, [d])
        guest_world.record_other_host_key(vorna_env)
        out = run_vorna(command, suffix, "--timeout", "300")
        assert out.returncode == 1, (suffix, out.stderr)
        assert out.stdout == ""
        assert out.stderr.endswith(guest_world.host_key_changed(vorna_env, suffix)), (suffix, out.stderr)
        assert "not reachable" not in out.stderr
        calls = guest_world.api_calls()
        assert len([c for c in calls if c[1].endswith("/stop")]) == stops, suffix
        assert len([c for c in calls if c[1].endswith("/start")]) == starts, suffix
        assert routes(vorna_env)[suffix]["desktop_id"] == d["id"]


def test_a_guest_that_prints_without_end_before_the_marker_costs_no_memory(guest_world, vorna_env, vorna_bin,
                                                                           tmp_path):
    d = guest_world.desktop("up14", "chatty")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    flood = 256 << 20
    guest_world.sshd.play(guest_world.user(d), guest='yes "the guest says this over and over" | head -c %d\n'
                                                     'exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n' % flood)
    with open(tmp_path / "stderr", "w") as err:
        proc = subprocess.Popen([vorna_bin, "up", "chatty"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, env=vorna_env.with_vars(), cwd=vorna_env.cwd)
        # The peak resident size of vorna (and of the children it waited for), in KiB.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, (tmp_path / "stderr").read_text()
    assert (tmp_path / "stderr").read_text().endswith("\u2713 chatty is up and reachable\n")
    assert usage.ru_maxrss * 1024 < flood // 2, usage.ru_maxrss


def test_a_pub_that_holds_no_key_is_named_before_anything_is_armed_stopped_or_started(guest_world, vorna_env,
                                                                                     run_vorna):
    # What a failed `ssh-keygen -y -f KEY > KEY.pub` leaves. ssh passes over such a
    # .pub and logs in with the key, but before, the bastion was armed with its text
    # ("" or the junk), refused the login, and `up` restarted the running desktop
    # (`restart` stopped it first; `exec --fresh` armed it).
    key = guest_world.user_key(vorna_env)
    pub = key + ".pub"
    own_pub = open(pub).read()
    texts = [("", "is empty"), ("not a public key\n", "holds no valid public key"),
             (own_pub[:40] + "\n", "holds no valid public key")]  # a key line cut short
    commands = [("up", "Started", []), ("restart", "Started", []), ("exec", "Started", ["--fresh", "--", "true"])]
    cases = [command + text for command in commands for text in texts] + [
        ("up", "Stopped", []) + texts[1],
        ("ssh", "Started", ["--", "true"]) + texts[2],
        ("up", None, ["--template", "ubuntu"]) + texts[0],  # no such desktop yet: none is made
    ]
    for n, (command, state, words, text, fault) in enumerate(cases):
        name = "up%d" % (40 + n)
        desktops = [guest_world.desktop(name, name, status=state)] if state else []
        guest_world.setup(vorna_env, desktops, templates=[{"id": "t-ubuntu", "name": "Ubuntu 24.04"}])
        with open(pub, "w") as f:
            f.write(text)
        out = run_vorna(command, name, *words)
        assert (out.returncode, out.stdout) == (1, ""), (name, out.stderr)
        assert out.stderr.endswith(
            "\u2717 %s: the bastion cannot be armed with the key %s: %s beside it %s\n"
            "To mend it: write the key's own public half beside it, ssh-keygen -y -f %s > %s, or arm another key: "
            "vorna up %s -i <key>\n" % (name, key, pub, fault, shlex.quote(key), shlex.quote(pub), name)), \
            (name, out.stderr)
        # Nothing armed, made, stopped or started.
        assert [c for c in guest_world.api_calls() if c[0] != "GET"] == [], name

    # Mended as told, the desktop answers.
    subprocess.run(["sh", "-c", "ssh-keygen -y -f %s > %s" % (shlex.quote(key), shlex.quote(pub))], check=True)
    guest_world.setup(vorna_env, [guest_world.desktop("up39", "up39")])
    again = run_vorna("up", "up39")
    assert again.returncode == 0, again.stderr


def test_a_pub_in_each_form_ssh_keygen_writes_is_armed_as_its_one_line(guest_world, vorna_env, run_vorna):
    # The common key types, with a comment or none, with CR LF and blank lines after
    # the line: each is armed as the line alone, and the guest answers.
    folder = vorna_env.home / ".ssh"
    folder.mkdir(mode=0o700, exist_ok=True)
    cases = [
        # (desktop suffix, ssh-keygen's type words, how the .pub is rewritten)
        ("up60", ["-t", "rsa", "-b", "2048"], lambda line: line + "\r\n\r\n"),
        ("up61", ["-t", "ecdsa", "-b", "384"], lambda line: "\n" + line + "\n\n\n"),
        ("up62", ["-t", "ed25519"], lambda line: " ".join(line.split()[:2]) + "\n"),
    ]
    for suffix, kind, rewrite in cases:
        d = guest_world.desktop(suffix, suffix)
        guest_world.setup(vorna_env, [d])
        key = folder / suffix
        subprocess.run(["ssh-keygen", "-q", *kind, "-N", "", "-C", "me at host", "-f", str(key)], check=True)
        pub = folder / (suffix + ".pub")
        text = rewrite(pub.read_text().strip())
        pub.write_text(text)
        out = run_vorna("up", suffix, "-i", str(key))
        assert out.returncode == 0, (suffix, out.stderr)
        armed = guest_world.platform.request_bodies("PUT", API + "/item/desktop/%s/bastion/authorized-keys" % d["id"])
        assert armed == [{"authorized_keys": [text.strip()]}], suffix


def test_restart_refuses_a_key_no_agent_holds_before_it_stops_anything(guest_world, vorna_env, run_vorna):
    # Before, `restart` stopped the desktop, armed, started it, and only the sshd wait
    # said that the key cannot log in; `up` says so before any restart.
    key = guest_world.user_key(vorna_env)
    subprocess.run(["ssh-keygen", "-q", "-p", "-P", "", "-N", "pass phrase", "-f", key], check=True)
    for suffix, state in (("up32", "Started"), ("up33", "Stopped")):
        d = guest_world.desktop(suffix, suffix, status=state)
        guest_world.setup(vorna_env, [d])
        out = run_vorna("restart", suffix, "--timeout", "300")
        assert (out.returncode, out.stdout) == (1, ""), (suffix, out.stderr)
        assert out.stderr.endswith(passphrase_refusal(d["name"], key)), (suffix, out.stderr)
        assert [c for c in guest_world.api_calls() if c[0] != "GET"] == [], suffix


def test_restart_goes_on_with_a_key_it_cannot_load_while_the_agent_ssh_asks_signs_for_it(guest_world, vorna_env,
                                                                                        run_vorna, agent):
    # Before, only the agent SSH_AUTH_SOCK names was asked (here none: ssh's wrapper
    # unsets it, and the configuration names the agent), and restart refused keys
    # that ssh logs in with; with IdentitiesOnly an agent key that is no identity
    # file is never offered, and restart still refuses before it stops anything.
    root = vorna_env.root
    held = new_key(root / "held")
    loose = new_key(root / "loose")
    broken = crlf_copy(loose, root / "loose_crlf")
    listed = new_key(root / "listed")
    unheld = lock(new_key(root / "unheld"))
    agent.add(held, loose, listed)
    lock(held)  # the agent keeps what it was given
    cases = [
        # (desktop suffix, key, IdentitiesOnly, key armed beforehand, goes on)
        ("up70", held, "yes", None, True),  # the agent holds the key itself
        ("up71", broken, "yes", None, True),  # it holds the key whose copy is broken: ssh never loads the file
        ("up72", unheld, "no", listed, True),  # it holds a key the bastion lists, which ssh offers
        ("up73", unheld, "yes", listed, False),  # that key is no identity file: ssh offers it not
    ]
    for suffix, key, only, armed, goes_on in cases:
        d = guest_world.desktop(suffix, suffix)
        guest_world.setup(vorna_env, [d])
        if armed:
            first = run_vorna("up", suffix, "-i", armed)
            assert first.returncode == 0, (suffix, first.stderr)
        before = len(guest_world.api_calls())
        with client_config(guest_world, only, agent.path):
            out = run_vorna("restart", suffix, "-i", key, "--timeout", "60")
        assert_restart(out, guest_world.api_calls()[before:], d, key, goes_on)


def test_restart_goes_on_when_an_identity_file_it_cannot_resolve_may_be_the_key_the_agent_signs_with(
        guest_world, vorna_env, run_vorna, agent):
    # With IdentitiesOnly, an identity file whose path holds a token the check does
    # not expand (%n: the host as ssh's command line gives it, %i: the uid, %l: this
    # machine's name, ~user: another user's home) was left out, and restart refused
    # a key behind a passphrase that ssh logs in without, through the agent key that
    # file is. Such a file may be any key: restart goes on. It still refuses when it
    # can tell: every identity file known and none of them the listed key the agent
    # holds, or an agent that holds no key the bastion lists.
    root = vorna_env.root
    listed = new_key(root / "listed")
    other = new_key(root / "other")
    locked = lock(new_key(root / "locked"))
    agent.add(listed)
    files = root / "identities"
    files.mkdir()
    uid = os.getuid()
    cases = [
        # (desktop suffix, IdentityFile value, the file ssh opens for it (given the
        # route's host and the desktop's login user), the key put there, listed key
        # armed beforehand, goes on)
        ("up80", str(files / "n-%n.key"), lambda host, user: files / ("n-%s.key" % host), listed, True, True),
        ("up81", str(files / "i-%i.key"), lambda host, user: files / ("i-%d.key" % uid), listed, True, True),
        ("up82", str(files / "l-%l.key"), lambda host, user: files / ("l-%s.key" % socket.gethostname()), listed,
         True, True),
        ("up83", "~{user}/listed.key", lambda host, user: os.path.join(os.path.expanduser("~" + user), "listed.key"),
         listed, True, True),
        # Tokens the check expands: it knows the file, another key.
        ("up84", str(files / "u-%u-%p.key"),
         lambda host, user: files / ("u-%s-443.key" % pwd.getpwuid(uid).pw_name), other, True, False),
        # The agent's key is not on the bastion: whatever the file is, ssh offers no
        # key the bastion lists but the locked one.
        ("up85", str(files / "n-%n.key"), lambda host, user: files / ("n-%s.key" % host), listed, False, False),
    ]
    for suffix, value, where, key, armed, goes_on in cases:
        d = guest_world.desktop(suffix, suffix)
        guest_world.setup(vorna_env, [d])
        user = guest_world.user(d)
        if armed:
            first = run_vorna("up", suffix, "-i", listed)
            assert first.returncode == 0, (suffix, first.stderr)
        # The route's host is the one ssh's command line names (%n).
        path = str(where(guest_world.sshd.address, user))
        for ending in ("", ".pub"):
            shutil.copy(key + ending, path + ending)
        os.chmod(path, 0o600)
        lock(path)  # only the agent can sign with it
        before = len(guest_world.api_calls())
        with client_config(guest_world, "yes", agent.path, value.format(user=user)):
            out = run_vorna("restart", suffix, "-i", locked, "--timeout", "60")
        assert_restart(out, guest_world.api_calls()[before:], d, locked, goes_on)


def test_restart_refuses_a_key_whose_content_ssh_cannot_load_before_it_stops_anything(guest_world, vorna_env,
                                                                                     run_vorna):
    # Before, a copy of the key with CR LF line ends, or one cut short, got the
    # desktop stopped and started, and only the sshd wait said that ssh could not
    # load it. An RSA key in PEM form with CR LF is one ssh loads: it goes on.
    root = vorna_env.root
    key = new_key(root / "key")
    cut = str(root / "cut")
    with open(key) as f:
        text = f.read()
    with open(cut, "w") as f:
        f.write(text[:len(text) // 2])
    os.chmod(cut, 0o600)
    shutil.copy(key + ".pub", cut + ".pub")
    pem = crlf_copy(new_key(root / "pem", "-t", "rsa", "-b", "2048", "-m", "PEM"), root / "pem_crlf")
    cases = [
        # (desktop suffix, key, refused)
        ("up74", crlf_copy(key, root / "crlf"), True),
        ("up75", cut, True),
        ("up76", pem, False),
    ]
    for suffix, path, refused in cases:
        d = guest_world.desktop(suffix, suffix)
        guest_world.setup(vorna_env, [d])
        out = run_vorna("restart", suffix, "-i", path, "--timeout", "60")
        assert out.stdout == "", suffix
        if not refused:
            assert out.returncode == 0, (suffix, out.stderr)
            continue
        assert out.returncode == 1, (suffix, out.stderr)
        assert out.stderr.endswith(
            '\u2717 %s: ssh cannot load the key %s (Load key "%s": error in libcrypto)\n'
            "To mend it: replace it with a whole copy of the key, with Unix line ends (ssh-keygen -y -f %s reads it "
            "then), or arm another one: vorna up %s -i <key>\n" % (suffix, path, path, shlex.quote(path), suffix)), \
            (suffix, out.stderr)
        # Nothing armed, stopped or started.
        assert [c for c in guest_world.api_calls() if c[0] != "GET"] == [], suffix


def test_a_missing_pub_is_named_before_restart_stops_or_up_creates_anything(guest_world, vorna_env, run_vorna):
    # Before, `restart` stopped the running desktop and only the arming then said
    # that the public half was missing, leaving it stopped; `up --template` made a
    # desktop it could not arm.
    key = guest_world.user_key(vorna_env)
    os.remove(key + ".pub")
    guest_world.setup(vorna_env, [guest_world.desktop("up34", "up34")],
                      templates=[{"id": "t-ubuntu", "name": "Ubuntu 24.04"}])
    for words in (["restart", "up34"], ["up", "up35", "--template", "ubuntu"]):
        out = run_vorna(*words)
        assert (out.returncode, out.stdout) == (1, ""), (words, out.stderr)
        assert out.stderr.endswith("error: SSH public key not found: %s.pub\n" % key), (words, out.stderr)
        assert [c for c in guest_world.api_calls() if c[0] != "GET"] == [], words


def test_a_missing_given_key_ends_with_1(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up7", "keyless")
    guest_world.setup(vorna_env, [d])
    out = run_vorna("up", "keyless", "-i", "~/nope")
    assert out.returncode == 1
    assert out.stderr == "SSH key not found: %s\n" % (vorna_env.home / "nope")
    assert guest_world.api_calls() == []


def test_a_near_match_caches_the_typed_name_too_and_keeps_the_family(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up8", "lab-eight")
    guest_world.setup(vorna_env, [d])
    key = guest_world.user_key(vorna_env)
    vorna_env.write_config("routes.json", json.dumps({"lab-eight": {
        "name": "lab-eight", "desktop_id": d["id"], "target_id": "old", "host": "old.example", "port": 443,
        "key": key, "os": "posix"}}))
    out = run_vorna("up", "EIGHT")
    assert out.returncode == 0, out.stderr
    cached = routes(vorna_env)
    assert list(cached) == ["lab-eight", "eight"]
    assert cached["lab-eight"]["os"] == "posix"  # same desktop: the family is kept
    assert cached["lab-eight"]["target_id"] == "bt-" + d["id"]
    assert cached["eight"]["name"] == "EIGHT"


def test_up_with_a_template_creates_the_desktop_and_brings_it_up(guest_world, vorna_env, run_vorna):
    new_id = guest_world.sshd.desktop_id("up9")
    guest_world.sshd.add_user("bt-" + new_id)
    guest_world.setup(vorna_env, [], templates=[{"id": "t-ubuntu", "name": "Ubuntu 24.04"}])
    guest_world.platform.seed(next_desktop_ids=[new_id])
    guest_world.user_key(vorna_env)
    out = run_vorna("up", "fresh-box", "--template", "ubuntu 24.04", "--timeout", "60")
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    assert "\u2713 Created fresh-box" in lines
    assert lines[-1] == "\u2713 fresh-box is up and reachable"
    assert routes(vorna_env)["fresh-box"]["desktop_id"] == new_id

    missing = run_vorna("up", "other-box", "--template", "no such template")
    assert missing.returncode == 1
    assert missing.stderr.endswith("error: Template 'no such template' not found (vorna template list)\n")


def test_restart_stops_a_running_desktop_then_brings_it_up(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up10", "again")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    out = run_vorna("restart", "again", "--timeout", "60")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert "\u2713 Stop request sent for again" in out.stderr.splitlines()
    calls = guest_world.api_calls()
    stop = calls.index(("PUT", API + "/item/desktop/%s/stop" % d["id"]))
    start = calls.index(("PUT", API + "/item/desktop/%s/start" % d["id"]))
    assert stop < start
    # A key ssh loads by itself needs no look at the bastion before the stop.
    assert ("GET", API + "/item/desktop/%s/bastion" % d["id"]) not in calls[:stop]
    assert out.stderr.endswith("\u2713 again is up and reachable\n")


def test_a_relative_key_is_cached_as_an_absolute_path(guest_world, vorna_env, run_vorna):
    d = guest_world.desktop("up9", "relkey")
    guest_world.setup(vorna_env, [d])
    guest_world.sshd.client_key("rel_key", folder=str(vorna_env.cwd / "keys"))
    out = run_vorna("up", "relkey", "-i", "keys/rel_key")
    assert out.returncode == 0, out.stderr
    # Found again from any other working folder.
    assert routes(vorna_env)["relkey"]["key"] == str(vorna_env.cwd / "keys" / "rel_key")


def test_a_key_whose_path_is_not_text_is_refused_before_anything_changes(guest_world, vorna_env, run_vorna):
    """The route cache is JSON and keeps a key's path as text: a key in a folder whose
    name holds a byte that is not UTF-8 is refused, named escaped, before a bastion is
    armed; it is never kept, nor handed to ssh, as its look-alike with U+FFFD in
    place of the byte, which is another file."""
    d = guest_world.desktop("up11", "oddkey")
    guest_world.setup(vorna_env, [d])
    folder = os.fsencode(str(vorna_env.root)) + b"/keys\xff"
    os.mkdir(folder)
    key = folder + b"/id"
    with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("never read\n")
    refused = ("error: The path of the SSH key %s is not UTF-8 text, which the route cache cannot keep; use a key "
               "at a path that is (-i <key>).\n" % key.decode(errors="backslashreplace"))
    given = os.fsdecode(key)
    for args in (["up", "oddkey", "-i", given], ["exec", "oddkey", "--fresh", "-i", given, "--", "true"]):
        out = run_vorna(*args)
        assert (out.returncode, out.stdout) == (1, ""), args
        assert out.stderr.endswith(refused), out.stderr
        assert not [call for call in guest_world.api_calls() if call[0] != "GET"], args
        assert not (vorna_env.config / "routes.json").exists()

    # A key that ssh would not use is named by its own bytes too: the byte that is not
    # text shows escaped in the reason, never as the look-alike path.
    os.chmod(key, 0o644)
    out = run_vorna("up", "oddkey", "-i", given)
    assert (out.returncode, out.stdout) == (1, "")
    assert "ssh ignores the key %s because others can read it" % key.decode(errors="backslashreplace") in out.stderr
    assert "\ufffd" not in out.stderr.splitlines()[0]
    assert not [call for call in guest_world.api_calls() if call[0] != "GET"]
