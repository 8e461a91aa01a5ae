"""`vorna ssh NAME` on a machine without a system `ssh`: the embedded client opens the
interactive shell through a real sshd playing the bastion."""
import fcntl
import json
import shutil
import struct
import subprocess
import termios

import pytest

NOTE = "Note: system `ssh` not found on PATH \u2014 using the embedded SSH client.\n"


@pytest.fixture
def no_ssh_path(tmp_path):
    """A PATH with nothing on it: no ssh (the user's key exists, so no ssh-keygen is needed)."""
    folder = tmp_path / "empty-bin"
    folder.mkdir()
    return str(folder)


def confirmed(vorna_env):
    with open(vorna_env.config / "desktop-creds.json") as f:
        return json.load(f)["confirmed"]


def test_a_piped_shell_gives_the_remote_exit_status_and_records_the_host_key(guest_world, vorna_env, run_vorna,
                                                                              no_ssh_path):
    d = guest_world.desktop("e1", "embedded")
    guest_world.setup(vorna_env, [d])
    key = guest_world.user_key(vorna_env)
    out = run_vorna("ssh", "embedded", input='echo "pty $(stty size)"\nexit 3\n', env={"PATH": no_ssh_path})
    assert out.returncode == 3, out.stderr
    assert NOTE in out.stderr
    # The system ssh's command line is still shown; then the remote output, from a pty
    # of 24 rows by 80 columns since the output is not a terminal.
    connecting = "\nConnecting: ssh -o StrictHostKeyChecking=accept-new bt-%s@%s -p 443 -i %s -o ConnectTimeout=30\n" % (
        d["id"], guest_world.sshd.address, key)
    assert connecting in out.stdout
    assert "pty 24 80" in out.stdout.split(connecting, 1)[1]
    # The bastion's key is in the user's own known-hosts file, where ssh finds it.
    known_hosts = vorna_env.home / ".ssh" / "known_hosts"
    label = "[%s]:443" % guest_world.sshd.address
    assert known_hosts.read_text().startswith(label + " ssh-ed25519 ")
    found = subprocess.run(["ssh-keygen", "-F", label, "-f", str(known_hosts)], capture_output=True)
    assert found.returncode == 0
    assert confirmed(vorna_env) == [d["id"]]


def test_a_terminal_session_has_the_terminals_size_follows_it_and_gets_its_settings_back(
        guest_world, vorna_env, pty_vorna, no_ssh_path):
    d = guest_world.desktop("e2", "termbox")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    vorna_env.write_config("desktop-creds.json", json.dumps({"confirmed": [d["id"]]}))  # no credentials question
    p = pty_vorna("ssh", "termbox", env={"PATH": no_ssh_path}, rows=33, columns=101)
    p.expect(NOTE.replace("\n", ""))
    p.expect("$ ")  # the guest's shell prompt
    lflag = termios.tcgetattr(p.master)[3]
    assert not lflag & (termios.ECHO | termios.ICANON | termios.ISIG)  # raw while the session runs

    p.send("stty size\r")
    p.expect("33 101")
    # Ctrl-C is a key for the guest: it ends the guest's command, not vorna.
    p.send("sh -c 'echo go; exec sleep 30'\r")
    p.expect("go\r\n")
    p.interrupt()
    p.send('echo al""ive\r')
    p.expect("alive\r\n")

    p.send("exec sh -c 'trap \"stty size; exit 7\" WINCH; echo ready; while :; do sleep 0.1; done'\r")
    p.expect("ready\r\n")
    fcntl.ioctl(p.master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    p.expect("40 120")
    assert p.wait() == 7
    lflag = termios.tcgetattr(p.master)[3]
    assert lflag & termios.ECHO and lflag & termios.ICANON and lflag & termios.ISIG


def test_a_refused_key_clears_the_confirmation_and_shows_the_hint(guest_world, vorna_env, run_vorna, no_ssh_path,
                                                                  tmp_path):
    d = guest_world.desktop("e3", "refused")
    guest_world.setup(vorna_env, [d])
    key = guest_world.user_key(vorna_env)
    # The public half on file is another key's: the bastion is armed with that one,
    # and the signature of the private key is refused.
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "other")], check=True)
    shutil.copyfile(tmp_path / "other.pub", key + ".pub")
    out = run_vorna("ssh", "refused", env={"PATH": no_ssh_path})
    assert out.returncode == 1
    assert NOTE in out.stderr
    assert "Embedded SSH auth failed \u2014 cached confirmation for 'refused' cleared.\n" in out.stderr
    assert "If ssh reported 'Connection refused', the desktop has no SSH server yet." in out.stderr
    assert out.stderr.endswith(
        "error: SSH authentication failed \u2014 the public key was rejected by the bastion\n")
    assert confirmed(vorna_env) == []


def test_a_changed_bastion_host_key_is_refused(guest_world, vorna_env, run_vorna, no_ssh_path):
    d = guest_world.desktop("e4", "moved")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    first = run_vorna("ssh", "moved", input="exit 0\n", env={"PATH": no_ssh_path})
    assert first.returncode == 0, first.stderr
    known_hosts = vorna_env.home / ".ssh" / "known_hosts"
    recorded = known_hosts.read_text()

    guest_world.sshd.change_host_key()
    out = run_vorna("ssh", "moved", input="exit 0\n", env={"PATH": no_ssh_path})
    assert out.returncode == 1
    address = guest_world.sshd.address
    last = out.stderr.splitlines()[-1]
    assert last.startswith("error: ssh connect to %s:443 failed: the host key of [%s]:443 (SHA256:" % (address, address))
    assert last.endswith(") differs from the one recorded in %s; refusing to connect" % known_hosts)
    assert "Embedded SSH auth failed" not in out.stderr
    assert known_hosts.read_text() == recorded
    assert confirmed(vorna_env) == [d["id"]]  # not an authentication failure: the confirmation stays


def test_every_command_that_runs_ssh_says_it_needs_it_before_reaching_the_platform(guest_world, vorna_env, run_vorna,
                                                                                   no_ssh_path):
    # Before, `up`, `restart` and the guest commands armed the bastion (`restart`
    # stopped the desktop too) and only then failed with "could not run ssh", and
    # `ssh NAME -- cmd` confirmed the credentials and armed the bastion first.
    d = guest_world.desktop("e5", "nossh")
    guest_world.setup(vorna_env, [d])
    guest_world.user_key(vorna_env)
    script = vorna_env.write_file(vorna_env.cwd / "job.sh", "true\n")
    cases = [
        ("running a command", ["ssh", "nossh", "--", "true"]),
        ("`vorna up`", ["up", "nossh"]),
        ("`vorna restart`", ["restart", "nossh"]),
        ("`vorna exec`", ["exec", "nossh", "--", "true"]),
        ("`vorna push`", ["push", "nossh", str(vorna_env.cwd)]),
        ("`vorna pull`", ["pull", "nossh", "/etc/hostname"]),
        ("`vorna job`", ["job", "nossh", str(script), "--result", "/tmp/r", "--out", "r"]),
    ]
    for what, words in cases:
        out = run_vorna(*words, env={"PATH": no_ssh_path})
        assert out.returncode == 1, (words, out.stderr)
        assert out.stderr == ("error: %s needs the system `ssh` on PATH \u2014 the embedded client only opens "
                              "interactive shells\n" % what), words
        assert guest_world.api_calls() == [], words
        assert not (vorna_env.config / "routes.json").exists(), words
