"""What the module's `Remote` class refuses or raises, end to end through a real sshd
playing the bastion: a call from another thread, a path holding a NUL or empty, a push
the guest never proved, a question the guest never answered. Each case runs a small
script in a fresh interpreter with the test's own home."""
import os
import re

import pytest

from guest_files import NO_UNPACKING
from remote_scripts import CAUGHT, box, py  # noqa: F401


def test_a_remote_refuses_every_other_thread_and_runs_nothing_there(py, box):
    got, err = py("""
        import threading, gc
        r = v.Remote("box")
        caught = []

        def other():
            try:
                r.run("touch from-other-thread")
            except BaseException as e:
                caught.append([type(e).__name__, isinstance(e, Exception), str(e)])

        t = threading.Thread(target=other)
        t.start(); t.join()
        # Freed on another thread, it is kept, with a warning.
        import warnings
        holder = [v.Remote("box")]
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            t = threading.Thread(target=holder.clear)
            t.start(); t.join()
        print(json.dumps([caught, r.exists("from-other-thread"), [str(w.message) for w in seen]]))
    """)
    caught, touched, warned = got
    assert warned == ["_vorna::Remote is unsendable, but is being dropped on another thread"]
    assert len(caught) == 1
    name, is_exception, message = caught[0]
    assert not is_exception  # an internal fault, not something `except Exception` swallows
    assert "_vorna::Remote is unsendable, but sent to another thread" in message
    assert touched is False


def test_a_path_holding_a_nul_is_refused_as_python_refuses_it(py, box, guest_world):
    got, _ = py("""
        r = v.Remote("box")
        seen = []
        for call in (lambda: r.put(b"x", "notes.txt\\x00.bak"), lambda: r.get("notes.txt\\x00"),
                     lambda: r.exists("a\\x00"), lambda: r.push("a\\x00b"), lambda: r.job("s.sh", "r\\x00")):
            try:
                call()
                seen.append(None)
            except ValueError as e:
                seen.append(str(e))
        print(json.dumps(seen))
    """)
    assert got == ["embedded null character"] * 5
    home = os.path.join(guest_world.sshd.homes, guest_world.user(box))
    assert not os.path.exists(os.path.join(home, "notes.txt"))


def test_a_push_that_is_not_proven_and_a_put_onto_a_folder_raise(py, box, guest_world, vorna_env):
    tree = vorna_env.home / "proj"
    tree.mkdir()
    (tree / "a.txt").write_text("alpha\n")
    home = os.path.join(guest_world.sshd.homes, guest_world.user(box))
    # The guest's unpacking sessions are accepted and end with exit 0 without running.
    with open(os.path.join(guest_world.sshd.play_dir, guest_world.user(box), "guest"), "w") as f:
        f.write(NO_UNPACKING)
    got, _ = py(CAUGHT + """
r = v.Remote("box")
r.run("mkdir -p unproven/folder")
print(json.dumps(caught(lambda: r.push("~/proj", "unproven"), lambda: r.put(b"", "unproven/folder"),
                        lambda: r.put(b"data", "unproven/folder"))))
    """)
    got[0] = re.sub(r"\.push\.[0-9a-f]{16}\.tgz", ".push.TAG.tgz", got[0])
    assert got == [
        "Box: unpacking unproven/.proj.push.TAG.tgz: the guest never confirmed it (no word came back); the folder there "
        "may be incomplete, push again",
        "Box: cannot write unproven/folder: it is a folder in the guest",
        "Box: cannot write unproven/folder: it is a folder in the guest",
    ]
    assert os.listdir(os.path.join(home, "unproven", "folder")) == []


def test_exists_takes_no_silence_for_no(py, box, guest_world):
    # Sessions the bastion accepts and ends with exit 0 without reaching the guest:
    # before, exists answered False.
    first, _ = py("""
r = v.Remote("box")
print(json.dumps([r.exists("."), r.exists("no-such-file")]))
    """)
    assert first == [True, False]
    guest_world.sshd.play(guest_world.user(box), silent="always")
    got, _ = py(CAUGHT + """
r = v.Remote("box")
print(json.dumps(caught(lambda: r.exists("no-such-file"))))
    """)
    assert got == ["Box: checking no-such-file: the guest never answered (3 tries)"]


@pytest.mark.parametrize("road", ["scp", "base64"])
def test_an_empty_guest_path_is_refused_before_anything_runs(py, box, guest_world, vorna_env, tmp_path, road):
    env = None
    if road == "base64":
        broken = tmp_path / "broken-bin"
        broken.mkdir()
        (broken / "scp").write_text("#!/bin/sh\necho 'scp: Connection closed' >&2\nexit 1\n")
        (broken / "scp").chmod(0o755)
        env = {"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])}
    home = os.path.join(guest_world.sshd.homes, guest_world.user(box))
    before = sorted(os.listdir(home))
    got, _ = py(CAUGHT + """
r = v.Remote("box")
print(json.dumps(caught(lambda: r.put(b"xyz", ""), lambda: r.get(""))))
    """, env=env)
    assert got == ["Box: no guest path given (it is empty)"] * 2
    # scp would have read "host:" as the home folder and left its file there.
    assert sorted(os.listdir(home)) == before
