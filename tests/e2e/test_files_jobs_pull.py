"""`vorna pull` end to end through a real sshd playing the bastion in front of this
machine's sh: standard output carries only a pulled file's bytes; a session that never
reached the guest changes nothing locally; an empty guest path is refused before any
session. These tests only read from the guest: they share one desktop readied once."""
import os
import shutil
import stat
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT, private_device, run_redirected, unreadable_by_others
from tests.standins.folders import reachable_folder
from guest_files import ARROW, CHECK, all_bytes, broken_scp_env, count_sessions  # noqa: F401
from guest_files import shared_box as box  # noqa: F401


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


# A device is written into, never replaced by a file: a private copy of /dev/null
# takes the guest file; one of /dev/full refuses it, and its error fails the pull.
@pytest.mark.parametrize("minor,error", [(3, None), (7, "No space left on device")])
def test_pull_writes_into_a_device_and_its_errors_fail_the_pull(box, vorna_env, run_vorna, minor, error):
    box.put("out/result.bin", all_bytes())
    node = private_device(vorna_env.root, minor)
    out = run_vorna("pull", "box", "out/result.bin", str(node))
    if error:
        assert (out.returncode, out.stdout) == (1, "")
        assert out.stderr.endswith(error + "\n"), out.stderr
        assert CHECK not in out.stderr
    else:
        assert out.returncode == 0, out.stderr
        assert out.stderr == "%s box:out/result.bin %s %s  (512 bytes)\n" % (CHECK, ARROW, node)
    st = os.lstat(node)
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, minor)
    assert [name for name in os.listdir(vorna_env.root) if "device" in name] == ["device"]  # nothing beside it


# Standard output by its name is written as descriptor 1: a file behind ">>" keeps
# its earlier bytes, and a pipe takes the file as "-" would give it.
@pytest.mark.parametrize("into", ["appended file", "pipe"])
def test_pull_to_dev_stdout_writes_standard_output_as_it_stands(box, vorna_env, vorna_bin, into):
    box.put("out/result.bin", all_bytes())
    argv = [vorna_bin, "pull", "box", "out/result.bin", "/dev/stdout"]
    line = "%s box:out/result.bin %s /dev/stdout  (512 bytes)\n" % (CHECK, ARROW)
    if into == "pipe":
        ran = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=vorna_env.with_vars(),
                             cwd=vorna_env.cwd, timeout=DEFAULT_TIMEOUT)
        assert (ran.returncode, ran.stdout, ran.stderr.decode()) == (0, all_bytes(), line)
        return
    log = vorna_env.root / "all.log"
    log.write_bytes(b"earlier\n")
    with open(log, "ab") as out:
        ran = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                             env=vorna_env.with_vars(), cwd=vorna_env.cwd, timeout=DEFAULT_TIMEOUT)
    assert (ran.returncode, ran.stderr.decode()) == (0, line)
    assert log.read_bytes() == b"earlier\n" + all_bytes()


# A link of the user's own is written through and stays a link; a dangling one makes
# what it names. A failed pull leaves the file and removes only the folders it made:
# "build/.." and "build/../out" were there, however new "build" is.
def test_pull_through_links_of_ones_own_and_the_folders_it_makes(box, vorna_env, run_vorna):
    box.put("out/result.bin", all_bytes())
    real = vorna_env.root / "real"
    real.mkdir()
    (real / "old.bin").write_bytes(b"old")
    os.chmod(real / "old.bin", 0o640)
    os.symlink(real / "old.bin", vorna_env.cwd / "link.bin")
    os.symlink(real / "new.bin", vorna_env.cwd / "dangling.bin")
    for link in ("link.bin", "dangling.bin"):
        out = run_vorna("pull", "box", "out/result.bin", link)
        assert out.returncode == 0, out.stderr
        assert (vorna_env.cwd / link).is_symlink()
    assert (real / "old.bin").read_bytes() == (real / "new.bin").read_bytes() == all_bytes()
    assert stat.S_IMODE(os.stat(real / "old.bin").st_mode) == 0o640
    assert sorted(os.listdir(real)) == ["new.bin", "old.bin"]

    (vorna_env.cwd / "out").mkdir()
    failed = run_vorna("pull", "box", "nope.txt", "build/../out/f.txt")
    assert failed.returncode == 1
    assert failed.stderr.startswith("error: box: reading nope.txt: "), failed.stderr
    assert sorted(os.listdir(vorna_env.cwd)) == ["dangling.bin", "link.bin", "out"]
    assert os.listdir(vorna_env.cwd / "out") == []
    failed = run_vorna("pull", "box", "nope.txt", str(real / "old.bin"))
    assert failed.returncode == 1
    assert (real / "old.bin").read_bytes() == all_bytes()
    assert sorted(os.listdir(real)) == ["new.bin", "old.bin"]


# A link that another user made in a folder others can write is neither written
# through nor replaced, sticky folder or not; a dangling one makes nothing.
@pytest.mark.parametrize("mode", [0o1777, 0o770])
def test_pull_refuses_a_link_another_user_planted(box, run_vorna, planted, mode):
    box.put("out/result.bin", all_bytes())
    p = planted(mode)
    for link in (p.link, p.dangling):
        out = run_vorna("pull", "box", "out/result.bin", str(link))
        assert (out.returncode, out.stdout) == (1, "")
        assert out.stderr == "error: I/O error: %s\n" % p.refusal(link)
    p.untouched()


# Stands in for another member of a folder's group at the moment scp starts: every
# temporary file in SWAP_DIR gives way to a link of the same name to VICTIM.
SWAPPING_SCP = """#!/bin/sh
for f in "$SWAP_DIR"/.*.tmp; do
    [ -e "$f" ] || continue
    rm -f "$f" && ln -s "$VICTIM" "$f"
done
exec %s "$@"
"""


def test_scp_writes_the_file_it_was_given_not_a_name_others_can_swap(box, vorna_env, run_vorna, tmp_path):
    """In a folder its group can write, the temporary file beside the output is
    swapped for a link to another of the user's files just before scp runs: scp writes
    into the file the pull made, the other file keeps its bytes, and the pull fails
    without renaming anything over the output."""
    box.put("out/result.bin", all_bytes())
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o770)
    (shared / "result.bin").write_bytes(b"before\n")
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"the user's own file\n")
    wrapper = tmp_path / "swapping-bin"
    wrapper.mkdir()
    real = shutil.which("scp", path=vorna_env.vars["PATH"])
    (wrapper / "scp").write_text(SWAPPING_SCP % real)
    (wrapper / "scp").chmod(0o755)
    env = {"PATH": "%s:%s" % (wrapper, vorna_env.vars["PATH"]), "SWAP_DIR": str(shared), "VICTIM": str(victim)}
    out = run_vorna("pull", "box", "out/result.bin", str(shared / "result.bin"), env=env)
    assert victim.read_bytes() == b"the user's own file\n"
    assert (out.returncode, out.stderr) == (1, "error: I/O error: the output was replaced while it was being written\n")
    assert (shared / "result.bin").read_bytes() == b"before\n"

    # Unswapped, the same road writes the output.
    (wrapper / "scp").write_text("#!/bin/sh\nexec %s \"$@\"\n" % real)
    again = run_vorna("pull", "box", "out/result.bin", str(shared / "result.bin"), env=env)
    assert again.returncode == 0, again.stderr
    assert (shared / "result.bin").read_bytes() == all_bytes()


# One step further than a link named in the path: another user's link reached
# through a link of one's own, and another user's file or FIFO in a sticky folder.
@pytest.mark.parametrize("mode", [0o1777, 0o770])
def test_pull_refuses_what_another_user_made_whoever_led_there(box, run_vorna, planted, mode):
    box.put("out/result.bin", all_bytes())
    p = planted(mode)
    reader = p.fifo_reader()
    for named, refusal in p.refused_further():
        out = run_vorna("pull", "box", "out/result.bin", str(named))
        assert (out.returncode, out.stdout) == (1, ""), named
        assert out.stderr == "error: I/O error: %s\n" % refusal
    p.untouched(reader)


# Every descriptor by its name is written through as it stands: the file behind
# "2>>" or "3>>" keeps its earlier bytes, gets the file after them and, for
# standard error, the line that tells of it after that.
@pytest.mark.parametrize("name,redirect", [("/dev/stderr", "2>>"), ("/dev/fd/3", "3>>")])
def test_pull_to_any_descriptor_keeps_what_came_before(box, vorna_env, vorna_bin, name, redirect):
    box.put("out/result.bin", all_bytes())
    log = vorna_env.root / "fd.log"
    log.write_bytes(b"earlier\n")
    ran = run_redirected([vorna_bin, "pull", "box", "out/result.bin", name], redirect, log, vorna_env.with_vars(),
                         vorna_env.cwd)
    line = ("%s box:out/result.bin %s %s  (512 bytes)\n" % (CHECK, ARROW, name)).encode()
    assert (ran.returncode, ran.stdout) == (0, b""), ran.stderr
    if redirect == "2>>":
        assert log.read_bytes() == b"earlier\n" + all_bytes() + line
    else:
        assert ran.stderr == line
        assert log.read_bytes() == b"earlier\n" + all_bytes()
    assert sorted(os.listdir(vorna_env.root)) == ["fd.log", "home", "work"]


# scp on the test's PATH that takes one road only: "sftp" (scp's own protocol first),
# "legacy" (the first try fails, the old protocol's goes through) or "base64" (scp
# fails, and the file comes as text that vorna writes itself). Each call is logged.
ROAD_SCP = """#!/bin/sh
echo "$*" >> "$SCP_LOG"
case "$SCP_ROAD $*" in
    sftp*|"legacy "*" -O "*) exec %s "$@" ;;
esac
echo 'scp: Connection closed' >&2
exit 1
"""


@pytest.mark.parametrize("road", ["sftp", "legacy", "base64"])
def test_the_file_a_pull_replaces_is_private_while_it_is_written(box, vorna_env, vorna_bin, tmp_path, chmod_hold,
                                                                 road):
    """Before, the temporary file beside an existing local file was made with the mode
    a new file gets, readable by others while scp (or vorna) filled it. Whatever
    fills it, it is 0600 until it takes the replaced file's mode at the end."""
    box.put("out/result.bin", all_bytes())
    folder = reachable_folder("vorna-pull-private-")
    wrapper = tmp_path / "road-bin"
    wrapper.mkdir()
    real = shutil.which("scp", path=vorna_env.vars["PATH"])
    (wrapper / "scp").write_text(ROAD_SCP % real)
    (wrapper / "scp").chmod(0o755)
    log = tmp_path / "scp.log"
    env = vorna_env.with_vars(dict(PATH="%s:%s" % (wrapper, vorna_env.vars["PATH"]), SCP_ROAD=road, SCP_LOG=str(log),
                                   **chmod_hold.vars(folder)))
    try:
        local = os.path.join(folder, "result.bin")
        with open(local, "wb") as f:
            f.write(b"older\n")
        os.chmod(local, 0o644)
        proc = subprocess.Popen([vorna_bin, "pull", "box", "out/result.bin", local], cwd=vorna_env.cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: os.umask(0o022))
        try:
            temp = chmod_hold.held(proc)
            st = os.stat(temp)
            assert str(temp.parent) == folder and temp.name.startswith(".result.bin."), temp
            assert (stat.S_IMODE(st.st_mode), st.st_size) == (0o600, len(all_bytes()))
            assert unreadable_by_others(temp)
            chmod_hold.release()
            assert proc.wait(timeout=DEFAULT_TIMEOUT) == 0, proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
        with open(local, "rb") as f:
            assert f.read() == all_bytes()
        assert stat.S_IMODE(os.stat(local).st_mode) == 0o644
        assert os.listdir(folder) == ["result.bin"]
    finally:
        shutil.rmtree(folder)
    calls = log.read_text().splitlines()
    legacy = [" -O " in " %s " % call for call in calls]
    assert legacy == {"sftp": [False], "legacy": [False, True], "base64": [False, True]}[road], calls


def test_pull_into_a_fresh_deep_path_lands_whole(box, vorna_env, run_vorna):
    """Before, 17 folders or more still to make failed the pull ("the output was
    replaced while it was being opened")."""
    box.put("out/result.bin", all_bytes())
    path = "fresh/" + "/".join("d%d" % i for i in range(1, 21)) + "/r.bin"
    out = run_vorna("pull", "box", "out/result.bin", path)
    assert out.returncode == 0, out.stderr
    assert (vorna_env.cwd / path).read_bytes() == all_bytes()
