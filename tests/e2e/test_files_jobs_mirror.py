"""`vorna push --mirror` against a guest that fails one of its steps: the push acts
only on what the guest confirmed, and counts what the guest removed."""
from pathlib import Path

import pytest

from guest_files import ARROW, BASTION_TEXT, CHECK, FAULTS, box, one_line, write_tree  # noqa: F401
from tests.standins.sshd import SFTP_SERVER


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
