"""`vorna push` end to end through a real sshd playing the bastion in front of this
machine's sh: what lands in the guest is read back from the throwaway account's home,
and every line the command line writes goes to standard error. A push's faults, `vorna
pull` and `vorna job` are in the files test_files_jobs_*.py beside it (one ctest unit
each, so that they run side by side); guest_files.py holds what they share."""
import os

import pytest

from guest_files import ARROW, CHECK, all_bytes, box, broken_scp_env, count_sessions, one_line, write_tree  # noqa: F401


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



# ---- sessions that never reach the guest, idle calls -----------------------------------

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
