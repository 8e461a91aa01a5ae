"""`vorna push`, `vorna pull` and `vorna job` end to end through a real sshd playing the
bastion in front of this machine's sh: what lands in the guest is read back from the
throwaway account's home, and every line the command line writes goes to standard
error (standard output carries only a pulled file's bytes)."""
import itertools
import os
import pwd
import re
import subprocess
from pathlib import Path

import pytest

from conftest import DEFAULT_TIMEOUT
from tests.standins.sshd import SFTP_SERVER

CHECK = "\u2713"
CROSS = "\u2717"
ARROW = "\u2192"

_ids = itertools.count(1)


def all_bytes():
    return bytes(range(256)) * 2


class Box:
    """A running desktop whose route `up` has cached, and its guest's home."""

    def __init__(self, world, desktop):
        self.world = world
        self.desktop = desktop
        self.user = world.user(desktop)
        self.home = Path(world.sshd.homes) / self.user

    def put(self, rel, data):
        """A file made in the guest's home as if the guest had made it."""
        entry = pwd.getpwnam(self.user)
        path = self.home / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        p = path
        while p != self.home:
            os.chown(p, entry.pw_uid, entry.pw_gid)
            p = p.parent
        return path

    def files(self, rel):
        """The regular files below a guest folder, relative to it, with their bytes."""
        root = self.home / rel
        return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture
def box(guest_world, vorna_env, run_vorna):
    return Box(guest_world, guest_world.up(vorna_env, run_vorna, "f%d" % next(_ids), "box"))


def write_tree(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def one_line(stderr, pattern):
    assert re.fullmatch(pattern + "\n", stderr), stderr


# ---- push ------------------------------------------------------------------------------

SENT = {
    "main.py": b"print('hello')\n",
    "data/blob.bin": all_bytes(),
    "data/empty": b"",
    "d\u00e9j\u00e0/\u2713 note.txt": "non-ASCII names\n".encode(),
    "Build/kept.txt": b"matching is case-sensitive\n",
    "pkg/cache.pyc.bak": b"a pattern covers the whole name\n",
}
NEVER_SENT = {
    "build/out.o": b"excluded folder\n",
    "pkg/cache.pyc": b"excluded file\n",
    "pkg.egg-info/PKG-INFO": b"excluded folder\n",
    "node_modules/dep/index.js": b"excluded folder\n",
    ".git/HEAD": b"excluded folder\n",
}


def test_push_sends_a_tree_once_then_only_what_changed(box, vorna_env, run_vorna):
    src = vorna_env.cwd / "proj"
    write_tree(src, {**SENT, **NEVER_SENT})
    os.symlink("main.py", src / "link.py")  # links are never sent

    first = run_vorna("push", "box", "proj")
    assert first.returncode == 0, first.stderr
    assert first.stdout == ""
    one_line(first.stderr, "%s proj %s box:proj  \\(full push, \\d+\\.\\ds\\)" % (CHECK, ARROW))
    assert box.files("proj") == SENT
    assert not list(box.home.glob(".proj.push.*"))  # the archive is unpacked and gone

    again = run_vorna("push", "box", "proj")
    assert again.returncode == 0, again.stderr
    one_line(again.stderr, "%s proj %s box:proj  \\(already identical, \\d+\\.\\ds\\)" % (CHECK, ARROW))

    # One changed file, one gone locally, one the guest made under an excluded name.
    (src / "main.py").write_bytes(b"print('changed')\n")
    (src / "data" / "empty").unlink()
    box.put("proj/node_modules/guest-made.js", b"x\n")
    kept = run_vorna("push", "box", "proj")  # without --mirror nothing is deleted
    one_line(kept.stderr, "%s proj %s box:proj  \\(1 changed, 0 removed, \\d+\\.\\ds\\)" % (CHECK, ARROW))
    assert (box.home / "proj" / "data" / "empty").exists()
    assert (box.home / "proj" / "main.py").read_bytes() == b"print('changed')\n"

    (src / "main.py").write_bytes(b"print('changed again')\n")
    mirrored = run_vorna("push", "box", str(src), "--mirror")
    assert mirrored.returncode == 0, mirrored.stderr
    one_line(mirrored.stderr, "%s proj %s box:proj  \\(1 changed, 2 removed, \\d+\\.\\ds\\)" % (CHECK, ARROW))
    expected = dict(SENT)
    del expected["data/empty"]
    expected["main.py"] = b"print('changed again')\n"
    assert box.files("proj") == expected

    full = run_vorna("push", "box", "proj", "--full")
    one_line(full.stderr, "%s proj %s box:proj  \\(full push, \\d+\\.\\ds\\)" % (CHECK, ARROW))
    assert box.files("proj") == expected


# A guest whose unpacking sessions are accepted and end with exit 0 without running;
# every other session, scp's over SFTP included, goes on as the bastion plays it.
NO_UNPACKING = """case "$SSH_ORIGINAL_COMMAND" in
    "tar xzf "*) exit 0 ;;
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % SFTP_SERVER


# A bastion that fails one kind of guest session, named by the shell pattern of its
# command line, in one way: "silent" accepts it and ends with exit 0 without
# running it; "bastion" ends it with the bastion's exit 255 and its complaint;
# "cut" runs it and cuts its answer short. Every other session, scp's over SFTP
# included, goes on as usual.
BASTION_TEXT = "kex_exchange_identification: Connection closed by remote host"
FAULTS = {
    "silent": "exit 0",
    "bastion": "echo '%s' >&2; exit 255" % BASTION_TEXT,
    "cut": '/bin/sh -c "$SSH_ORIGINAL_COMMAND" | head -c 100; exit 0',
}


def faulty_guest(box, guest_world, pattern, how, sftp="exec %s" % SFTP_SERVER):
    (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text("""case "$SSH_ORIGINAL_COMMAND" in
    %s) %s ;;
    internal-sftp|sftp) %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % (pattern, FAULTS[how], sftp))


LISTING = '"if [ ! -d "*'
REMOVAL = '"set -- "*'


@pytest.mark.parametrize("step,how,error", [
    (LISTING, "silent", "listing proj: the guest never confirmed it (no word came back); nothing was sent or removed, "
                        "push again"),
    (LISTING, "bastion", "listing proj failed: " + BASTION_TEXT),
    (LISTING, "cut", "listing proj: the guest never confirmed it (its answer was cut short); nothing was sent or "
                     "removed, push again"),
    (REMOVAL, "silent", "removing the 2 files gone locally from proj: the guest never confirmed it (no word came "
                        "back); all 2 may stay there, push again"),
    (REMOVAL, "bastion", "removing the 2 files gone locally from proj: the guest never confirmed it (exit 255: %s); "
                         "all 2 may stay there, push again" % BASTION_TEXT),
])
def test_a_mirror_push_acts_only_on_what_the_guest_confirmed(box, guest_world, vorna_env, run_vorna, step, how,
                                                             error):
    src = vorna_env.cwd / "proj"
    write_tree(src, {"kept.txt": b"kept\n", "a.txt": b"one\n", "sub/b.txt": b"two\n", "long-name-%s.txt" % ("x" * 40): b""})
    assert run_vorna("push", "box", "proj").returncode == 0
    (src / "a.txt").unlink()
    (src / "sub" / "b.txt").unlink()
    (src / "kept.txt").write_bytes(b"changed\n")
    faulty_guest(box, guest_world, step, how)
    out = run_vorna("push", "box", "proj", "--mirror")
    assert (out.returncode, out.stderr) == (1, "error: box: %s\n" % error)
    # Nothing was removed or sent on an answer that never came whole.
    assert box.files("proj")["a.txt"] == b"one\n"
    assert box.files("proj")["sub/b.txt"] == b"two\n"
    assert box.files("proj")["kept.txt"] == b"kept\n"


def test_a_mirror_push_counts_what_the_guest_removed(box, guest_world, vorna_env, run_vorna):
    src = vorna_env.cwd / "proj"
    write_tree(src, {"a.txt": b"one\n", "locked/b.txt": b"two\n", "c.txt": b"three\n"})
    assert run_vorna("push", "box", "proj").returncode == 0
    for rel in ("a.txt", "locked/b.txt", "c.txt"):
        (src / rel).unlink()
    # A file the guest cannot remove stays, and says so; one removed by someone else
    # meanwhile is gone all the same.
    (box.home / "proj" / "locked").chmod(0o555)
    (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text("""case "$SSH_ORIGINAL_COMMAND" in
    %s) /bin/sh -c "$SSH_ORIGINAL_COMMAND"; s=$?; rm -f "$HOME/proj/c.txt"; exit $s ;;
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % (LISTING, SFTP_SERVER))
    try:
        out = run_vorna("push", "box", "proj", "--mirror")
    finally:
        (box.home / "proj" / "locked").chmod(0o755)
    assert (out.returncode, out.stderr) == (
        1, "error: box: 1 of the 3 files gone locally could not be removed from proj and stays there; nothing was sent\n")
    assert box.files("proj") == {"locked/b.txt": b"two\n"}

    box.put("proj/c.txt", b"back\n")
    again = run_vorna("push", "box", "proj", "--mirror")
    assert again.returncode == 0, again.stderr
    one_line(again.stderr, "%s proj %s box:proj  \\(0 changed, 2 removed, \\d+\\.\\ds\\)" % (CHECK, ARROW))
    assert box.files("proj") == {}


@pytest.mark.parametrize("kind", ["first", "changed", "mirror-full"])
def test_a_push_whose_unpacking_never_ran_is_an_error(box, guest_world, vorna_env, run_vorna, kind):
    src = vorna_env.cwd / "proj"
    write_tree(src, {"a.txt": b"one\n", "sub/b.txt": b"two\n"})
    if kind != "first":
        assert run_vorna("push", "box", "proj").returncode == 0
        (src / "a.txt").write_bytes(b"one, changed\n")
    (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text(NO_UNPACKING)
    out = run_vorna("push", "box", "proj", *(["--mirror", "--full"] if kind == "mirror-full" else []))
    assert out.returncode == 1, out.stderr
    assert re.fullmatch(r"error: box: unpacking \.proj\.push\.[0-9a-f]{16}\.tgz: the guest never confirmed it \(no word "
                        r"came back\); the folder there may be incomplete, push again\n", out.stderr), out.stderr


def test_a_step_that_finished_before_the_bastion_failed_names_its_exit_status(box, guest_world, vorna_env,
                                                                             run_vorna):
    write_tree(vorna_env.cwd / "proj", {"a.txt": b"one\n"})
    (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text("""case "$SSH_ORIGINAL_COMMAND" in
    "tar xzf "*) /bin/sh -c "$SSH_ORIGINAL_COMMAND"; exit 255 ;;
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % SFTP_SERVER)
    out = run_vorna("push", "box", "proj")
    assert out.returncode == 1
    assert re.fullmatch(r"error: box: unpacking \.proj\.push\.[0-9a-f]{16}\.tgz failed \(exit 255\)\n", out.stderr)


def count_sessions(box, guest_world):
    """A guest that counts its sessions, scp's included, in the play file "count"."""
    play = Path(guest_world.sshd.play_dir) / box.user
    (play / "guest").write_text("""echo x >> "$(dirname "$0")/count"
case "$SSH_ORIGINAL_COMMAND" in
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % SFTP_SERVER)
    return lambda: len((play / "count").read_text().split()) if (play / "count").exists() else 0


@pytest.mark.parametrize("road,sessions", [("scp", 3), ("base64", 5)])
def test_a_single_file_push_makes_its_folder_where_it_asks_about_it(box, guest_world, vorna_env, run_vorna, tmp_path,
                                                                    road, sessions):
    env = broken_scp_env(vorna_env, tmp_path) if road == "base64" else None
    (vorna_env.cwd / "notes.txt").write_bytes(b"notes\n")
    assert run_vorna("push", "box", "notes.txt", env=env).returncode == 0  # the guest's family is learned once
    counted = count_sessions(box, guest_world)
    out = run_vorna("push", "box", "notes.txt", "-d", "new/dir", env=env)
    assert out.returncode == 0, out.stderr
    assert (box.home / "new" / "dir" / "notes.txt").read_bytes() == b"notes\n"
    # scp: the folder and the question, the copy, the size; base64: the folder and
    # the question, the removal of an earlier encoded file, the chunk, its size,
    # the decoding.
    assert counted() == sessions


def test_push_of_a_file_and_into_a_destination(box, vorna_env, run_vorna):
    (vorna_env.home / "notes.txt").write_bytes(all_bytes())
    out = run_vorna("push", "box", "~/notes.txt", "--dest", "sub/dir")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    one_line(out.stderr, "%s notes.txt %s box:sub/dir/notes.txt  \\(full push, \\d+\\.\\ds\\)" % (CHECK, ARROW))
    assert (box.home / "sub" / "dir" / "notes.txt").read_bytes() == all_bytes()

    # A folder given as "." goes under its own name.
    write_tree(vorna_env.cwd / "here", {"a.txt": b"a\n"})
    dot = run_vorna("push", "box", ".", "-d", str(box.home / "dots"), cwd=vorna_env.cwd / "here")
    assert dot.returncode == 0, dot.stderr
    assert box.files("dots") == {"here/a.txt": b"a\n"}


def test_push_refuses_what_it_cannot_name_before_touching_the_guest(guest_world, box, vorna_env, run_vorna):
    guest_world.sshd.play(box.user, record=True)
    missing = run_vorna("push", "box", "missing")
    assert missing.returncode == 1
    assert missing.stderr == "error: %s does not exist\n" % (vorna_env.cwd / "missing")
    root = run_vorna("push", "box", "/", "--mirror")
    assert root.returncode == 1
    assert root.stderr.startswith("error: cannot push /: it has no name of its own"), root.stderr
    # The family was learned by `up`; neither push sent the guest a single command.
    assert guest_world.sshd.recorded(box.user) == []


# ---- pull ------------------------------------------------------------------------------

def test_pull_writes_the_guest_file_byte_exact(box, vorna_env, run_vorna, vorna_bin):
    box.put("out/result.bin", all_bytes())
    out = run_vorna("pull", "box", "out/result.bin")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr == "%s box:out/result.bin %s result.bin  (512 bytes)\n" % (CHECK, ARROW)
    assert (vorna_env.cwd / "result.bin").read_bytes() == all_bytes()

    # Standard output carries the bytes and nothing else.
    raw = subprocess.run([vorna_bin, "pull", "box", "out/result.bin", "-"], stdin=subprocess.DEVNULL,
                         capture_output=True, env=vorna_env.with_vars(), cwd=vorna_env.cwd, timeout=DEFAULT_TIMEOUT)
    assert (raw.returncode, raw.stdout, raw.stderr) == (0, all_bytes(), b"")

    # A local path under "~" gets its folders; in a Linux guest a "\\" is part of
    # the file's name, and of the local name made from it.
    nested = run_vorna("pull", "box", "out/result.bin", "~/got/r.bin")
    assert nested.returncode == 0, nested.stderr
    assert (vorna_env.home / "got" / "r.bin").read_bytes() == all_bytes()
    box.put("empty", b"")
    box.put("out\\result.bin", b"named with a backslash\n")
    named = run_vorna("pull", "box", "out\\result.bin")
    assert named.returncode == 0, named.stderr
    assert named.stderr.endswith(" out\\result.bin  (23 bytes)\n")
    assert (vorna_env.cwd / "out\\result.bin").read_bytes() == b"named with a backslash\n"
    empty = run_vorna("pull", "box", "empty", "e")
    assert empty.stderr == "%s box:empty %s e  (0 bytes)\n" % (CHECK, ARROW)
    assert (vorna_env.cwd / "e").read_bytes() == b""


def test_pull_errors(box, vorna_env, run_vorna):
    missing = run_vorna("pull", "box", "nope.txt")
    assert missing.returncode == 1
    assert missing.stderr.startswith("error: box: reading nope.txt: "), missing.stderr
    assert not (vorna_env.cwd / "nope.txt").exists()
    box.put("dir/f", b"f")
    folder = run_vorna("pull", "box", "dir/")
    assert folder.returncode == 1
    assert folder.stderr.startswith("error: box: reading dir/: "), folder.stderr
    assert "Is a directory" in folder.stderr
    # A file name that is nothing to write to locally.
    nowhere = run_vorna("pull", "box", "dir/f", "")
    assert nowhere.returncode == 1
    assert nowhere.stderr.startswith("error: I/O error: "), nowhere.stderr


def test_transfers_take_the_base64_road_when_scp_fails(box, guest_world, vorna_env, run_vorna, tmp_path):
    broken = tmp_path / "broken-bin"
    broken.mkdir()
    (broken / "scp").write_text("#!/bin/sh\necho 'scp: Connection closed' >&2\nexit 1\n")
    (broken / "scp").chmod(0o755)
    env = {"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])}

    write_tree(vorna_env.cwd / "slow", {"a.bin": all_bytes(), "b/empty": b""})
    push = run_vorna("push", "box", "slow", env=env)
    assert push.returncode == 0, push.stderr
    assert "scp unavailable (scp: Connection closed); falling back to base64 (slow)\n" in push.stderr
    assert box.files("slow") == {"a.bin": all_bytes(), "b/empty": b""}

    pull = run_vorna("pull", "box", "slow/a.bin", "back.bin", env=env)
    assert pull.returncode == 0, pull.stderr
    assert (vorna_env.cwd / "back.bin").read_bytes() == all_bytes()
    pulled_empty = run_vorna("pull", "box", "slow/b/empty", "back-empty", env=env)
    assert pulled_empty.returncode == 0, pulled_empty.stderr
    assert (vorna_env.cwd / "back-empty").read_bytes() == b""


def test_what_scp_says_reaches_the_terminal_printable(box, vorna_env, run_vorna, tmp_path):
    # scp's complaint comes from the far side too: it is shown, never obeyed, and
    # cannot forge a line of its own.
    broken = tmp_path / "broken-bin"
    broken.mkdir()
    (broken / "scp").write_text("#!/bin/sh\nprintf 'scp: \\033]0;owned\\007\\033[2J\\r\\nerror: fake' >&2\nexit 1\n")
    (broken / "scp").chmod(0o755)
    write_tree(vorna_env.cwd / "esc", {"a.txt": b"a\n"})
    push = run_vorna("push", "box", "esc", env={"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])})
    assert push.returncode == 0, push.stderr
    assert "scp unavailable (scp: \ufffd]0;owned\ufffd\ufffd[2J / error: fake)" in push.stderr
    assert not any(c in push.stderr for c in "\x1b\x07\r")
    assert box.files("esc") == {"a.txt": b"a\n"}


# ---- job -------------------------------------------------------------------------------

def script(vorna_env, name, text):
    path = vorna_env.cwd / name
    path.write_text(text)
    return path


def test_a_job_that_writes_its_result(box, vorna_env, run_vorna):
    script(vorna_env, "train.sh",
           'echo "args: $*"\n'
           'mkdir -p "$HOME/out"\n'
           'echo extra > "$HOME/out/extra.txt"\n'
           'printf "result %s\\n" "$1" > "$HOME/out/done.txt"\n')
    out = run_vorna("job", "box", "train.sh", "-r", "out/done.txt", "-o", "res/done.txt", "-a", "first arg",
                    "-a", "--flag", "--poll", "0.5", "--timeout", "300",
                    "-c", "out/extra.txt=~/extra.txt", "-c", "no-equals-sign", "-c", "out/missing=miss.txt")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    lines = [line for line in out.stderr.splitlines() if not line.startswith("  \u2026 ")]
    assert lines[:2] == ["%s box: starting train.sh as train" % ARROW,
                         "%s waiting for out/done.txt (up to 300 s, every 0 s)" % ARROW]
    assert lines[2:6] == [
        "  out/done.txt %s res/done.txt" % ARROW,
        "  jobs/train.log %s res/done.txt.log" % ARROW,
        "  out/extra.txt %s %s" % (ARROW, vorna_env.home / "extra.txt"),
        "  --collect wants REMOTE=LOCAL, got 'no-equals-sign'",
    ]
    assert lines[6].startswith("  could not fetch out/missing: ")
    assert lines[7:] == ["%s train finished %s res/done.txt" % (CHECK, ARROW)]
    assert (vorna_env.cwd / "res" / "done.txt").read_text() == "result first arg\n"
    assert (vorna_env.cwd / "res" / "done.txt.log").read_text() == "args: first arg --flag\n"
    assert (vorna_env.home / "extra.txt").read_text() == "extra\n"
    assert not (vorna_env.cwd / "miss.txt").exists()
    assert (box.home / "jobs" / "train.sh").exists()


def test_a_job_that_ends_without_its_result(box, vorna_env, run_vorna):
    script(vorna_env, "fail.sh", 'echo "about to fail"\necho "second line" >&2\nexit 3\n')
    out = run_vorna("job", "box", "fail.sh", "--label", "!!!", "-r", "out/never.txt", "-o", "o.txt",
                    "--poll", "0", "--timeout", "300", "-c", "jobs/fail.sh=copy.sh")
    assert out.returncode == 1, out.stderr
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert lines[0] == "%s box: starting fail.sh as job" % ARROW
    assert "  jobs/job.log %s o.txt.log" % ARROW in lines
    assert "  jobs/fail.sh %s copy.sh" % ARROW in lines
    # The job's own process was checked, not a name that the checking shell holds too.
    assert lines[-3:] == ["%s job ended without writing out/never.txt" % CROSS, "about to fail", "second line"]
    assert (vorna_env.cwd / "o.txt.log").read_text() == "about to fail\nsecond line\n"
    assert not (vorna_env.cwd / "o.txt").exists()
    assert (vorna_env.cwd / "copy.sh").exists()


def test_a_job_that_outlives_its_wait(box, vorna_env, run_vorna):
    # The job runs until the test lets it go on, however long the command takes.
    script(vorna_env, "slow.sh", 'echo started\nwhile [ ! -e "$HOME/go-on" ]; do sleep 0.1; done\n'
                                 'echo late > "$HOME/late"\n')
    try:
        out = run_vorna("job", "box", "slow.sh", "-r", "late", "-o", "late.txt", "--timeout", "0", "--poll", "0")
    finally:
        box.put("go-on", b"")
    assert out.returncode == 1, out.stderr
    assert out.stderr.splitlines()[-2:] == ["%s slow still running after 0 s" % CROSS, "started"]
    assert not (vorna_env.cwd / "late.txt").exists()


@pytest.mark.parametrize("how", ["unreadable", "silent", "bastion"])
def test_a_job_whose_result_cannot_be_fetched_fails(box, guest_world, vorna_env, run_vorna, how):
    script(vorna_env, "run.sh", 'echo working\nmkdir -p "$HOME/out"\necho 42 > "$HOME/out/res.txt"\n'
                                + ('chmod 000 "$HOME/out/res.txt"\n' if how == "unreadable" else ""))
    if how != "unreadable":
        # Once the result is there, every session that reads it fails: the size,
        # scp's own sessions and the base64 road (the job's start and its checks
        # name it too, and go through).
        (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text("""case "$SSH_ORIGINAL_COMMAND" in
    "test -f "*|"rm -f "*) ;;
    *out/res.txt*) %s ;;
    internal-sftp|sftp) if [ -e "$HOME/out/res.txt" ]; then %s; fi; exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % (FAULTS[how], FAULTS[how], SFTP_SERVER))
    out = run_vorna("job", "box", "run.sh", "-r", "out/res.txt", "-o", "o5/res.txt", "--poll", "0.5",
                    "--timeout", "300", timeout=240)
    assert out.returncode == 1, out.stderr
    lines = [line for line in out.stderr.splitlines() if not line.startswith("  \u2026 ")]
    assert lines[2].startswith("  could not fetch out/res.txt: box: "), lines
    # The job's log is still fetched and reported.
    assert lines[3:] == ["  jobs/run.log %s o5/res.txt.log" % ARROW,
                         "%s run finished, but its result out/res.txt could not be fetched to o5/res.txt" % CROSS]
    assert (vorna_env.cwd / "o5" / "res.txt.log").read_text() == "working\n"
    assert not (vorna_env.cwd / "o5" / "res.txt").exists()


def test_job_refusals(box, vorna_env, run_vorna):
    (vorna_env.cwd / "folder.sh").mkdir()
    folder = run_vorna("job", "box", "folder.sh", "-r", "r", "-o", "o")
    assert (folder.returncode, folder.stderr) == (1, "error: %s does not exist\n" % "folder.sh")
    script(vorna_env, "x.rb", "puts 1\n")
    ruby = run_vorna("job", "box", "x.rb", "-r", "r", "-o", "o")
    assert ruby.returncode == 1
    assert ruby.stderr == ("%s box: starting x.rb as x\n"
                           "error: no runner for x.rb: use .ps1, .py, .sh, .bat or .cmd\n" % ARROW)
    assert not (box.home / "jobs" / "x.rb").exists()


# ---- sessions that never reach the guest, names, idle calls ------------------------------

def broken_scp_env(vorna_env, tmp_path):
    broken = tmp_path / "broken-bin"
    broken.mkdir(exist_ok=True)
    (broken / "scp").write_text("#!/bin/sh\necho 'scp: Connection closed' >&2\nexit 1\n")
    (broken / "scp").chmod(0o755)
    return {"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])}


def test_an_upload_chunk_that_never_reached_the_guest_is_sent_again(box, guest_world, vorna_env, run_vorna, tmp_path):
    env = broken_scp_env(vorna_env, tmp_path)
    data = os.urandom(200_000)
    (vorna_env.cwd / "big.bin").write_bytes(data)
    # Sessions: the family check, the one that makes the destination and asks
    # whether the file's path is a folder, the removal of an earlier encoded file,
    # the first chunk and its size; the sixth (the second chunk) is accepted and
    # ends with exit 0 without reaching the guest.
    guest_world.sshd.play(box.user, silent=1, silent_after=5)
    out = run_vorna("push", "box", "big.bin", env=env, timeout=240)
    assert out.returncode == 0, out.stderr
    assert (box.home / "big.bin").read_bytes() == data
    assert "  retrying at 120000/240000 bytes (attempt 2)\n" in out.stderr


def test_a_pull_that_never_reached_the_guest_leaves_the_local_file(box, guest_world, vorna_env, run_vorna, tmp_path):
    env = broken_scp_env(vorna_env, tmp_path)
    box.put("notes.txt", b"fifteen bytes!\n")
    (vorna_env.cwd / "notes.txt").write_bytes(b"my 14 byte fil")
    # The size question (asked before the copies) and the family check go through;
    # the read that follows never reaches the guest.
    guest_world.sshd.play(box.user, silent=1, silent_after=2)
    out = run_vorna("pull", "box", "notes.txt", env=env)
    assert out.returncode == 1
    assert out.stderr == "error: box: reading notes.txt: nothing came back (the session never reached the guest)\n"
    assert (vorna_env.cwd / "notes.txt").read_bytes() == b"my 14 byte fil"
    assert sorted(p.name for p in vorna_env.cwd.iterdir() if p.name.startswith(".notes")) == []

    again = run_vorna("pull", "box", "notes.txt", env=env)
    assert again.returncode == 0, again.stderr
    assert (vorna_env.cwd / "notes.txt").read_bytes() == b"fifteen bytes!\n"


@pytest.mark.parametrize("road", ["scp", "base64"])
def test_an_empty_guest_path_is_refused_before_anything_runs(box, guest_world, vorna_env, run_vorna, tmp_path, road):
    env = broken_scp_env(vorna_env, tmp_path) if road == "base64" else None
    before = sorted(os.listdir(box.home))
    counted = count_sessions(box, guest_world)
    for args in (["pull", "box", ""], ["pull", "box", "", "here.txt"], ["pull", "box", "", "-"]):
        out = run_vorna(*args, env=env)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", "error: box: no guest path given (it is empty)\n")
    assert counted() == 0
    assert sorted(os.listdir(box.home)) == before
    assert not (vorna_env.cwd / "here.txt").exists()


def test_a_backslash_is_part_of_a_name_in_a_posix_guest(box, vorna_env, run_vorna):
    box.put("a/b", b"the file b in the folder a\n")
    box.put("a\\b", b"the file named a\\b\n")
    out = run_vorna("pull", "box", "a\\b", "got")
    assert out.returncode == 0, out.stderr
    assert (vorna_env.cwd / "got").read_bytes() == b"the file named a\\b\n"

    (vorna_env.cwd / "up").mkdir()
    (vorna_env.cwd / "up" / "x\\y").write_bytes(b"sent under its own name\n")
    pushed = run_vorna("push", "box", "up/x\\y")
    assert pushed.returncode == 0, pushed.stderr
    assert (box.home / "x\\y").read_bytes() == b"sent under its own name\n"
    assert not (box.home / "x").exists()


def test_a_guest_call_that_moves_nothing_is_given_up(box, guest_world, vorna_env, run_vorna):
    guest_world.sshd.play(box.user, record=True, answers=[("*", 0, "")])
    # The recording guest answers at once; a stuck one is played by a guest
    # command that keeps the session open without a byte.
    stuck = guest_world.sshd.play_dir + "/" + box.user + "/guest"
    with open(stuck, "w") as f:
        f.write("exec sleep 60\n")
    (vorna_env.cwd / "f.txt").write_bytes(b"x")
    out = run_vorna("push", "box", "f.txt", env={"VORNA_GUEST_IDLE_SECONDS": "1"})
    assert out.returncode == 1
    assert out.stderr == ("error: timeout: box: the guest call moved no data for 1 s and was given up (ssh kept the "
                          "session open but nothing came through)\n")
